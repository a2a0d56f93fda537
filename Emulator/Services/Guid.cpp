// EFI_GUID text form and comparison.
#include <cstdio>
#include <cstring>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HexText.h"

// Compares GUIDs and converts them to and from their 36-character text. The global operator and
// the GoogleTest printer only forward to GuidEqual and GuidToString. Parsing runs in two steps:
// each character is checked and reduced to a digit value, then the fields are assembled from those
// digits, so malformed text yields no partial GUID.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return emu::GuidEqual(a, b); }

void PrintTo(const EFI_GUID& guid, std::ostream* out) { *out << emu::GuidToString(guid); }

namespace emu {
namespace {

std::optional<unsigned> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

}  // namespace

bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

std::string GuidToString(const EFI_GUID& guid) {
  // 32 digits and 4 hyphens fill the buffer exactly, leaving no terminator, so the string below
  // must be made with an explicit length.
  char text[36];
  char* at = WriteHexBytes(text, guid.Data1, 4);
  *at++ = '-';
  at = WriteHexBytes(at, guid.Data2, 2);
  *at++ = '-';
  at = WriteHexBytes(at, guid.Data3, 2);
  *at++ = '-';
  // Data4 is a byte array, so it goes out in memory order, unlike the three integer fields before
  // it.
  for (size_t i = 0; i < sizeof(guid.Data4); ++i) {
    if (i == 2) *at++ = '-';
    at = WriteHexBytes(at, guid.Data4[i], 1);
  }
  return std::string(text, sizeof text);
}

std::optional<EFI_GUID> GuidFromString(std::string_view text) {
  constexpr size_t kLength = 36;
  if (text.size() != kLength) return std::nullopt;
  // The 32 hex digits in text order; the fields are read from them big-endian, as written.
  uint8_t digits[32];
  // Counts digits apart from the text position, since hyphens are not stored: 36 characters leave
  // 32 digits.
  size_t count = 0;
  for (size_t i = 0; i < kLength; ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const std::optional<unsigned> digit = HexDigit(text[i]);
    if (!digit) return std::nullopt;
    digits[count++] = static_cast<uint8_t>(*digit);
  }
  auto field = [&](size_t first, size_t length) {
    uint64_t value = 0;
    for (size_t i = first; i < first + length; ++i) value = (value << 4) | digits[i];
    return value;
  };
  EFI_GUID guid{};
  guid.Data1 = static_cast<UINT32>(field(0, 8));
  guid.Data2 = static_cast<UINT16>(field(8, 4));
  guid.Data3 = static_cast<UINT16>(field(12, 4));
  // Data4[0] takes digits 16 and 17, Data4[7] digits 30 and 31.
  for (size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<UINT8>(field(16 + 2 * i, 2));
  return guid;
}

}  // namespace emu
