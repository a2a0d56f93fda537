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

// Writes a byte as two digits at `at`; returns the end. A table of the 256 pairs: every boot's
// report spells out a dozen GUIDs.
inline char* WriteHexByte(char* at, uint8_t byte) {
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    struct Pairs {
      char text[256][2];
    } pairs{};
    for (unsigned value = 0; value < 256; ++value) {
      pairs.text[value][0] = kDigits[value >> 4];
      pairs.text[value][1] = kDigits[value & 0xF];
    }
    return pairs;
  }();
  at[0] = kPairs.text[byte][0];
  at[1] = kPairs.text[byte][1];
  return at + 2;
}

// Appends the `digits` low nibbles of `value`, most significant first.
inline void AppendHexDigits(std::string& text, uint64_t value, int digits) {
  char written[16];
  text.append(written, WriteHexDigits(written, value, digits));
}

// "0x" and 16 digits.
inline std::string HexText(uint64_t value) {
  char text[18] = {'0', 'x'};
  char* at = text + 2;
  for (int shift = 56; shift >= 0; shift -= 8)
    at = WriteHexByte(at, static_cast<uint8_t>(value >> shift));
  return std::string(text, sizeof text);
}

}  // namespace emu
