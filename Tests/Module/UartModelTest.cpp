// The console on parts other than a 16550 with FIFOs, and on a transmitter that never empties,
// booted on both targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/BootHelpers.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

constexpr uint16_t kCom1LineStatus = 0x3FD;

Scenario FailedAllocationReported() {
  Scenario scenario = Failing("AllocatePool", kOutOfResources);
  scenario.cmos = {{0x7D, 0x80}};  // print level DEBUG_ERROR
  return scenario;
}

struct PartRow {
  const char* name;
  UartPreset::Model model;
  uint8_t marker;  // 4: strict FIFO mode
  bool sends;      // both consoles carry the report
};

class ConsolePart : public RowsOnBothTargets<PartRow> {};

// The console reads its FIFO status before each write: a part without FIFOs sends nothing, an
// early FIFO part sends outside strict FIFO mode only.
TEST_P(ConsolePart, DecidesWhetherTheConsoleSends) {
  Scenario scenario = FailedAllocationReported();
  scenario.com1.model = row().model;
  scenario.platform_marker = row().marker;
  const BootReport report = Boot(scenario);

  EXPECT_EQ(report.status, kOutOfResources);
  ASSERT_TRUE(report.com1 && report.com2);
  if (row().sends) {
    EXPECT_NE(report.com1->text.find(kAllocationMessage), std::string::npos) << report.com1->text;
    EXPECT_EQ(report.com2->text, report.com1->text);
  } else {
    EXPECT_EQ(report.com1->text, "");
    EXPECT_EQ(report.com2->text, "");
  }
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    , ConsolePart,
    ::testing::Values(PartRow{"WithFifos", UartPreset::Model::k16550, 0, true},
                      PartRow{"WithoutFifos", UartPreset::Model::k16450, 0, false},
                      PartRow{"EarlyFifoPart", UartPreset::Model::k16550Early, 0, true},
                      PartRow{"EarlyFifoPartStrict", UartPreset::Model::k16550Early, 4, false}),
    RowName<PartRow>);

class StuckConsole : public BothTargets {};

// The console waits for its transmitter without a time-out; the platform's watchdog ends the boot
// and names the register it kept reading.
TEST_P(StuckConsole, EndsAtTheWatchdogNamingTheLineStatusRegister) {
  Scenario scenario;
  scenario.com1.kind = UartPreset::Kind::kStuck;
  scenario.watchdog_us = 5000;
  const BootReport report = Boot(scenario);

  const Event* watchdog = HaltingEvent(report, "watchdog");
  ASSERT_NE(watchdog, nullptr);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"space", "io"}, {"address", std::to_string(kCom1LineStatus)}, {"value", "0"}};
  EXPECT_EQ(watchdog->fields, expected);
  EXPECT_GE(report.time_us, 5000.0);
}

INSTANTIATE_ON_BOTH_TARGETS(StuckConsole);

struct StuckLeapRow {
  const char* name;
  bool com2;  // else COM1 is the stuck one
  bool fail;  // the module has a failure to report first
  uint64_t watchdog_us;
};

class StuckConsoleLeaped : public RowsOnBothTargets<StuckLeapRow> {};

size_t ReadsAt(const BootReport& report, uint64_t port) {
  return static_cast<size_t>(
      std::count_if(report.trace.begin(), report.trace.end(),
                    [&](const Access& access) { return !access.write && access.address == port; }));
}

// A transmitter that never empties answers its line status the same for ever: leaping over polls
// goes from the first read of it straight to the read at which the watchdog ends the wait, at the
// time polling read by read would have reached, so that the report is the same.
TEST_P(StuckConsoleLeaped, GoesStraightToTheWatchdogAsPollingWould) {
  Scenario scenario = row().fail ? FailedAllocationReported() : Scenario{};
  (row().com2 ? scenario.com2 : scenario.com1).kind = UartPreset::Kind::kStuck;
  scenario.watchdog_us = row().watchdog_us;
  const BootReport polled = Boot(scenario);
  scenario.machine.leap_polls = true;
  const BootReport leaped = Boot(scenario);

  ASSERT_EQ(polled.halted, HaltReason::kWatchdog);
  EXPECT_EQ(leaped.halted, polled.halted);
  EXPECT_EQ(leaped.halt_detail, polled.halt_detail);
  EXPECT_EQ(leaped.time_us, polled.time_us);
  EXPECT_EQ(leaped.com1, polled.com1);
  EXPECT_EQ(leaped.com2, polled.com2);
  EXPECT_EQ(leaped.events, polled.events);
  const uint64_t port = (row().com2 ? 0x2F8 : 0x3F8) + UART_LSR;
  EXPECT_GT(ReadsAt(polled, port), 1000u) << "polling reads the line status until the watchdog";
  EXPECT_LE(ReadsAt(leaped, port), 2u) << "a stuck line status is read once and leaped over";
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(, StuckConsoleLeaped,
                                 ::testing::Values(StuckLeapRow{"Com1", false, false, 5000},
                                                   StuckLeapRow{"Com2", true, false, 5000},
                                                   StuckLeapRow{"Com1Reporting", false, true,
                                                                20000},
                                                   StuckLeapRow{"Com2Reporting", true, true, 3000}),
                                 RowName<StuckLeapRow>);

struct LeapRow {
  const char* name;
  uint8_t baud_select;
  bool fail;
};

class LeapingPolls : public RowsOnBothTargets<LeapRow> {};

// Leaping over the line-status polls changes how long the waits take in accesses, and nothing the
// module does: the same status, texts, protocols, pool, progress codes and events.
TEST_P(LeapingPolls, LeaveTheOutcomeAsItIs) {
  Scenario scenario = row().fail ? FailedAllocationReported() : Scenario{};
  scenario.cmos[0x6F] = row().baud_select;
  const BootReport polled = Boot(scenario);
  scenario.machine.leap_polls = true;
  const BootReport leaped = Boot(scenario);

  EXPECT_EQ(leaped.status, polled.status);
  EXPECT_EQ(leaped.halted, polled.halted);
  EXPECT_EQ(leaped.com1, polled.com1);
  EXPECT_EQ(leaped.com2, polled.com2);
  EXPECT_EQ(leaped.boot_protocols, polled.boot_protocols);
  EXPECT_EQ(leaped.smm_protocols, polled.smm_protocols);
  EXPECT_EQ(leaped.boot_pool, polled.boot_pool);
  EXPECT_EQ(leaped.smm_pool, polled.smm_pool);
  EXPECT_EQ(leaped.post_codes, polled.post_codes);
  ASSERT_EQ(leaped.events.size(), polled.events.size());
  for (size_t i = 0; i < leaped.events.size(); ++i) {
    EXPECT_EQ(leaped.events[i].kind, polled.events[i].kind);
  }
  if (row().fail) {
    EXPECT_LT(leaped.trace.size() * 10, polled.trace.size())
        << "a report's waits cost a few reads each";
  }
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(, LeapingPolls,
                                 ::testing::Values(LeapRow{"DefaultBoot", 0, false},
                                                   LeapRow{"ReportAt115200", 0, true},
                                                   LeapRow{"ReportAt9600", 6, true}),
                                 RowName<LeapRow>);

enum class LineStatusAt { kAbsentCom1, kAbsentCom2, kCom2Register, kStuckCom1 };

struct UnchangingRow {
  const char* name;
  LineStatusAt line_status;
  uint8_t com2_base_low;  // kCom2Register: COM2 decoded at 0x300 + this, over COM1's LSR
  bool watchdog;          // the wait never ends
};

class UnchangingPoll : public RowsOnBothTargets<UnchangingRow> {};

// A console's line status that nothing but a write could change (no UART decodes there, or the
// Super I/O puts another register of the other logical device at its port) is leaped over once
// the wait has read it a few dozen times, and the boot ends as the read-by-read walk ends it:
// the same report but for the trace, watchdog time and all. Where the wait ends at once (all ones
// show both THRE and TEMT), no read of the absent port is taken for a wait that never ends. The
// boot prints nothing: the waits for a byte to go out are leaped to the byte's exact end, which
// the walk reaches at the next whole access only.
TEST_P(UnchangingPoll, EndsAsTheWalkReadByReadEndsIt) {
  Scenario scenario;
  scenario.watchdog_us = 20000;
  switch (row().line_status) {
    case LineStatusAt::kAbsentCom1:
      scenario.com1.kind = UartPreset::Kind::kAbsent;
      break;
    case LineStatusAt::kAbsentCom2:
      scenario.com2.kind = UartPreset::Kind::kAbsent;
      break;
    case LineStatusAt::kCom2Register:
      // Logical device 2 (COM2) active, so that the console's set-up leaves the Super I/O as it
      // is, and logical device 3 (COM1) not decoded.
      scenario.superio = {{2, 0x30, 1}, {2, 0x60, 0x03}, {2, 0x61, row().com2_base_low}};
      break;
    case LineStatusAt::kStuckCom1:
      scenario.com1.kind = UartPreset::Kind::kStuck;
      break;
  }
  const BootReport polled = Boot(scenario);
  scenario.machine.leap_polls = true;
  const BootReport leaped = Boot(scenario);

  for (const ReportDifference& difference : TargetDifferences(polled, leaped)) {
    if (difference.field != "trace") ADD_FAILURE() << difference.field << ": " << difference.detail;
  }
  EXPECT_EQ(leaped.time_us, polled.time_us);
  EXPECT_EQ(leaped.events, polled.events);
  if (!row().watchdog) {
    EXPECT_EQ(polled.halted, std::nullopt);
    EXPECT_EQ(polled.status, kSuccess);
    return;
  }
  ASSERT_EQ(polled.halted, HaltReason::kWatchdog);
  const Event* watchdog = HaltingEvent(leaped, "watchdog");
  ASSERT_NE(watchdog, nullptr);
  ASSERT_EQ(watchdog->fields.size(), 3u);
  EXPECT_EQ(watchdog->fields[1].second, std::to_string(kCom1LineStatus));
  EXPECT_GT(ReadsAt(polled, kCom1LineStatus), 10000u);
  EXPECT_LE(ReadsAt(leaped, kCom1LineStatus), 5000u)
      << "the wait is leaped over after a few thousand reads";
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    , UnchangingPoll,
    ::testing::Values(UnchangingRow{"AbsentCom1", LineStatusAt::kAbsentCom1, 0, false},
                      UnchangingRow{"AbsentCom2", LineStatusAt::kAbsentCom2, 0, false},
                      // 0x3FD is COM2's IER, then its LCR.
                      UnchangingRow{"Com2InterruptEnable", LineStatusAt::kCom2Register, 0xFC, true},
                      UnchangingRow{"Com2LineControl", LineStatusAt::kCom2Register, 0xFA, true},
                      UnchangingRow{"StuckCom1", LineStatusAt::kStuckCom1, 0, true}),
    RowName<UnchangingRow>);

}  // namespace
}  // namespace emu::testing
