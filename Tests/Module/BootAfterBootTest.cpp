// Boots that follow one another in one process, as `--boots`, the fuzz targets and the fault
// matrix make them: the platform keeps its memory mapped, the module loaded and the fault handlers
// installed between boots, and none of that may carry anything from one boot into the next (a
// cached HOB list, a registration, a pool block, a status, bytes in memory).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

// A boot that leaves as much behind as it can.
struct BusyBoot {
  std::string name;
  Scenario scenario;
};

Scenario Everything() {
  Scenario scenario;
  scenario.cmos = PrintLevelCmos(0xFFFFFFFF);
  scenario.sink_mask = 0xFFFFFFFF;
  scenario.end_of_dxe = true;
  return scenario;
}

Scenario HaltsInTheMiddle() {
  Scenario scenario = Failing("SmmAllocatePool", kOutOfResources);
  scenario.cmos = PrintLevelCmos(0x80000000);
  scenario.breakpoint = BreakpointAction::kHalt;
  return scenario;
}

Scenario CachesTheSmramList() {
  Scenario scenario = Failing("SmmInstallProtocolInterface", kDeviceError);
  scenario.hob_list.kind = HobListSetting::Kind::kNone;
  scenario.tsc_frequency_hob.reset();
  return scenario;
}

void PrintTo(const BusyBoot& boot, std::ostream* out) { *out << boot.name; }

class BootAfterBoot : public RowsOnBothTargets<BusyBoot> {};

TEST_P(BootAfterBoot, StartsFromWhatAFreshProcessGives) {
  // The first boot of this test's process is the reference of a fresh one.
  const BootReport fresh = Boot(Scenario{});
  ASSERT_EQ(fresh.status, 0u);

  const BootReport busy = Boot(row().scenario);
  const BootReport busy_again = Boot(row().scenario);
  ExpectSameReport(busy, busy_again);
  EXPECT_EQ(busy.image, busy_again.image);

  const BootReport after = Boot(Scenario{});
  ExpectSameReport(fresh, after);
  EXPECT_EQ(fresh.image, after.image);
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(, BootAfterBoot,
                                 ::testing::Values(BusyBoot{"Everything", Everything()},
                                                   BusyBoot{"HaltsInTheMiddle", HaltsInTheMiddle()},
                                                   BusyBoot{"CachesTheSmramList",
                                                            CachesTheSmramList()}),
                                 RowName<BusyBoot>);

}  // namespace
}  // namespace emu::testing
