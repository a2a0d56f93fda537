// The HOB list the emulated PEI phase leaves, walked as a HOB consumer walks it (PI 1.x, volume 3),
// and lists built from a description, damaged ones included.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"

namespace emu {
namespace {

constexpr EFI_GUID kOtherGuid = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// One step of a walk: the header's type and length as stored, and where the header begins in the
// list.
struct WalkedHob {
  uint16_t type;
  uint16_t length;
  size_t offset;
};

// Follows HobLength from the first HOB to the end-of-list HOB, which it includes.
std::vector<WalkedHob> Walk(const std::vector<uint8_t>& list) {
  std::vector<WalkedHob> hobs;
  size_t offset = 0;
  // Requires room for a whole header before reading one, which also ends the walk of a list
  // without an end HOB. Only the header is checked, so a recorded HOB may claim more bytes than
  // the list has.
  while (offset + sizeof(EFI_HOB_GENERIC_HEADER) <= list.size()) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list.data() + offset, sizeof(header));
    hobs.push_back({header.HobType, header.HobLength, offset});
    // A zero length would leave offset where it is and repeat the same HOB forever, so the walk
    // stops after recording it.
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
  // The first value is a little-endian 64-bit number: bytes 00 94 35 77 are 0x77359400, the
  // 2,000,000,000 read back below. The second has 3 bytes, so that padding is needed to reach a
  // multiple of 8.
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
  // The hand-off table holds an address and not an offset: the list's own address plus the offset
  // at which the end HOB starts, not where it stops.
  EXPECT_EQ(handoff.EfiEndOfHobList, kAddress + hobs[3].offset);

  EFI_HOB_GUID_TYPE frequency;
  std::memcpy(&frequency, list.data() + hobs[1].offset, sizeof(frequency));
  EXPECT_EQ(frequency.Name, kTscFrequencyGuid);
  uint64_t hertz;
  std::memcpy(&hertz, list.data() + hobs[1].offset + sizeof(EFI_HOB_GUID_TYPE), sizeof(hertz));
  EXPECT_EQ(hertz, 2'000'000'000u);

  const uint8_t* other = list.data() + hobs[2].offset + sizeof(EFI_HOB_GUID_TYPE);
  // The padding has to be zeros, since a consumer sees it as part of the data: HobLength does not
  // tell 3 bytes from 8.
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
  // 0xFFF8 is the largest multiple of 8 that a 16-bit HobLength can hold. The header and name take
  // 24 bytes, which leaves 0xFFE0 for data and needs no padding.
  contents.guid_hobs = {{kOtherGuid, std::vector<uint8_t>(0xFFF8 - sizeof(EFI_HOB_GUID_TYPE))}};
  EXPECT_NO_THROW(BuildHobList(0, contents));
  // One byte more is rounded up to a length of 0x10000, which would be cut to 0 in 16 bits; the
  // builder throws instead.
  contents.guid_hobs[0].data.push_back(0);
  EXPECT_THROW(BuildHobList(0, contents), std::length_error);
}

// Copies the header out, because a described HOB may start at an unaligned offset such as 13. The
// caller must make sure that a whole header lies at the offset.
EFI_HOB_GENERIC_HEADER HeaderAt(const BuiltHobs& built, size_t offset) {
  EFI_HOB_GENERIC_HEADER header;
  std::memcpy(&header, built.bytes.data() + offset, sizeof(header));
  return header;
}

TEST(DescribedHobs, LieBackToBackAsDescribedWithNothingAdded) {
  const std::vector<HobSpec> hobs = {
      GuidExtensionHob(kOtherGuid, {0xAB, 0xCD, 0xEF}),
      HobOfLength(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x30),
      GuidExtensionHobHolding(kTscFrequencyGuid, 0x0123456789ABCDEFull),
      EndOfHobList(),
  };
  const BuiltHobs built = BuildHobs(hobs);

  // The first HOB takes 24 bytes of header and name plus 3 of data, padded to 0x20. Adding 0x30
  // gives 0x50, a GUID HOB with 8 bytes of data adds 0x20 for 0x70, and the 8-byte end HOB brings
  // the size to 0x78.
  ASSERT_EQ(built.offsets, (std::vector<size_t>{0, 0x20, 0x50, 0x70}));
  ASSERT_EQ(built.bytes.size(), 0x78u) << "no hand-off HOB, nothing after the end HOB";
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {EFI_HOB_TYPE_GUID_EXTENSION, 0x20},
      {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x30},
      {EFI_HOB_TYPE_GUID_EXTENSION, 0x20},
      {EFI_HOB_TYPE_END_OF_HOB_LIST, 0x08}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const EFI_HOB_GENERIC_HEADER header = HeaderAt(built, built.offsets[i]);
    EXPECT_EQ(header.HobType, expected[i].first) << i;
    EXPECT_EQ(header.HobLength, expected[i].second) << i;
    EXPECT_EQ(header.Reserved, 0u) << i;
  }

  EFI_GUID name;
  std::memcpy(&name, built.bytes.data() + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(name));
  EXPECT_EQ(name, kOtherGuid);
  const uint8_t* data = built.bytes.data() + sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 8),
            (std::vector<uint8_t>{0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0}));
  const uint8_t* body = built.bytes.data() + 0x20 + sizeof(EFI_HOB_GENERIC_HEADER);
  // HobOfLength gives no contents, so the 0x28 bytes between the 8-byte header and the described
  // length of 0x30 are filled with zeros.
  EXPECT_EQ(std::vector<uint8_t>(body, body + 0x28), std::vector<uint8_t>(0x28, 0));
  uint64_t value;
  std::memcpy(&value, built.bytes.data() + 0x50 + sizeof(EFI_HOB_GUID_TYPE), sizeof(value));
  EXPECT_EQ(value, 0x0123456789ABCDEFull);
}

TEST(DescribedHobs, WithoutAnEndHobEndWithTheLastDescribedHob) {
  const std::vector<HobSpec> hobs = {GuidExtensionHob(kOtherGuid, {1})};
  const BuiltHobs built = BuildHobs(hobs);
  EXPECT_EQ(built.bytes.size(), sizeof(EFI_HOB_GUID_TYPE) + 8);
  // The walk stops here because no further header fits after the first 32 bytes, not because it
  // met an end HOB.
  const std::vector<WalkedHob> walked = Walk(built.bytes);
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].type, EFI_HOB_TYPE_GUID_EXTENSION);
}

// A HOB with the two results expected of it. next_offset is the larger of hob_length and the bytes
// the HOB really holds: length 4 still takes 8 for its header, while length 13 takes 13, with no
// rounding up to 8.
struct DamagedHobRow {
  const char* name;
  HobSpec hob;
  uint16_t hob_length;  // as written
  size_t next_offset;   // where the following HOB is put
};

// The row's name, where GoogleTest would print the row's bytes.
void PrintTo(const DamagedHobRow& row, std::ostream* out) { *out << row.name; }

class DescribedDamagedHob : public ::testing::TestWithParam<DamagedHobRow> {};

// HobLength is written as described, even where it cannot cover the HOB; what the HOB holds is
// written whole, and the next HOB follows it.
TEST_P(DescribedDamagedHob, KeepsItsLengthAndItsBytes) {
  const DamagedHobRow& row = GetParam();
  // The end HOB serves as a marker: finding its type at next_offset proves where the builder put
  // the second HOB.
  const std::vector<HobSpec> hobs = {row.hob, EndOfHobList()};
  const BuiltHobs built = BuildHobs(hobs);
  EXPECT_EQ(HeaderAt(built, 0).HobType, row.hob.type);
  EXPECT_EQ(HeaderAt(built, 0).HobLength, row.hob_length);
  ASSERT_EQ(built.offsets, (std::vector<size_t>{0, row.next_offset}));
  EXPECT_EQ(HeaderAt(built, row.next_offset).HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(built.bytes.size(), row.next_offset + sizeof(EFI_HOB_GENERIC_HEADER));
}

// The last two rows lie about their contents: a header and name need 24 bytes where 16 is written,
// and 8 bytes of data make 32 where 28 is written. The lambda turns each row's name into part of
// the test's name, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lengths, DescribedDamagedHob,
    ::testing::Values(DamagedHobRow{"Zero", HobOfLength(EFI_HOB_TYPE_MEMORY_POOL, 0), 0, 8},
                      DamagedHobRow{"Four", HobOfLength(EFI_HOB_TYPE_GUID_EXTENSION, 4), 4, 8},
                      DamagedHobRow{"Seven", HobOfLength(EFI_HOB_TYPE_CPU, 7), 7, 8},
                      DamagedHobRow{"HeaderOnly", HobOfLength(EFI_HOB_TYPE_CPU, 8), 8, 8},
                      DamagedHobRow{"Unaligned", HobOfLength(EFI_HOB_TYPE_FV, 13), 13, 13},
                      DamagedHobRow{"ShorterThanItsName",
                                    HobSpec{EFI_HOB_TYPE_GUID_EXTENSION, 16, kOtherGuid, {}}, 16,
                                    24},
                      DamagedHobRow{"ShorterThanItsData",
                                    HobSpec{EFI_HOB_TYPE_GUID_EXTENSION, 28, kOtherGuid,
                                            std::vector<uint8_t>(8, 7)},
                                    28, 32}),
    [](const ::testing::TestParamInfo<DamagedHobRow>& info) { return info.param.name; });

TEST(DescribedHobs, RefuseADefaultLengthBeyondSixteenBits) {
  std::vector<HobSpec> hobs = {
      GuidExtensionHob(kOtherGuid, std::vector<uint8_t>(0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)))};
  EXPECT_EQ(BuildHobs(hobs).bytes.size(), 0xFFF8u);
  hobs[0].data.push_back(0);
  EXPECT_THROW(BuildHobs(hobs), std::length_error);
  // With an explicit length nothing is derived from the data, so the 16-bit limit no longer
  // applies, although the HOB holds far more than 0x20 bytes.
  hobs[0].length = 0x20;
  EXPECT_NO_THROW(BuildHobs(hobs)) << "a length given is written as given";
}

}  // namespace
}  // namespace emu
