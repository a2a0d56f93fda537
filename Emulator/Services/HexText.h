// Upper-case hex text of the kind reports hold, written digit by digit: the call log formats
// several values a boot, and a printf call costs more than the rest of a service call.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

// Writes the `digits` low nibbles of `value` at `at`, most significant first; returns the end.
inline char* WriteHexDigits(char* at, uint64_t value, int digits) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    *at++ = kDigits[(value >> shift) & 0xF];
  return at;
}

// Appends the `digits` low nibbles of `value`, most significant first.
inline void AppendHexDigits(std::string& text, uint64_t value, int digits) {
  char written[16];
  text.append(written, WriteHexDigits(written, value, digits));
}

// "0x" and 16 digits.
inline std::string HexText(uint64_t value) {
  char text[18] = {'0', 'x'};
  WriteHexDigits(text + 2, value, 16);
  return std::string(text, sizeof text);
}

}  // namespace emu
