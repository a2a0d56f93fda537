// The image target's direct access (its lowest port, memory and time-stamp routines sent to the
// machine) against the trapped way, which runs the image's own instructions: the same boot must
// leave the same report, trace and virtual time included, whether it succeeds, fails, halts,
// waits for ever or faults.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

struct AccessRow {
  std::string name;
  Scenario scenario;
};

void PrintTo(const AccessRow& row, std::ostream* out) { *out << row.name; }

Scenario WithPrintLevel(Scenario scenario, uint32_t level) {
  scenario.cmos = PrintLevelCmos(level);
  return scenario;
}

std::vector<AccessRow> Rows() {
  std::vector<AccessRow> rows;
  rows.push_back({"Default", Scenario{}});
  rows.push_back({"FailedAllocationReported",
                  WithPrintLevel(Failing("AllocatePool", kOutOfResources), 0x80000000)});
  Scenario everything = WithPrintLevel(Scenario{}, 0xFFFFFFFF);
  everything.sink_mask = 0xFFFFFFFF;
  everything.end_of_dxe = true;
  rows.push_back({"EverythingPrintedWithSinkAndEndOfDxe", everything});
  Scenario halts = WithPrintLevel(Failing("SmmAllocatePool", kOutOfResources), 0x80000000);
  halts.breakpoint = BreakpointAction::kHalt;
  rows.push_back({"HaltingBreakpoint", halts});
  Scenario calibrates;
  calibrates.tsc_frequency_hob.reset();  // the timer counts PM-timer ticks against the TSC
  rows.push_back({"TimerCalibration", calibrates});
  Scenario stuck = WithPrintLevel(Scenario{}, 0x80000000);
  stuck.com1.kind = UartPreset::Kind::kStuck;
  stuck.faults.push_back({emu::Service::kAllocatePool, kOutOfResources, std::nullopt});
  stuck.watchdog_us = 20'000;  // each trapped poll costs microseconds of real time
  rows.push_back({"StuckConsoleWatchdog", stuck});
  Scenario moved;
  moved.pcie_window = 0xE0000000;  // the marker's read lands where nothing is mapped
  rows.push_back({"FaultOutsideTheWindow", moved});
  return rows;
}

class DirectIo : public ::testing::TestWithParam<AccessRow> {
 protected:
  void SetUp() override { RequireBootable(Scenario::Target::kImage); }
};

TEST_P(DirectIo, LeavesTheReportTrappedAccessLeaves) {
  Scenario scenario = GetParam().scenario;
  scenario.target = Scenario::Target::kImage;
  scenario.machine.record_trace = true;
  const BootReport trapped = BootOnce(scenario, emu::testing::TestSession());
  scenario.image_io = Scenario::ImageIo::kDirect;
  const BootReport direct = BootOnce(scenario, emu::testing::TestSession());
  ExpectSameReport(trapped, direct);
  EXPECT_EQ(trapped.image, direct.image) << "the image and its stack lie where they did";
  EXPECT_EQ(trapped.time_us, direct.time_us);
  EXPECT_EQ(trapped.trace, direct.trace);
  if (trapped.halted == emu::HaltReason::kFault) {
    ASSERT_EQ(trapped.events.back().kind, "fault");
    EXPECT_EQ(trapped.events.back().fields, direct.events.back().fields)
        << "the fault named by its access, not by the code that made it";
  }
}

INSTANTIATE_TEST_SUITE_P(, DirectIo, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace emu::testing
