// The platform core's HOB lists: described HOBs written byte for byte, damaged lengths included;
// the default list at its address; and both placed in the board's pools under the configuration
// tables, one SMRAM copy for each SMM entry.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Guid/HobList.h>

#include "Emulator/Core/CoreHobList.h"
#include "Emulator/Core/CoreTables.h"
#include "Tests/Core/CoreTablesMemory.h"

namespace {

using core_test::TestMemory;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kGuid = {
    0x04030201, 0x0605, 0x0807, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
// kGuid as it lies in memory.
const Bytes kGuidBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Little-endian bytes of `value`, `count` of them.
Bytes Le(uint64_t value, size_t count) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A HOB's generic header: type, HobLength, four reserved bytes.
Bytes Header(uint16_t type, uint16_t length) { return Cat({Le(type, 2), Le(length, 2), Le(0, 4)}); }

Bytes Zeros(size_t count) { return Bytes(count, 0); }

constexpr uint8_t kThree[] = {0xAB, 0xCD, 0xEF};
constexpr uint8_t kTwo[] = {0x01, 0x02};
constexpr uint8_t kEight[] = {9, 9, 9, 9, 9, 9, 9, 9};

constexpr CORE_HOB_SPEC kPaddedGuidHob = {EFI_HOB_TYPE_GUID_EXTENSION, FALSE, 0, &kGuid, kThree, 3};
constexpr CORE_HOB_SPEC kBelowTheHeader = {
    EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, TRUE, 4, nullptr, nullptr, 0};
constexpr CORE_HOB_SPEC kZeroLength = {EFI_HOB_TYPE_CPU, TRUE, 0, nullptr, nullptr, 0};
constexpr CORE_HOB_SPEC kUnaligned = {EFI_HOB_TYPE_FV, TRUE, 13, nullptr, kTwo, 2};
constexpr CORE_HOB_SPEC kLongerThanItHolds = {
    EFI_HOB_TYPE_MEMORY_ALLOCATION, TRUE, 48, nullptr, kTwo, 2};
constexpr CORE_HOB_SPEC kShortGuidHob = {EFI_HOB_TYPE_GUID_EXTENSION, TRUE, 4, &kGuid, kEight, 8};
constexpr CORE_HOB_SPEC kEnd = {EFI_HOB_TYPE_END_OF_HOB_LIST, TRUE, 8, nullptr, nullptr, 0};

struct DescribedRow {
  std::string name;
  std::vector<CORE_HOB_SPEC> hobs;
  Bytes bytes;
  std::vector<UINTN> offsets;
};

void PrintTo(const DescribedRow& row, std::ostream* out) { *out << row.name; }

class DescribedHobs : public testing::TestWithParam<DescribedRow> {};

TEST_P(DescribedHobs, AreWrittenByteForByte) {
  const DescribedRow& row = GetParam();
  UINTN size = 0;
  ASSERT_EQ(CoreDescribedHobsSize(row.hobs.data(), row.hobs.size(), &size), EFI_SUCCESS);
  ASSERT_EQ(size, row.bytes.size());
  // Over memory that is not zero: every byte of the HOBs, padding included, is the core's.
  Bytes written(size, 0xCC);
  std::vector<UINTN> offsets(row.hobs.size(), 0xDEAD);
  ASSERT_EQ(CoreWriteDescribedHobs(row.hobs.data(), row.hobs.size(), written.data(), size,
                                   offsets.data()),
            EFI_SUCCESS);
  EXPECT_EQ(written, row.bytes);
  EXPECT_EQ(offsets, row.offsets);
  if (size != 0) {
    EXPECT_EQ(
        CoreWriteDescribedHobs(row.hobs.data(), row.hobs.size(), written.data(), size - 1, nullptr),
        EFI_BUFFER_TOO_SMALL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Core, DescribedHobs,
    testing::Values(
        DescribedRow{"NoHobs", {}, {}, {}},
        DescribedRow{"AGuidHobPaddedToEight",
                     {kPaddedGuidHob},
                     Cat({Header(EFI_HOB_TYPE_GUID_EXTENSION, 0x20),
                          kGuidBytes,
                          {0xAB, 0xCD, 0xEF},
                          Zeros(5)}),
                     {0}},
        // A HobLength below the 8-byte header: the header alone, with the length as given.
        DescribedRow{"BelowTheHeader",
                     {kBelowTheHeader, kEnd},
                     Cat({Header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 4),
                          Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8)}),
                     {0, 8}},
        DescribedRow{"ZeroLength",
                     {kZeroLength, kEnd},
                     Cat({Header(EFI_HOB_TYPE_CPU, 0), Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8)}),
                     {0, 8}},
        // The next HOB starts where the length says, off the 8-byte grid.
        DescribedRow{"Unaligned",
                     {kUnaligned, kEnd},
                     Cat({Header(EFI_HOB_TYPE_FV, 13),
                          {0x01, 0x02},
                          Zeros(3),
                          Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8)}),
                     {0, 13}},
        DescribedRow{"LongerThanWhatItHolds",
                     {kLongerThanItHolds},
                     Cat({Header(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48), {0x01, 0x02}, Zeros(38)}),
                     {0}},
        // A GUID HOB whose HobLength does not even cover its name: all it holds is written.
        DescribedRow{"AGuidHobShorterThanItsName",
                     {kShortGuidHob, kEnd},
                     Cat({Header(EFI_HOB_TYPE_GUID_EXTENSION, 4), kGuidBytes, Bytes(8, 9),
                          Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8)}),
                     {0, 32}},
        DescribedRow{"ADamagedOneAmongOthers",
                     {kLongerThanItHolds, kUnaligned, kPaddedGuidHob, kEnd},
                     Cat({Header(EFI_HOB_TYPE_MEMORY_ALLOCATION, 48),
                          {0x01, 0x02},
                          Zeros(38),
                          Header(EFI_HOB_TYPE_FV, 13),
                          {0x01, 0x02},
                          Zeros(3),
                          Header(EFI_HOB_TYPE_GUID_EXTENSION, 0x20),
                          kGuidBytes,
                          {0xAB, 0xCD, 0xEF},
                          Zeros(5),
                          Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8)}),
                     {0, 48, 61, 93}}),
    [](const testing::TestParamInfo<DescribedRow>& info) { return info.param.name; });

TEST(CoreHobList, AHobLengthThatCannotHoldWhatItCarriesIsRefused) {
  // 8 bytes of header and 16 of name: 65504 bytes of data make 0xFFF8, the longest aligned HOB.
  const Bytes data(65505, 0x5A);
  CORE_HOB_SPEC hob = {EFI_HOB_TYPE_GUID_EXTENSION, FALSE, 0, &kGuid, data.data(), 65504};
  UINTN size = 0;
  EXPECT_EQ(CoreDescribedHobsSize(&hob, 1, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0xFFF8u);
  hob.DataSize = 65505;
  EXPECT_EQ(CoreDescribedHobsSize(&hob, 1, &size), EFI_BAD_BUFFER_SIZE);
  hob.HasLength = TRUE;
  hob.Length = 0x18;
  EXPECT_EQ(CoreDescribedHobsSize(&hob, 1, &size), EFI_SUCCESS)
      << "a length given is written as given";
  EXPECT_EQ(size, 24u + 65505u);

  CORE_GUID_HOB guid_hob = {&kGuid, data.data(), 65504};
  const CORE_HOB_LIST_CONTENTS contents = {0, 0, &guid_hob, 1};
  EXPECT_EQ(CoreHobListSize(&contents, &size), EFI_SUCCESS);
  guid_hob.DataSize = 65505;
  EXPECT_EQ(CoreHobListSize(&contents, &size), EFI_BAD_BUFFER_SIZE);
}

// The default list as it lies at `address`, written out by hand: the hand-off HOB, a GUID HOB of
// eight bytes, one of three padded to eight, and the end.
Bytes ExpectedDefaultList(uint64_t address, uint64_t bottom, uint64_t top) {
  constexpr uint64_t kSize = 56 + 32 + 32 + 8;
  const uint64_t free_bottom = address + kSize > bottom ? address + kSize : bottom;
  return Cat({Header(EFI_HOB_TYPE_HANDOFF, 56),
              Le(9, 4),
              Le(0, 4),
              Le(top, 8),
              Le(bottom, 8),
              Le(top, 8),
              Le(free_bottom, 8),
              Le(address + kSize - 8, 8),
              Header(EFI_HOB_TYPE_GUID_EXTENSION, 32),
              kGuidBytes,
              Le(2'000'000'000, 8),
              Header(EFI_HOB_TYPE_GUID_EXTENSION, 32),
              kGuidBytes,
              {0xAB, 0xCD, 0xEF},
              Zeros(5),
              Header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8)});
}

class DefaultListTest : public testing::Test {
 protected:
  const uint64_t hertz_ = 2'000'000'000;
  const CORE_GUID_HOB guid_hobs_[2] = {{&kGuid, &hertz_, sizeof hertz_},
                                       {&kGuid, kThree, sizeof kThree}};
  const CORE_HOB_LIST_CONTENTS contents_ = {0x40000000, 0x44000000, guid_hobs_, 2};
};

TEST_F(DefaultListTest, IsWrittenForTheAddressItIsToLieAt) {
  struct Row {
    const char* name;
    uint64_t address;
  };
  // Below the memory it describes, the free memory starts where that memory does.
  for (const Row& row : {Row{"InsideTheMemory", 0x40001000}, Row{"BelowIt", 0x1000}}) {
    UINTN size = 0;
    ASSERT_EQ(CoreHobListSize(&contents_, &size), EFI_SUCCESS);
    Bytes written(size, 0xCC);
    ASSERT_EQ(CoreWriteHobList(&contents_, row.address, written.data(), size), EFI_SUCCESS)
        << row.name;
    EXPECT_EQ(written,
              ExpectedDefaultList(row.address, contents_.MemoryBottom, contents_.MemoryTop))
        << row.name;
    EXPECT_EQ(CoreWriteHobList(&contents_, row.address, written.data(), size - 1),
              EFI_BUFFER_TOO_SMALL);
  }
}

class HobListPlacementTest : public DefaultListTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoreBuildTables(memory_.memory(), &kNoFunctions, (2U << 16) | 70U, &tables_),
              EFI_SUCCESS);
    built_pieces_ = memory_.reserved.size();
  }

  // The reservations since the tables were built.
  std::vector<TestMemory::Reservation> Placed() const {
    return {memory_.reserved.begin() + static_cast<ptrdiff_t>(built_pieces_),
            memory_.reserved.end()};
  }

  static constexpr CORE_SERVICE_FUNCTIONS kNoFunctions = {};
  TestMemory memory_;
  CORE_TABLES tables_{};
  size_t built_pieces_ = 0;
  CORE_HOB_LIST_RANGE boot_{};
  CORE_HOB_LIST_RANGE smm_[3] = {};
};

const Bytes& ListAt(const CORE_HOB_LIST_RANGE& range, Bytes& copy) {
  copy.assign(reinterpret_cast<const uint8_t*>(range.Address),
              reinterpret_cast<const uint8_t*>(range.Address) + range.Size);
  return copy;
}

TEST_F(HobListPlacementTest, TheBootListIsPlacedFirstAndNamedByTheConfigurationTable) {
  for (const bool named : {true, false}) {
    TestMemory memory;
    CORE_TABLES tables;
    ASSERT_EQ(CoreBuildTables(memory.memory(), &kNoFunctions, 0, &tables), EFI_SUCCESS);
    const size_t pieces = memory.reserved.size();
    const CORE_HOB_LISTS lists = {&contents_, {}, {}, named, FALSE, 0};
    ASSERT_EQ(CoreBuildHobLists(memory.memory(), tables.SystemTable, tables.Smst, &lists, &boot_,
                                nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(memory.reserved.size(), pieces + (named ? 2 : 1));
    EXPECT_EQ(memory.reserved[pieces].pool, CorePoolBoot);
    EXPECT_EQ(memory.reserved[pieces].address, boot_.Address);
    EXPECT_EQ(memory.reserved[pieces].size, boot_.Size);
    Bytes copy;
    EXPECT_EQ(ListAt(boot_, copy), ExpectedDefaultList(boot_.Address, 0x40000000, 0x44000000));
    ASSERT_EQ(tables.SystemTable->NumberOfTableEntries, named ? 1u : 0u);
    if (named) {
      EXPECT_EQ(std::memcmp(&tables.SystemTable->ConfigurationTable[0].VendorGuid, &kHobListGuid,
                            sizeof(EFI_GUID)),
                0);
      EXPECT_EQ(tables.SystemTable->ConfigurationTable[0].VendorTable,
                reinterpret_cast<void*>(boot_.Address));
    }
    EXPECT_EQ(tables.Smst->NumberOfTableEntries, 0u) << "no SMRAM copy unless asked for";
  }
}

TEST_F(HobListPlacementTest, EachSmmEntryNamesACopyOfItsOwnInOrder) {
  const CORE_HOB_LISTS lists = {&contents_, {}, {}, TRUE, TRUE, 3};
  ASSERT_EQ(
      CoreBuildHobLists(memory_.memory(), tables_.SystemTable, tables_.Smst, &lists, &boot_, smm_),
      EFI_SUCCESS);
  ASSERT_EQ(tables_.Smst->NumberOfTableEntries, 3u);
  // In SMRAM each copy, then the entry array that names it (the one before given back).
  const std::vector<TestMemory::Reservation> placed = Placed();
  ASSERT_EQ(placed.size(), 2u + 2u * 3u);
  for (size_t i = 0; i < 3; ++i) {
    const TestMemory::Reservation& list = placed[2 + 2 * i];
    EXPECT_EQ(list.pool, CorePoolSmram);
    EXPECT_EQ(list.address, smm_[i].Address);
    const EFI_CONFIGURATION_TABLE& entry = tables_.Smst->SmmConfigurationTable[i];
    EXPECT_EQ(std::memcmp(&entry.VendorGuid, &kHobListGuid, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(entry.VendorTable, reinterpret_cast<void*>(smm_[i].Address)) << "entry " << i;
    Bytes copy;
    EXPECT_EQ(ListAt(smm_[i], copy), ExpectedDefaultList(smm_[i].Address, 0x40000000, 0x44000000))
        << "each copy's hand-off HOB holds its own addresses";
  }
  EXPECT_NE(smm_[0].Address, smm_[1].Address);
  EXPECT_NE(smm_[1].Address, smm_[2].Address);
}

TEST_F(HobListPlacementTest, ADescribedListIsFollowedByZerosAsFarAsOneHobReaches) {
  const CORE_HOB_SPEC hobs[] = {kLongerThanItHolds, kUnaligned};  // no end HOB
  const CORE_HOB_LISTS lists = {&contents_, {TRUE, hobs, 2}, {TRUE, hobs, 0}, TRUE, TRUE, 1};
  ASSERT_EQ(
      CoreBuildHobLists(memory_.memory(), tables_.SystemTable, tables_.Smst, &lists, &boot_, smm_),
      EFI_SUCCESS);
  const std::vector<TestMemory::Reservation> placed = Placed();
  ASSERT_EQ(placed.size(), 4u);
  EXPECT_EQ(boot_.Size, 48u + 13u);
  EXPECT_EQ(placed[0].size, boot_.Size + CORE_FURTHEST_HOB_STEP);
  const auto* after = reinterpret_cast<const uint8_t*>(boot_.Address) + boot_.Size;
  EXPECT_EQ(Bytes(after, after + CORE_FURTHEST_HOB_STEP), Zeros(CORE_FURTHEST_HOB_STEP));
  // A described list of no HOBs is still a place a walk can read a header at.
  EXPECT_EQ(smm_[0].Size, 0u);
  EXPECT_EQ(placed[2].size, CORE_FURTHEST_HOB_STEP);
  EXPECT_EQ(placed[2].pool, CorePoolSmram);
}

TEST_F(HobListPlacementTest, APoolThatRunsOutIsOutOfResources) {
  const CORE_HOB_LISTS lists = {&contents_, {}, {}, TRUE, TRUE, 2};
  for (size_t granted = 0; granted < 6; ++granted) {
    TestMemory memory;
    CORE_TABLES tables;
    ASSERT_EQ(CoreBuildTables(memory.memory(), &kNoFunctions, 0, &tables), EFI_SUCCESS);
    memory.RunOutAfter(granted);
    EXPECT_EQ(
        CoreBuildHobLists(memory.memory(), tables.SystemTable, tables.Smst, &lists, &boot_, smm_),
        EFI_OUT_OF_RESOURCES)
        << granted << " pieces granted";
  }
  EXPECT_EQ(CoreBuildHobLists(memory_.memory(), tables_.SystemTable, tables_.Smst, &lists, &boot_,
                              nullptr),
            EFI_INVALID_PARAMETER)
      << "no room for the SMM copies' ranges";
}

}  // namespace
