// Upper-case hex text, the one writer of it for the platform, the runner, the tools and the tests,
// a byte at a time from a table of digit pairs: the call log and the report spell out a dozen
// values and GUIDs a boot, and a printf call costs more than the rest of a service call.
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

// "0x" and as many digits as `value` needs, at least `min_digits` (at most 16): the form messages
// and test names use, 0x7 or, with two digits at least, 0x07.
inline std::string ShortHexText(uint64_t value, int min_digits = 1) {
  char digits[16];
  WriteHexBytes(digits, value, 8);
  int first = 0;
  while (first < 16 - min_digits && digits[first] == '0') ++first;
  return "0x" + std::string(digits + first, digits + 16);
}

}  // namespace emu
