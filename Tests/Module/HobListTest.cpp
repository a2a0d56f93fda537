// The HOB list at start-up and at End of DXE, booted on both targets: the timer's frequency HOB,
// the cache the module keeps, the move to SMM's own copy, and boot-time memory fenced off from SMM.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Support/BootHelpers.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

constexpr uint16_t kPmTimerPort = 0x508;
constexpr char kEndOfDxeGuid[] = "24E70042-D5C5-4260-8C39-0AD3AA32E93D";

size_t PmTimerReads(const BootReport& report) {
  return static_cast<size_t>(
      std::count_if(report.trace.begin(), report.trace.end(), [](const Access& access) {
        return access.space == Space::kIo && access.address == kPmTimerPort && !access.write;
      }));
}

bool HasEvent(const BootReport& report, const std::string& kind) {
  return std::any_of(report.events.begin(), report.events.end(),
                     [&](const Event& event) { return event.kind == kind; });
}

class HobListBoot : public BothTargets {};

TEST_P(HobListBoot, TheDefaultPlatformsFrequencyHobSparesTheCalibration) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);
  EXPECT_EQ(PmTimerReads(report), 0u);
  ASSERT_TRUE(report.hob_list.has_value());
  EXPECT_EQ(report.hob_list->cache, "boot");
  // The End-of-DXE notification stays registered after a successful start.
  EXPECT_NE(
      std::find(report.smm_notifications.begin(), report.smm_notifications.end(), kEndOfDxeGuid),
      report.smm_notifications.end());
  EXPECT_FALSE(report.end_of_dxe.has_value());
}

// Without the frequency HOB the timer calibrates against the PM timer for about 101 us (363
// ticks at 3.579545 MHz), also when the count starts just below its 24-bit wrap.
TEST_P(HobListBoot, WithoutTheFrequencyHobTheTimerCalibratesAcrossTheWrap) {
  for (const uint32_t start : {0u, 0xFFFFFFu - 100u}) {
    SCOPED_TRACE(start);
    Scenario scenario;
    scenario.tsc_frequency_hob.reset();
    scenario.pm_timer_start = start;
    const BootReport report = Boot(scenario);
    ASSERT_EQ(report.status, 0u);
    EXPECT_GT(PmTimerReads(report), 90u);
    EXPECT_LT(PmTimerReads(report), 120u);
  }
}

TEST_P(HobListBoot, NoHobListInTheUefiTableIsReportedAndTheBootStillSucceeds) {
  Scenario scenario;
  scenario.hob_list.kind = HobListSetting::Kind::kNone;
  scenario.cmos = {{0x7A, 0}, {0x7B, 0}, {0x7C, 0}, {0x7D, 0x80}};
  const BootReport report = Boot(scenario);
  ASSERT_EQ(report.status, 0u);
  ASSERT_TRUE(report.com1.has_value());
  EXPECT_NE(report.com1->text.find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos)
      << report.com1->text;
  EXPECT_NE(report.com1->text.find("mSmmHobLibHobList != ((void *) 0)"), std::string::npos);
  EXPECT_GT(PmTimerReads(report), 90u) << "no list, no frequency HOB: the timer calibrates";
  ASSERT_TRUE(report.hob_list.has_value());
  EXPECT_FALSE(report.hob_list->cache.has_value());
}

struct EndOfDxeRow {
  const char* name;
  HobListSetting::Kind smm_list;
  unsigned smm_entries;
  std::optional<std::string> cache;  // after End of DXE
};

// Also with runtime pool 8-byte aligned only: the fence around runtime pool still leaves the
// whole name buffer reachable.
class EndOfDxe : public RowsOnBothTargetsAndPools<EndOfDxeRow> {};

TEST_P(EndOfDxe, MovesTheCacheToSmmsOwnCopyWithoutACallout) {
  Scenario scenario;
  scenario.end_of_dxe = true;
  scenario.smm_hob_list.kind = row().smm_list;
  scenario.smm_configuration_table = std::vector<std::string>(row().smm_entries, "hob_list");
  const BootReport report = Boot(scenario);

  ASSERT_EQ(report.status, 0u) << report.halt_detail;
  EXPECT_FALSE(report.halted.has_value()) << report.halt_detail;
  EXPECT_FALSE(HasEvent(report, "callout"));
  ASSERT_TRUE(report.end_of_dxe.has_value());
  EXPECT_EQ(report.end_of_dxe->notifications, 1u);
  EXPECT_EQ(report.end_of_dxe->statuses, std::vector<uint64_t>{0});
  ASSERT_TRUE(report.hob_list.has_value());
  EXPECT_EQ(report.hob_list->cache, row().cache);
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS_AND_POOLS(
    , EndOfDxe,
    ::testing::Values(EndOfDxeRow{"SmmCopy", HobListSetting::Kind::kDefault, 1, "smm"},
                      EndOfDxeRow{"TwoEntriesTheFirstWins", HobListSetting::Kind::kDefault, 2,
                                  "smm"},
                      // The cache stays empty: after End of DXE the UEFI table is not looked at.
                      EndOfDxeRow{"NoSmmList", HobListSetting::Kind::kNone, 1, std::nullopt}),
    RowName<EndOfDxeRow>);

// A boot-time list described HOB by HOB: whether the timer takes its frequency from it or, finding
// none it can read, calibrates against the PM timer.
struct DescribedListRow {
  const char* name;
  std::vector<HobSpec> hobs;
  bool calibrates;
};

void PrintTo(const DescribedListRow& row, std::ostream* out) { *out << row.name; }

class DescribedList : public RowsOnBothTargets<DescribedListRow> {};

TEST_P(DescribedList, TheTimerReadsOnlyAFrequencyHobThatHoldsOne) {
  Scenario scenario;
  scenario.hob_list = {HobListSetting::Kind::kDescribed, row().hobs};
  scenario.smm_hob_list.kind = HobListSetting::Kind::kNone;
  const BootReport report = Boot(scenario);
  ASSERT_EQ(report.status, 0u) << report.halt_detail;
  if (row().calibrates) {
    EXPECT_GT(PmTimerReads(report), 90u);
  } else {
    EXPECT_EQ(PmTimerReads(report), 0u);
  }
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    , DescribedList,
    ::testing::Values(
        DescribedListRow{
            "FrequencyHob",
            {GuidExtensionHobHolding(kTscFrequencyGuid, 2'000'000'000), EndOfHobList()},
            false},
        // A GUID HOB too short for its name ends a walk by name as a damaged HOB does: the
        // frequency HOB behind it is not reached.
        DescribedListRow{
            "FrequencyBehindAGuidHobWithoutItsName",
            {HobOfLength(EFI_HOB_TYPE_GUID_EXTENSION, 8),
             GuidExtensionHobHolding(kTscFrequencyGuid, 2'000'000'000), EndOfHobList()},
            true},
        DescribedListRow{"GuidHobWithoutItsNameLast",
                         {GuidExtensionHobHolding(kTscFrequencyGuid, 2'000'000'000),
                          HobOfLength(EFI_HOB_TYPE_GUID_EXTENSION, 8), EndOfHobList()},
                         false},
        // Its name and no value: 24 bytes, a well-formed HOB without the 64 bits to read.
        DescribedListRow{"FrequencyHobOfItsNameAlone",
                         {GuidExtensionHob(kTscFrequencyGuid, {}), EndOfHobList()},
                         true}),
    RowName<DescribedListRow>);

// With two SMM table entries, each naming a copy of its own, the cache takes the first one's.
TEST_P(HobListBoot, TheFirstOfTwoSmmEntriesWins) {
  Scenario scenario;
  scenario.target = target();
  scenario.end_of_dxe = true;
  scenario.smm_configuration_table = std::vector<std::string>{"hob_list", "hob_list"};
  Platform platform(scenario, emu::testing::TestSession());
  const BootReport report = platform.Boot();
  const std::vector<Services::HobListRange> lists = platform.services().smm_hob_list_ranges();
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_TRUE(report.hob_list.has_value());
  EXPECT_EQ(report.hob_list->address, lists[0].address);
  EXPECT_NE(lists[0].address, lists[1].address);
}

// The check can fail: a module whose End-of-DXE callback reads the UEFI configuration table (a
// deliberately wrong variant) is stopped at that read, as a callout with its address.
TEST_P(HobListBoot, ACallbackThatReadsTheUefiTableIsACallout) {
  if (target() == Scenario::Target::kImage && !ImageAvailable(NAMEBUFFER_LeakyEndOfDxe_IMAGE)) {
    GTEST_SKIP() << "no image of the variant";
  }
  Scenario scenario;
  scenario.end_of_dxe = true;
  scenario.module_path = NAMEBUFFER_LeakyEndOfDxe;
  scenario.image_path = NAMEBUFFER_LeakyEndOfDxe_IMAGE;
  const BootReport report = Boot(scenario);

  const Event* callout = HaltingEvent(report, "callout");
  ASSERT_NE(callout, nullptr);
  EXPECT_EQ(EventField(*callout, "access"), "r");
  // gST->NumberOfTableEntries, in the system table in boot-time memory.
  const uint64_t address = std::stoull(EventField(*callout, "address").value_or(""), nullptr, 16);
  EXPECT_GE(address, BOARD_BOOT_ARENA_ADDRESS);
  EXPECT_LT(address, BOARD_BOOT_ARENA_ADDRESS + BOARD_BOOT_ARENA_SIZE);
  ASSERT_TRUE(report.end_of_dxe.has_value());
  EXPECT_EQ(report.end_of_dxe->notifications, 0u) << "the callback did not finish";
}

INSTANTIATE_ON_BOTH_TARGETS(HobListBoot);

}  // namespace
}  // namespace emu::testing
