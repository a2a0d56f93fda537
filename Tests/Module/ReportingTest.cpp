// Reporting in a boot: what a failed step puts on both UARTs, the progress code and the
// breakpoint that follow the report, the print level read from CMOS at the first message, and the
// SMM debug sink, installed before the boot or during it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kOutOfResourcesName[] = "Out of Resources";

Scenario FailingAtLevel(const std::string& service, uint32_t print_level) {
  Scenario scenario = Failing(service, kOutOfResources);
  scenario.cmos = PrintLevelCmos(print_level);
  return scenario;
}

size_t CountEvents(const BootReport& report, const std::string& kind) {
  return static_cast<size_t>(std::count_if(report.events.begin(), report.events.end(),
                                           [&](const Event& event) { return event.kind == kind; }));
}

std::vector<const Event*> EventsOf(const BootReport& report, const std::string& kind) {
  std::vector<const Event*> events;
  for (const Event& event : report.events) {
    if (event.kind == kind) events.push_back(&event);
  }
  return events;
}

// Trace positions of every write of the assertion progress code.
std::vector<size_t> PostCodeWrites(const BootReport& report) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < report.trace.size(); ++i) {
    const Access& access = report.trace[i];
    if (access.write && IsIo(access, kPostCodePort) && access.value == kAssertPostCode) {
      positions.push_back(i);
    }
  }
  return positions;
}

size_t LastIndexOf(const BootReport& report, uint64_t port) {
  size_t last = 0;
  for (size_t i = 0; i < report.trace.size(); ++i) {
    if (IsIo(report.trace[i], port)) last = i;
  }
  return last;
}

struct FailureRow {
  const char* service;
  unsigned check;  // which ASSERT_EFI_ERROR of the driver entry reports it
  const char* message;
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.service; }

class ReportingAtFailure : public RowsOnBothTargets<FailureRow> {};

// The status line, the report line and the failure message, in this order on both UARTs; the
// progress code between the report and the message; one breakpoint; the status unchanged.
TEST_P(ReportingAtFailure, StatusLineReportProgressCodeThenMessage) {
  const BootReport report = Boot(FailingAtLevel(row().service, kDebugError));

  EXPECT_EQ(report.status, kOutOfResources);
  const std::string status_line = StatusLine(kOutOfResourcesName);
  const std::string report_line = NameBufferReport(row().check);
  const std::string expected = status_line + report_line + row().message;
  ASSERT_TRUE(report.com1 && report.com2);
  EXPECT_EQ(report.com1->text, expected);
  EXPECT_EQ(report.com2->text, expected);

  EXPECT_THAT(report.post_codes, ElementsAre(kAssertPostCode));
  const std::vector<size_t> post_code = PostCodeWrites(report);
  ASSERT_EQ(post_code.size(), 1u);
  const std::vector<const Event*> breakpoints = EventsOf(report, "breakpoint");
  ASSERT_EQ(breakpoints.size(), 1u);
  const size_t report_end = status_line.size() + report_line.size();
  for (const uint16_t base : {kCom1, kCom2}) {
    SCOPED_TRACE(base);
    const std::vector<ThrWrite> writes = ThrWrites(report.trace, base);
    ASSERT_EQ(BytesOf(writes), expected);
    EXPECT_LT(writes[report_end - 1].index, post_code[0]) << "the report line's last byte first";
    EXPECT_GT(writes[report_end].index, post_code[0]) << "the failure message after the code";
    EXPECT_LT(breakpoints[0]->time_ps, report.trace[writes[report_end].index].time_ps);
  }
  EXPECT_GE(breakpoints[0]->time_ps, report.trace[post_code[0]].time_ps);

  // Two messages, one read of the print level.
  EXPECT_TRUE(IsOnePrintLevelRead(PrintLevelCmosAccesses(report.trace)));
}

std::string FailureRowName(const FailureRow& row) { return row.service; }

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    EveryFailureRow, ReportingAtFailure,
    ::testing::Values(FailureRow{"AllocatePool", 0, kAllocationMessage},
                      FailureRow{"InstallMultipleProtocolInterfaces", 1, kBootInstallMessage},
                      FailureRow{"SmmInstallProtocolInterface", 2, kSmmInstallMessage}),
    FailureRowName);

class ReportingWithoutErrorLevel : public RowsOnBothTargets<uint32_t> {};

// A print level without DEBUG_ERROR keeps both messages off the UARTs, not the report; it is read
// from CMOS once, when the first message is made, not during start-up.
TEST_P(ReportingWithoutErrorLevel, OnlyTheReportLineReachesTheUarts) {
  const BootReport report = Boot(FailingAtLevel("AllocatePool", row()));

  EXPECT_EQ(report.status, kOutOfResources);
  ASSERT_TRUE(report.com1 && report.com2);
  EXPECT_EQ(report.com1->text, NameBufferReport(0));
  EXPECT_EQ(report.com2->text, NameBufferReport(0));
  EXPECT_THAT(report.post_codes, ElementsAre(kAssertPostCode));
  EXPECT_EQ(CountEvents(report, "breakpoint"), 1u);

  const std::vector<CmosAccess> cmos = PrintLevelCmosAccesses(report.trace);
  ASSERT_TRUE(IsOnePrintLevelRead(cmos)) << cmos.size() << " accesses";
  // The timer calibration is the last constructor's work; the report follows the first message.
  EXPECT_GT(cmos.front().index, LastIndexOf(report, 0x508));
  EXPECT_LT(cmos.back().index, ThrWrites(report.trace, kCom1).front().index);
}

std::string PrintLevelName(uint32_t level) { return level == 0 ? "Zero" : "InfoOnly"; }

INSTANTIATE_ROWS_ON_BOTH_TARGETS(PrintLevels, ReportingWithoutErrorLevel,
                                 ::testing::Values(0u, kDebugInfo), PrintLevelName);

class Reporting : public BothTargets {};

TEST_P(Reporting, ABootWithoutMessagesNeverReadsThePrintLevel) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);
  EXPECT_THAT(PrintLevelCmosAccesses(report.trace), IsEmpty());
  ASSERT_TRUE(report.com1.has_value());
  EXPECT_EQ(report.com1->text, "");
}

struct SinkRow {
  const char* name;
  std::optional<uint32_t> sink_mask;
  uint32_t print_level;
  bool sink_takes_messages;
  bool uarts_take_messages;
  size_t sink_lookups;  // the mask is asked on every message, the write looks it up again
};

void PrintTo(const SinkRow& row, std::ostream* os) { *os << row.name; }

class ReportingSink : public RowsOnBothTargets<SinkRow> {};

TEST_P(ReportingSink, TakesTheMessagesItsMaskContainsWhateverThePrintLevel) {
  Scenario scenario = FailingAtLevel("AllocatePool", row().print_level);
  scenario.sink_mask = row().sink_mask;
  const BootReport report = Boot(scenario);

  ASSERT_EQ(report.status, kOutOfResources);
  const std::string status_line = StatusLine(kOutOfResourcesName);
  ASSERT_EQ(report.sink.has_value(), row().sink_mask.has_value());
  if (report.sink) {
    std::vector<std::string> texts;
    for (const SinkMessage& message : *report.sink) {
      texts.push_back(message.text);
      EXPECT_EQ(message.length, message.text.size()) << message.text;
    }
    if (row().sink_takes_messages) {
      EXPECT_THAT(texts, ElementsAre(status_line, kAllocationMessage)) << "never the report";
    } else {
      EXPECT_THAT(texts, IsEmpty());
    }
  }

  const std::string report_line = NameBufferReport(0);
  ASSERT_TRUE(report.com1 && report.com2);
  const std::string serial =
      row().uarts_take_messages ? status_line + report_line + kAllocationMessage : report_line;
  EXPECT_EQ(report.com1->text, serial);
  EXPECT_EQ(report.com2->text, serial);

  size_t lookups = 0;
  for (const ServiceCallRecord& call : report.service_calls) {
    if (call.service != "SmmLocateProtocol") continue;
    ++lookups;
    if (!row().sink_mask) {
      EXPECT_EQ(call.status, kNotFound);
    }
  }
  EXPECT_EQ(lookups, row().sink_lookups);
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    SinkMasks, ReportingSink,
    ::testing::Values(SinkRow{"ErrorMaskErrorLevel", kDebugError, kDebugError, true, true, 4},
                      SinkRow{"ErrorMaskLevelZero", kDebugError, 0, true, false, 4},
                      SinkRow{"EveryLevelInfoLevel", 0xFFFFFFFF, kDebugInfo, true, false, 4},
                      SinkRow{"InfoMask", kDebugInfo, kDebugError, false, true, 2},
                      SinkRow{"MaskZero", 0, kDebugError, false, true, 2},
                      SinkRow{"NoSink", std::nullopt, kDebugError, false, true, 2}),
    RowName);

// When both take a message, the sink has it before its first byte goes to either UART.
TEST_P(Reporting, TheSinkIsServedBeforeTheUarts) {
  Scenario scenario = FailingAtLevel("AllocatePool", kDebugError);
  scenario.sink_mask = kDebugError;
  const BootReport report = Boot(scenario);

  const std::string status_line = StatusLine(kOutOfResourcesName);
  const std::string report_line = NameBufferReport(0);
  const std::vector<const Event*> sink_writes = EventsOf(report, "sink_write");
  ASSERT_EQ(sink_writes.size(), 2u);
  for (const uint16_t base : {kCom1, kCom2}) {
    SCOPED_TRACE(base);
    const std::vector<ThrWrite> writes = ThrWrites(report.trace, base);
    ASSERT_EQ(BytesOf(writes), status_line + report_line + kAllocationMessage);
    const size_t message_start = status_line.size() + report_line.size();
    EXPECT_LT(sink_writes[0]->time_ps, report.trace[writes.front().index].time_ps);
    EXPECT_GT(sink_writes[1]->time_ps, report.trace[writes[message_start - 1].index].time_ps);
    EXPECT_LT(sink_writes[1]->time_ps, report.trace[writes[message_start].index].time_ps);
  }
}

struct LateSinkRow {
  const char* name;
  const char* service;  // the sink is installed right after this call returns
  unsigned nth;
  bool takes_status_line;
};

void PrintTo(const LateSinkRow& row, std::ostream* os) { *os << row.name; }

class ReportingLateSink : public RowsOnBothTargets<LateSinkRow> {};

// The sink is looked up anew for every message: one that appears during the boot takes the
// messages from the next one on, also after a message that found no sink.
TEST_P(ReportingLateSink, IsUsedFromTheNextMessageOn) {
  Scenario scenario = FailingAtLevel("AllocatePool", 0);
  scenario.sink_after_call =
      SinkAfterCall{ServiceNamed(row().service).value(), row().nth, kDebugError};
  const BootReport report = Boot(scenario);

  ASSERT_EQ(report.status, kOutOfResources);
  ASSERT_TRUE(report.sink.has_value());
  std::vector<std::string> texts;
  for (const SinkMessage& message : *report.sink) texts.push_back(message.text);
  if (row().takes_status_line) {
    EXPECT_THAT(texts, ElementsAre(StatusLine(kOutOfResourcesName), kAllocationMessage));
  } else {
    EXPECT_THAT(texts, ElementsAre(kAllocationMessage));
  }
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    InstalledDuringTheBoot, ReportingLateSink,
    ::testing::Values(LateSinkRow{"BeforeTheFirstMessage", "AllocatePool", 1, true},
                      LateSinkRow{"AfterTheFirstMessagesLookup", "SmmLocateProtocol", 1, false}),
    RowName);

TEST_P(Reporting, AHaltingBreakpointStopsTheBootWithTheReportOnBothUarts) {
  Scenario scenario = FailingAtLevel("AllocatePool", kDebugError);
  scenario.breakpoint = BreakpointAction::kHalt;
  const BootReport report = Boot(scenario);

  EXPECT_FALSE(report.status.has_value());
  EXPECT_EQ(report.halted, emu::HaltReason::kBreakpoint);
  const std::string expected = StatusLine(kOutOfResourcesName) + NameBufferReport(0);
  ASSERT_TRUE(report.com1 && report.com2);
  EXPECT_EQ(report.com1->text, expected);
  EXPECT_EQ(report.com2->text, expected);
  EXPECT_THAT(report.post_codes, ElementsAre(kAssertPostCode));
  EXPECT_EQ(CountEvents(report, "breakpoint"), 1u);
}

INSTANTIATE_ON_BOTH_TARGETS(Reporting);

}  // namespace
}  // namespace emu::testing
