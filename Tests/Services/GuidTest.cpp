// EFI_GUID text form and comparison against the UEFI layout (UEFI 2.x, appendix A).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Emulator/Services/Guid.h"

namespace emu {
namespace {

TEST(Guid, TextFollowsTheUefiByteLayout) {
  // The stored bytes of 5F419531-7DFB-4FC3-A6DE-38391CB8EA95: three little-endian fields, then
  // eight bytes as written.
  const uint8_t bytes[16] = {0x31, 0x95, 0x41, 0x5F, 0xFB, 0x7D, 0xC3, 0x4F,
                             0xA6, 0xDE, 0x38, 0x39, 0x1C, 0xB8, 0xEA, 0x95};
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof(guid));
  EXPECT_EQ(GuidToString(guid), "5F419531-7DFB-4FC3-A6DE-38391CB8EA95");

  const std::optional<EFI_GUID> parsed = GuidFromString("5F419531-7DFB-4FC3-A6DE-38391CB8EA95");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::memcmp(&*parsed, bytes, sizeof(bytes)), 0);
}

struct KnownGuid {
  const EFI_GUID* guid;
  const char* text;
};

// The platform's GUIDs, from the firmware kit's header macros, in their registry form.
TEST(Guid, PlatformGuidsRoundTrip) {
  const KnownGuid known[] = {
      {&kSmmBase2ProtocolGuid, "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191"},
      {&kSmmAccess2ProtocolGuid, "C2702B74-800C-4131-8746-8FB5B89CE4AC"},
      {&kSmmEndOfDxeProtocolGuid, "24E70042-D5C5-4260-8C39-0AD3AA32E93D"},
      {&kHobListGuid, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {&kTscFrequencyGuid, "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA"},
  };
  for (const KnownGuid& row : known) {
    EXPECT_EQ(GuidToString(*row.guid), row.text);
    EXPECT_EQ(GuidFromString(row.text), *row.guid) << row.text;
  }
}

TEST(Guid, ParsingAcceptsLowerCase) {
  EXPECT_EQ(GuidFromString("7739f24c-93d7-11d4-9a3a-0090273fc14d"), kHobListGuid);
}

TEST(Guid, ParsingRefusesAnythingButTheRegistryForm) {
  const char* malformed[] = {
      "",
      "7739F24C-93D7-11D4-9A3A-0090273FC14",     // a digit short
      "7739F24C-93D7-11D4-9A3A-0090273FC14DD",   // a digit long
      "7739F24C93D7-11D4-9A3A-0090273FC14D0",    // hyphen missing
      "7739F24-C93D7-11D4-9A3A-0090273FC14D",    // hyphen misplaced
      "7739F24C-93D7-11D4-9A3A-0090273FC14G",    // not a hex digit
      "{7739F24C-93D7-11D4-9A3A-0090273FC14D}",  // braces
      "7739F24C 93D7 11D4 9A3A 0090273FC14D",    // spaces for hyphens
  };
  for (const char* text : malformed) EXPECT_FALSE(GuidFromString(text).has_value()) << text;
}

TEST(Guid, EqualityLooksAtEveryByte) {
  const EFI_GUID base = kHobListGuid;
  EXPECT_TRUE(base == kHobListGuid);
  for (size_t i = 0; i < sizeof(EFI_GUID); ++i) {
    EFI_GUID changed = base;
    reinterpret_cast<uint8_t*>(&changed)[i] ^= 0x01;
    EXPECT_FALSE(changed == base) << "byte " << i;
    EXPECT_FALSE(GuidEqual(changed, base)) << "byte " << i;
  }
}

}  // namespace
}  // namespace emu
