// Upper-case hex text of the kind reports hold, written a byte at a time from a table of digit
// pairs: the call log and the report spell out a dozen values and GUIDs a boot, and a printf call
// costs more than the rest of a service call.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

// Writes the `bytes` low bytes of `value` at `at`, two digits each, most significant first;
// returns the end.
inline char* WriteHexBytes(char* at, uint64_t value, int bytes) {
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    struct Pairs {
      char text[256][2];
    } pairs{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      pairs.text[byte][0] = kDigits[byte >> 4];
      pairs.text[byte][1] = kDigits[byte & 0xF];
    }
    return pairs;
  }();
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(value >> shift);
    *at++ = kPairs.text[byte][0];
    *at++ = kPairs.text[byte][1];
  }
  return at;
}

// "0x" and 16 digits.
inline std::string HexText(uint64_t value) {
  char text[18] = {'0', 'x'};
  WriteHexBytes(text + 2, value, 8);
  return std::string(text, sizeof text);
}

}  // namespace emu
