// Hardware flow control of one build of the serial library, with or without cable detection (the
// SERIAL_TEST_DETECT_CABLE definition): which modem status lines let a byte go, MSR read before
// every byte, either console's permission being enough, and the flush waiting on both in turn.
// Where the lines hold a byte back, a peer raises them after a few MSR reads, so the wait shows
// and still ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Tests/Serial/ConsoleRig.h"
#include "Tests/Serial/SerialCalls.h"
#include "Tests/Serial/UartSteps.h"

#ifndef SERIAL_TEST_DETECT_CABLE
#error "the build says whether the library under test detects the cable"
#endif

namespace serial_test {
namespace {

using emu::Uart16550;
using ::testing::ElementsAreArray;

constexpr bool kDetectCable = SERIAL_TEST_DETECT_CABLE;
// MSR reads after which the peer raises CTS and DSR on both consoles.
constexpr unsigned kPatience = 5;

struct ModemLines {
  bool cts;
  bool dsr;
};

constexpr ModemLines kNoCable{false, false};
constexpr ModemLines kPeerBusy{false, true};  // DSR set, CTS clear: held back in both builds
constexpr ModemLines kPeerReady{true, true};

ConsoleRigSettings WithLines(ModemLines a, ModemLines b) {
  ConsoleRigSettings settings;
  settings.console_a->cts = a.cts;
  settings.console_a->dsr = a.dsr;
  settings.console_b->cts = b.cts;
  settings.console_b->dsr = b.dsr;
  return settings;
}

// The peer at the far end of both cables becomes ready after `reads` MSR reads.
void RaiseLinesAfterMsrReads(ConsoleRig& rig, unsigned reads) {
  rig.OnAccess([&rig, reads, seen = 0u](const emu::Access& access) mutable {
    const std::optional<UartAccess> uart = DecodeUartAccess(access, rig.layout());
    if (!uart || uart->write || uart->reg != UART_MSR || ++seen != reads) return;
    rig.console_a()->SetModemStatus(true, true);
    rig.console_b()->SetModemStatus(true, true);
  });
}

// The consoles whose MSR was read before the first byte went out, in order ("ABAB").
std::string MsrReadsBeforeFirstByte(const std::vector<emu::Access>& accesses,
                                    const RegisterLayout& layout) {
  std::string consoles;
  for (const emu::Access& access : accesses) {
    const std::optional<UartAccess> uart = DecodeUartAccess(access, layout);
    if (!uart) continue;
    if (uart->write && uart->reg == UART_THR) break;
    if (!uart->write && uart->reg == UART_MSR) consoles.push_back(uart->console);
  }
  return consoles;
}

struct LinesCase {
  const char* name;
  ModemLines lines;  // on both consoles
  bool held_without_cable_detection;
  bool held_with_cable_detection;
};

void PrintTo(const LinesCase& row, std::ostream* os) { *os << row.name; }

class ModemStatus : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ModemStatus, DecidesWhetherAByteGoes) {
  const LinesCase& row = GetParam();
  const bool held = kDetectCable ? row.held_with_cable_detection : row.held_without_cable_detection;
  ConsoleRig rig(WithLines(row.lines, row.lines));
  ASSERT_EQ(SerialPortInitialize(), 0u);
  RaiseLinesAfterMsrReads(rig, kPatience);
  const size_t mark = rig.Mark();

  EXPECT_EQ(Write("hi"), 2u);

  // Held back, the loop asks the first console and then the second until the peer is ready
  // (after read kPatience); otherwise the first console's answer lets the byte go at once.
  EXPECT_EQ(MsrReadsBeforeFirstByte(rig.Since(mark), rig.layout()), held ? "ABABAB" : "A");
  rig.Drain();
  EXPECT_EQ(rig.console_a()->text(), "hi");
  EXPECT_EQ(rig.console_b()->text(), "hi");
}

INSTANTIATE_TEST_SUITE_P(Lines, ModemStatus,
                         ::testing::Values(LinesCase{"NoCable", kNoCable, false, true},
                                           LinesCase{"CtsOnly", {true, false}, false, true},
                                           LinesCase{"PeerBusy", kPeerBusy, true, true},
                                           LinesCase{"PeerReady", kPeerReady, false, false}),
                         [](const ::testing::TestParamInfo<LinesCase>& info) {
                           return std::string(info.param.name);
                         });

struct EitherCase {
  const char* name;
  ModemLines a;
  ModemLines b;
  std::vector<std::string> before_each_byte;
};

void PrintTo(const EitherCase& row, std::ostream* os) { *os << row.name; }

class EitherConsole : public ::testing::TestWithParam<EitherCase> {};

TEST_P(EitherConsole, MayLetEachByteGoToBoth) {
  const EitherCase& row = GetParam();
  ConsoleRig rig(WithLines(row.a, row.b));
  ASSERT_EQ(SerialPortInitialize(), 0u);
  const size_t mark = rig.Mark();

  EXPECT_EQ(Write("ab"), 2u);

  std::vector<std::string> expected =
      Concat({MarkerReadStep(0), "A r IIR =0xC1"}, TransmittersEmptySteps());
  for (const uint8_t byte : {'a', 'b'}) {
    expected = Concat(std::move(expected), row.before_each_byte);
    expected.push_back(UartStep('A', true, "THR", byte));
    expected.push_back(UartStep('B', true, "THR", byte));
  }
  EXPECT_THAT(Steps(rig.Since(mark), rig.layout()), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EitherConsole,
    ::testing::Values(EitherCase{"FirstHeldSecondReady",
                                 kPeerBusy,
                                 kPeerReady,
                                 {"A r MSR =0x20", "B r MSR =0x30"}},
                      EitherCase{"FirstReadySecondHeld", kPeerReady, kPeerBusy, {"A r MSR =0x30"}}),
    [](const ::testing::TestParamInfo<EitherCase>& info) { return std::string(info.param.name); });

struct FlushCase {
  const char* name;
  ModemLines a;
  ModemLines b;
  std::vector<std::string> msr_reads;  // once both transmitters are empty
};

void PrintTo(const FlushCase& row, std::ostream* os) { *os << row.name; }

class FlowControlFlush : public ::testing::TestWithParam<FlushCase> {};

// Unlike a byte, the flush needs both consoles' permission: it waits on the first, then on the
// second, however long each takes.
TEST_P(FlowControlFlush, WaitsForTheFirstConsoleThenTheSecond) {
  const FlushCase& row = GetParam();
  ConsoleRig rig(WithLines(row.a, row.b));
  ASSERT_EQ(SerialPortInitialize(), 0u);
  RaiseLinesAfterMsrReads(rig, kPatience);
  const size_t mark = rig.Mark();

  EXPECT_EQ(Flush(), 0u);

  EXPECT_THAT(Steps(rig.Since(mark), rig.layout()),
              ElementsAreArray(
                  Concat(Concat({MarkerReadStep(0)}, TransmittersEmptySteps()), row.msr_reads)));
}

// The peer raises both consoles' lines after the fifth MSR read (kPatience).
INSTANTIATE_TEST_SUITE_P(
    Lines, FlowControlFlush,
    ::testing::Values(FlushCase{"BothHeld",
                                kPeerBusy,
                                kPeerBusy,
                                {"A r MSR =0x20", "A r MSR =0x20", "A r MSR =0x20", "A r MSR =0x20",
                                 "A r MSR =0x20", "A r MSR =0x30", "B r MSR =0x30"}},
                      FlushCase{"SecondHeld",
                                kPeerReady,
                                kPeerBusy,
                                {"A r MSR =0x30", "B r MSR =0x20", "B r MSR =0x20", "B r MSR =0x20",
                                 "B r MSR =0x20", "B r MSR =0x30"}},
                      FlushCase{
                          "BothReady", kPeerReady, kPeerReady, {"A r MSR =0x30", "B r MSR =0x30"}}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace serial_test
