// The HOB library's walks: GetNextHob, GetNextGuidHob and GetFirstGuidHob over well-formed lists
// and damaged ones, and a walk from NULL.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Tests/Hob/HobRig.h"
#include "Tests/Reporting/ReportingText.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Library/HobLib.h>

namespace hob_test {
namespace {

enum class Walk { kNextHob, kNextGuidHob, kFirstGuidHob };

struct WalkRow {
  const char* name;
  std::vector<HobSpec> list;
  Walk walk;
  uint16_t type;      // asked of GetNextHob
  EFI_GUID guid;      // asked of GetNextGuidHob and GetFirstGuidHob
  size_t start;       // the described HOB that GetNextHob and GetNextGuidHob start at
  std::string found;  // HobIndex (i), or kNoHob
};

// The row's name, where GoogleTest would print the row's bytes.
void PrintTo(const WalkRow& row, std::ostream* out) { *out << row.name; }

// Indices: 0 resource descriptor, 1 and 3 frequency HOBs, 2 another GUID HOB, 4 memory
// allocation, 5 end of list.
std::vector<HobSpec> MixedList() {
  return {HobOfLength(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x30),
          GuidExtensionHobHolding(kTscFrequencyGuid, 1),
          GuidExtensionHob(kOtherGuid, {0xAB}),
          GuidExtensionHobHolding(kTscFrequencyGuid, 2),
          HobOfLength(EFI_HOB_TYPE_MEMORY_ALLOCATION, 0x30),
          EndOfHobList()};
}

std::vector<HobSpec> EndOnly() { return {EndOfHobList()}; }

// The 16 bytes at an end-of-list HOB read as a GUID: its header (type 0xFFFF, length 8, reserved
// 0) and the zero words the list memory has after it.
constexpr EFI_GUID kEndOfListHeaderAsName = {0x0008FFFF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

class HobWalk : public ::testing::TestWithParam<WalkRow> {};

// The walk finds what the row says and makes no report; GetFirstGuidHob finds the list in the
// UEFI configuration table.
TEST_P(HobWalk, FindsTheExpectedHob) {
  const WalkRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory list(row.list);
    HobRig rig;
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});

    VOID* found = nullptr;
    switch (row.walk) {
      case Walk::kNextHob:
        found = GetNextHob(row.type, list.hob(row.start));
        break;
      case Walk::kNextGuidHob:
        found = GetNextGuidHob(&row.guid, list.hob(row.start));
        break;
      case Walk::kFirstGuidHob:
        found = GetFirstGuidHob(&row.guid);
        break;
    }
    EXPECT_EQ(list.Describe(found), row.found);
    EXPECT_EQ(rig.Com1Text(), "");
  });
}

INSTANTIATE_TEST_SUITE_P(
    WellFormed, HobWalk,
    ::testing::Values(
        WalkRow{"EndOnlyHasNoGuidHob",
                EndOnly(),
                Walk::kNextHob,
                EFI_HOB_TYPE_GUID_EXTENSION,
                {},
                0,
                kNoHob},
        WalkRow{"EndOnlyHasNoHandoffHob",
                EndOnly(),
                Walk::kNextHob,
                EFI_HOB_TYPE_HANDOFF,
                {},
                0,
                kNoHob},
        WalkRow{"EndOnlyNeverGivesTheEnd",
                EndOnly(),
                Walk::kNextHob,
                EFI_HOB_TYPE_END_OF_HOB_LIST,
                {},
                0,
                kNoHob},
        WalkRow{"EndOnlyHasNoFrequencyHob", EndOnly(), Walk::kFirstGuidHob, 0, kTscFrequencyGuid, 0,
                kNoHob},
        WalkRow{"EndNeverGivenAfterOtherHobs",
                MixedList(),
                Walk::kNextHob,
                EFI_HOB_TYPE_END_OF_HOB_LIST,
                {},
                0,
                kNoHob},
        WalkRow{"StartThatMatchesIsItself",
                MixedList(),
                Walk::kNextHob,
                EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                {},
                0,
                HobIndex(0)},
        WalkRow{"StartThatMatchesItsGuidIsItself", MixedList(), Walk::kNextGuidHob, 0,
                kTscFrequencyGuid, 1, HobIndex(1)},
        WalkRow{"NextOfATypeSkipsOthers",
                MixedList(),
                Walk::kNextHob,
                EFI_HOB_TYPE_MEMORY_ALLOCATION,
                {},
                0,
                HobIndex(4)},
        WalkRow{"NextGuidHobOfAnyName",
                MixedList(),
                Walk::kNextHob,
                EFI_HOB_TYPE_GUID_EXTENSION,
                {},
                0,
                HobIndex(1)},
        WalkRow{"NoHobOfAType", MixedList(), Walk::kNextHob, EFI_HOB_TYPE_CPU, {}, 0, kNoHob},
        WalkRow{"FirstOfTwoWithOneName", MixedList(), Walk::kFirstGuidHob, 0, kTscFrequencyGuid, 0,
                HobIndex(1)},
        WalkRow{"SecondFromJustPastTheFirst", MixedList(), Walk::kNextGuidHob, 0, kTscFrequencyGuid,
                2, HobIndex(3)},
        WalkRow{"NoneFromPastTheSecond", MixedList(), Walk::kNextGuidHob, 0, kTscFrequencyGuid, 4,
                kNoHob},
        WalkRow{"OtherNameSkipped", MixedList(), Walk::kFirstGuidHob, 0, kOtherGuid, 0,
                HobIndex(2)},
        WalkRow{"NameOfNoHob", MixedList(), Walk::kFirstGuidHob, 0, kThirdGuid, 0, kNoHob},
        WalkRow{"UnusedHobSteppedOver",
                {HobOfLength(EFI_HOB_TYPE_UNUSED, 0x10), GuidExtensionHob(kOtherGuid, {}),
                 EndOfHobList()},
                Walk::kFirstGuidHob,
                0,
                kOtherGuid,
                0,
                HobIndex(1)}),
    [](const ::testing::TestParamInfo<WalkRow>& info) { return info.param.name; });

// A HOB shorter than its header ends the walk as the end-of-list HOB does, also when it has the
// type asked for, so that a damaged list neither holds the walk in a loop (length 0) nor lets it
// step into the middle of a HOB; so does a GUID HOB too short to hold its name, for a walk by
// name.
INSTANTIATE_TEST_SUITE_P(
    Damaged, HobWalk,
    ::testing::Values(
        WalkRow{"LengthZeroEndsTheWalk",
                {HobOfLength(EFI_HOB_TYPE_CPU, 0), GuidExtensionHobHolding(kTscFrequencyGuid, 1),
                 EndOfHobList()},
                Walk::kFirstGuidHob,
                0,
                kTscFrequencyGuid,
                0,
                kNoHob},
        WalkRow{"LengthFourEndsTheWalk",
                {GuidExtensionHob(kOtherGuid, {}), HobOfLength(EFI_HOB_TYPE_MEMORY_POOL, 4),
                 GuidExtensionHobHolding(kTscFrequencyGuid, 1), EndOfHobList()},
                Walk::kNextGuidHob,
                0,
                kTscFrequencyGuid,
                0,
                kNoHob},
        WalkRow{"ShortHobOfTheTypeAskedIsNotGiven",
                {GuidExtensionHob(kOtherGuid, {}), HobOfLength(EFI_HOB_TYPE_GUID_EXTENSION, 7),
                 EndOfHobList()},
                Walk::kNextHob,
                EFI_HOB_TYPE_GUID_EXTENSION,
                {},
                1,
                kNoHob},
        // HOBs are 8-byte aligned: a length of 12 would put the next header off its alignment.
        WalkRow{"LengthNotAMultipleOfEightEndsTheWalk",
                {GuidExtensionHob(kOtherGuid, {}), HobOfLength(EFI_HOB_TYPE_MEMORY_POOL, 12),
                 GuidExtensionHobHolding(kTscFrequencyGuid, 1), EndOfHobList()},
                Walk::kNextGuidHob,
                0,
                kTscFrequencyGuid,
                0,
                kNoHob},
        WalkRow{
            "HeaderLengthIsSteppedOver",
            {HobOfLength(EFI_HOB_TYPE_CPU, 8), GuidExtensionHob(kOtherGuid, {}), EndOfHobList()},
            Walk::kFirstGuidHob,
            0,
            kOtherGuid,
            0,
            HobIndex(1)},
        // A GUID HOB of its header alone, last before the end: its Name would be the end-of-list
        // HOB's header and the zeros past the list, which is the name asked for here.
        WalkRow{"GuidHobWithoutItsNameIsNotMatchedOnTheBytesAfterIt",
                {HobOfLength(EFI_HOB_TYPE_GUID_EXTENSION, 8), EndOfHobList()},
                Walk::kFirstGuidHob,
                0,
                kEndOfListHeaderAsName,
                0,
                kNoHob},
        WalkRow{"GuidHobShorterThanItsNameEndsTheWalk",
                {HobOfLength(EFI_HOB_TYPE_GUID_EXTENSION, 16),
                 GuidExtensionHobHolding(kTscFrequencyGuid, 1), EndOfHobList()},
                Walk::kFirstGuidHob,
                0,
                kTscFrequencyGuid,
                0,
                kNoHob},
        WalkRow{"GuidHobOfItsNameAloneIsMatched",
                {GuidExtensionHob(kOtherGuid, {}), EndOfHobList()},
                Walk::kNextGuidHob,
                0,
                kOtherGuid,
                0,
                HobIndex(0)},
        WalkRow{"NoEndHobStopsAtTheZerosAfterTheList",
                {GuidExtensionHob(kOtherGuid, {1}), GuidExtensionHob(kOtherGuid, {2})},
                Walk::kFirstGuidHob,
                0,
                kTscFrequencyGuid,
                0,
                kNoHob}),
    [](const ::testing::TestParamInfo<WalkRow>& info) { return info.param.name; });

// A walk from NULL reads nothing (reading would end the process) and returns NULL after the
// assertion report.
TEST(HobWalkFromNull, IsReportedAndFindsNothing) {
  InFreshProcess([] {
    HobRig rig;
    const std::string report = emu::testing::ReportLine(
        kCallerBaseName, kSmmHobLibSource,
        emu::testing::LineOf(kSmmHobLibSource, "ASSERT (HobStart != NULL);"),
        "HobStart != ((void *) 0)");

    EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, nullptr), nullptr);
    EXPECT_EQ(rig.Com1Text(), report);
    EXPECT_EQ(GetNextGuidHob(&kTscFrequencyGuid, nullptr), nullptr);
    EXPECT_EQ(rig.Com1Text(), report + report);
    EXPECT_EQ(rig.machine().post_codes().bytes(), (std::vector<uint8_t>{0xD2, 0xD2}));
  });
}

}  // namespace
}  // namespace hob_test
