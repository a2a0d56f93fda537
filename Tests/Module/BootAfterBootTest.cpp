// Boots that follow one another in one process, as `--boots`, the fuzz targets and the fault
// matrix make them: the platform keeps its memory mapped, the module loaded and the fault handlers
// installed between boots, and none of that may carry anything from one boot into the next (a
// cached HOB list, a registration, a pool block, a status, bytes in memory).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// The last report's check of the name buffer is the pass that gives its bytes back to the pool
// filled: a byte written there after the module returned still shows in it, and the next boot's
// module is handed the pool's fill, as in a fresh process, not the zeros the last one left.
class NameBufferAfterBoot : public BothTargets {};

TEST_P(NameBufferAfterBoot, IsCheckedThenHandedOutFilledAgain) {
  Scenario scenario;
  scenario.target = target();
  uint64_t address = 0;
  {
    Platform platform(scenario);
    platform.Run();
    const std::vector<PoolAllocation> pool = platform.services().boot_pool();
    ASSERT_EQ(pool.size(), 1u);
    address = pool[0].address;
    reinterpret_cast<uint8_t*>(address)[kNameBufferSize - 1] = 1;
    const BootReport report = platform.TakeReport();
    ASSERT_TRUE(report.name_buffer.has_value());
    EXPECT_FALSE(report.name_buffer->data_zero);
  }

  Platform platform(scenario);
  std::vector<uint8_t> handed_out;
  platform.services().SetCallObserver([&](const Services::Call& call) {
    if (call.service != "AllocatePool") return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(address);
    handed_out.assign(bytes, bytes + kNameBufferSize);
  });
  platform.Run();
  ASSERT_EQ(handed_out.size(), kNameBufferSize) << "the name buffer was allocated elsewhere";
  const uint8_t fill = ServicesSettings{}.pool_fill;
  EXPECT_EQ(std::count(handed_out.begin(), handed_out.end(), fill), kNameBufferSize);
  const BootReport report = platform.TakeReport();
  ASSERT_TRUE(report.name_buffer.has_value());
  EXPECT_EQ(report.name_buffer->address, address);
  EXPECT_TRUE(report.name_buffer->data_zero);
}

INSTANTIATE_ON_BOTH_TARGETS(NameBufferAfterBoot);

}  // namespace
}  // namespace emu::testing
