// Boots that follow one another in one session, as `--boots`, the fuzz targets and the fault
// matrix make them: the session keeps the memory mapped and the module loaded between boots, and
// none of that may carry anything from one boot into the next (a cached HOB list, a registration,
// a pool block, a status, bytes in memory); and sessions that share nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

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
    Platform platform(scenario, emu::testing::TestSession());
    platform.Run();
    const std::vector<PoolAllocation> pool = platform.services().boot_pool();
    ASSERT_EQ(pool.size(), 1u);
    address = pool[0].address;
    reinterpret_cast<uint8_t*>(address)[kNameBufferSize - 1] = 1;
    const BootReport report = platform.TakeReport();
    ASSERT_TRUE(report.name_buffer.has_value());
    EXPECT_FALSE(report.name_buffer->data_zero);
  }

  Platform platform(scenario, emu::testing::TestSession());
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

bool Mapped(uint64_t address) {
  return msync(reinterpret_cast<void*>(address), BOARD_PAGE_SIZE, MS_ASYNC) == 0;
}

// A second session builds, maps and loads on its own while the first keeps what its boot left
// (its memory at the board's addresses, so the second's lies elsewhere); a session that goes
// takes all of it along, and the next maps afresh at the board's addresses and boots as the first
// did.
class SessionAfterSession : public BothTargets {};

TEST_P(SessionAfterSession, SharesNothingWithTheOneBefore) {
  Scenario scenario;
  scenario.target = target();
  auto first = std::make_unique<BootSession>();
  const BootReport reference = BootOnce(scenario, *first);
  ASSERT_EQ(reference.status, 0u);
  ASSERT_TRUE(reference.name_buffer.has_value());
  ASSERT_TRUE(Mapped(BOARD_BOOT_ARENA_ADDRESS));
  if (target() == Scenario::Target::kHost) {
    BootSession second;
    Scenario other = scenario;
    other.tsc_frequency_hob = 1'000'000'000;  // services of other settings
    const BootReport beside = BootOnce(other, second);
    EXPECT_EQ(beside.status, 0u);
    ASSERT_TRUE(beside.name_buffer.has_value());
    EXPECT_NE(beside.name_buffer->address, reference.name_buffer->address)
        << "the second session's memory is its own";
  }
  first.reset();
  EXPECT_FALSE(Mapped(BOARD_BOOT_ARENA_ADDRESS)) << "the session unmapped its memory";
  EXPECT_FALSE(Mapped(BOARD_SMRAM_ADDRESS));
  const std::string module = DefaultModulePath();
  EXPECT_EQ(dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the session closed the module it loaded";

  BootSession next;
  const BootReport again = BootOnce(scenario, next);
  ExpectSameReport(reference, again);
  EXPECT_EQ(reference.image, again.image);
}

INSTANTIATE_ON_BOTH_TARGETS(SessionAfterSession);

}  // namespace
}  // namespace emu::testing
