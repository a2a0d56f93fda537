// The HOB list the emulated PEI phase leaves, walked as a HOB consumer walks it (PI 1.x, volume 3).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"

namespace emu {
namespace {

constexpr EFI_GUID kOtherGuid = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

struct WalkedHob {
  uint16_t type;
  uint16_t length;
  size_t offset;
};

// Follows HobLength from the first HOB to the end-of-list HOB, which it includes.
std::vector<WalkedHob> Walk(const std::vector<uint8_t>& list) {
  std::vector<WalkedHob> hobs;
  size_t offset = 0;
  while (offset + sizeof(EFI_HOB_GENERIC_HEADER) <= list.size()) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list.data() + offset, sizeof(header));
    hobs.push_back({header.HobType, header.HobLength, offset});
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength == 0) break;
    offset += header.HobLength;
  }
  return hobs;
}

TEST(HobList, IsAHandoffHobThenTheGuidHobsThenTheEnd) {
  constexpr uint64_t kAddress = 0x40001000;
  HobListContents contents;
  contents.memory_bottom = 0x40000000;
  contents.memory_top = 0x44000000;
  contents.guid_hobs = {{kTscFrequencyGuid, {0x00, 0x94, 0x35, 0x77, 0, 0, 0, 0}},
                        {kOtherGuid, {0xAB, 0xCD, 0xEF}}};
  const std::vector<uint8_t> list = BuildHobList(kAddress, contents);

  const std::vector<WalkedHob> hobs = Walk(list);
  ASSERT_EQ(hobs.size(), 4u);
  EXPECT_EQ(hobs[0].type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(hobs[0].length, sizeof(HobHandoffInfoTable));
  EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hobs[1].length, sizeof(EFI_HOB_GUID_TYPE) + 8);
  EXPECT_EQ(hobs[2].type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hobs[2].length, sizeof(EFI_HOB_GUID_TYPE) + 8) << "3 bytes of data, padded";
  EXPECT_EQ(hobs[3].type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(hobs[3].length, sizeof(EFI_HOB_GENERIC_HEADER));
  EXPECT_EQ(hobs[3].offset + hobs[3].length, list.size()) << "nothing after the end HOB";
  for (const WalkedHob& hob : hobs) EXPECT_EQ(hob.length % 8, 0u) << hob.type;

  HobHandoffInfoTable handoff;
  std::memcpy(&handoff, list.data(), sizeof(handoff));
  EXPECT_EQ(handoff.Version, kHobHandoffTableVersion);
  EXPECT_EQ(handoff.EfiMemoryBottom, contents.memory_bottom);
  EXPECT_EQ(handoff.EfiMemoryTop, contents.memory_top);
  EXPECT_EQ(handoff.EfiEndOfHobList, kAddress + hobs[3].offset);

  EFI_HOB_GUID_TYPE frequency;
  std::memcpy(&frequency, list.data() + hobs[1].offset, sizeof(frequency));
  EXPECT_EQ(frequency.Name, kTscFrequencyGuid);
  uint64_t hertz;
  std::memcpy(&hertz, list.data() + hobs[1].offset + sizeof(EFI_HOB_GUID_TYPE), sizeof(hertz));
  EXPECT_EQ(hertz, 2'000'000'000u);

  const uint8_t* other = list.data() + hobs[2].offset + sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_EQ(std::vector<uint8_t>(other, other + 8),
            (std::vector<uint8_t>{0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0}));
}

TEST(HobList, WithoutGuidHobsIsTheHandoffAndTheEnd) {
  const std::vector<WalkedHob> hobs = Walk(BuildHobList(0x1000, {}));
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0].type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(hobs[1].type, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST(HobList, RefusesDataThatHobLengthCannotCover) {
  HobListContents contents;
  contents.guid_hobs = {{kOtherGuid, std::vector<uint8_t>(0xFFF8 - sizeof(EFI_HOB_GUID_TYPE))}};
  EXPECT_NO_THROW(BuildHobList(0, contents));
  contents.guid_hobs[0].data.push_back(0);
  EXPECT_THROW(BuildHobList(0, contents), std::length_error);
}

}  // namespace
}  // namespace emu
