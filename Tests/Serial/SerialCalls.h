// The serial library's calls as the tests make them: a write of a text, and the flush.
#pragma once

#include <string_view>
#include <vector>

// Firmware headers after the standard ones.
#include <Library/SerialPortLib.h>

namespace serial_test {

inline UINTN Write(std::string_view bytes) {
  std::vector<UINT8> buffer(bytes.begin(), bytes.end());
  return SerialPortWrite(buffer.data(), buffer.size());
}

// A write of no bytes from a valid buffer: the flush.
inline UINTN Flush() {
  UINT8 unused = 0;
  return SerialPortWrite(&unused, 0);
}

}  // namespace serial_test
