// SerialPortWrite with this build's settings: bursts of the 16-byte FIFO to both consoles, the
// platform marker's strict FIFO mode, the FIFO status test and the flush of a zero count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Tests/Serial/ConsoleRig.h"
#include "Tests/Serial/SerialCalls.h"
#include "Tests/Serial/UartSteps.h"

namespace serial_test {
namespace {

using emu::Uart16550;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs SerialPortWrite against two emulated UARTs and checks three things: its return value, the
// register steps it made and the text each console received. Most tests initialise a rig, mark the
// access log, write, and compare the steps since the mark. A call returns while its last burst may
// still be queued, so tests drain the rig before they read the received text. The parameterised
// suites vary the platform marker, the FIFO status of the first console and which consoles exist.
constexpr std::string_view kFortyBytes = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
// The one marker value that selects strict mode. The whole byte counts, as the cases 0x14 and 0x84
// below show.
constexpr uint8_t kStrictFifoMarker = 4;

// A rig whose consoles SerialPortInitialize has programmed.
std::unique_ptr<ConsoleRig> InitializedRig(ConsoleRigSettings settings = {}) {
  // The rig has to exist before SerialPortInitialize runs, since it supplies the UARTs that the
  // library programs.
  auto rig = std::make_unique<ConsoleRig>(std::move(settings));
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros work only in functions that return
  // void.
  EXPECT_EQ(SerialPortInitialize(), 0u);
  return rig;
}

// Matches by prefix, so "B w THR" counts the bytes sent to the second console whatever their
// values.
size_t CountSteps(const std::vector<std::string>& steps, std::string_view prefix) {
  return static_cast<size_t>(std::count_if(
      steps.begin(), steps.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
}

TEST(SerialPortWrite, NullBufferReturnsZeroWithoutAnyAccess) {
  auto rig = InitializedRig();
  const size_t mark = rig->Mark();
  // The count is nonzero, so it is the null pointer that ends the call and not the flush path.
  EXPECT_EQ(SerialPortWrite(nullptr, 5), 0u);
  EXPECT_THAT(rig->Since(mark), IsEmpty()) << "not even the platform marker is read";
}

TEST(SerialPortWrite, CountZeroWaitsUntilBothTransmittersAreEmptyAndSendsNothing) {
  auto rig = InitializedRig();
  ASSERT_EQ(Write("still on the line"), 17u);
  const size_t mark = rig->Mark();

  EXPECT_EQ(Flush(), 0u);

  const std::vector<emu::Access> accesses = rig->Since(mark);
  EXPECT_THAT(Steps(accesses, rig->layout()),
              ElementsAreArray(Concat({MarkerReadStep(0)}, TransmittersEmptySteps())));
  EXPECT_GT(
      std::count_if(accesses.begin(), accesses.end(),
                    [](const emu::Access& a) { return a.address == kConsoleABase + UART_LSR; }),
      1)
      << "the first console was still sending, so the flush had to wait";
  const uint64_t now = rig->machine().clock().now_ps();
  EXPECT_LE(rig->console_a()->drained_at_ps(), now);
  EXPECT_LE(rig->console_b()->drained_at_ps(), now);
  EXPECT_EQ(rig->console_a()->text(), "still on the line");
}

TEST(SerialPortWrite, FortyBytesGoInBurstsOf16And16And8ToBothConsoles) {
  auto rig = InitializedRig();
  const size_t mark = rig->Mark();

  EXPECT_EQ(Write(kFortyBytes), 40u);

  EXPECT_THAT(
      Steps(rig->Since(mark), rig->layout()),
      ElementsAreArray(Concat({MarkerReadStep(0)}, BurstSteps(kFortyBytes, 16, kIirFifosOn))));
  // The final 8 bytes can still be in the FIFOs when the call returns.
  rig->Drain();
  EXPECT_EQ(rig->console_a()->text(), kFortyBytes);
  EXPECT_EQ(rig->console_b()->text(), kFortyBytes);
  // A burst started before the transmitter was empty would overrun the 16-byte FIFO and show up
  // here.
  EXPECT_THAT(rig->console_a()->lost_bytes(), IsEmpty());
  EXPECT_THAT(rig->console_b()->lost_bytes(), IsEmpty());
}

struct MarkerCase {
  uint8_t marker;
  size_t count;
  bool fifo_reset_first;  // the call's first UART access is FCR 0x07 at the first console
};

void PrintTo(const MarkerCase& row, std::ostream* os) {
  *os << "marker " << Hex(row.marker) << ", " << row.count << " bytes";
}

class StrictFifoMode : public ::testing::TestWithParam<MarkerCase> {};

// Writes twice, because the reset belongs to every call that sends and not just to the first one
// after initialisation.
TEST_P(StrictFifoMode, ResetsTheFirstConsolesFifosAtTheStartOfEveryCallThatSends) {
  const MarkerCase& row = GetParam();
  ConsoleRigSettings settings;
  settings.platform_marker = row.marker;
  auto rig = InitializedRig(settings);
  const std::string bytes(kFortyBytes.substr(0, row.count));

  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE("call " + std::to_string(call + 1));
    // Empties the FIFOs before the next call, whose reset would otherwise discard bytes. Draining
    // before the mark also keeps it out of the compared steps.
    rig->Drain();
    const size_t mark = rig->Mark();
    EXPECT_EQ(Write(bytes), row.count);
    // The marker read comes before any UART access, so it is filtered out to let front() be the
    // first UART step.
    const std::vector<std::string> uart_steps =
        UartStepsOnly(Steps(rig->Since(mark), rig->layout()));
    if (row.fifo_reset_first) {
      ASSERT_FALSE(uart_steps.empty());
      EXPECT_EQ(uart_steps.front(), "A w FCR 0x07");
      // Just one reset per call, even when 40 bytes take three bursts; a reset between bursts
      // could drop queued bytes.
      EXPECT_EQ(CountSteps(uart_steps, "A w FCR"), 1u);
    }
    // The second console is not reset under any marker.
    EXPECT_EQ(CountSteps(uart_steps, "B w FCR"), 0u);
    if (!row.fifo_reset_first) {
      EXPECT_EQ(CountSteps(uart_steps, "A w FCR"), 0u);
    }
  }
}

// 0x03 and 0x05 are the neighbours of 4, while 0x14 and 0x84 share its low four bits. Marker 4
// with count 0 is a flush, which must leave the FIFOs alone.
INSTANTIATE_TEST_SUITE_P(Markers, StrictFifoMode,
                         ::testing::Values(MarkerCase{kStrictFifoMarker, 1, true},
                                           MarkerCase{kStrictFifoMarker, 40, true},
                                           MarkerCase{kStrictFifoMarker, 0, false},
                                           MarkerCase{0x00, 40, false}, MarkerCase{0x03, 40, false},
                                           MarkerCase{0x05, 40, false}, MarkerCase{0x14, 40, false},
                                           MarkerCase{0x84, 40, false},
                                           MarkerCase{0xFF, 40, false}),
                         [](const ::testing::TestParamInfo<MarkerCase>& info) {
                           return "Marker" + Hex(info.param.marker) + "Count" +
                                  std::to_string(info.param.count);
                         });

// Documents behaviour others may rely on: a call returns while its last burst is still queued,
// so in strict mode the next call's FIFO reset discards what the first console had not sent yet.
TEST(SerialPortWrite, StrictModeResetDropsTheFirstConsolesQueuedBytesQuirk) {
  ConsoleRigSettings settings;
  settings.platform_marker = kStrictFifoMarker;
  auto rig = InitializedRig(settings);
  ASSERT_EQ(Write(kFortyBytes), 40u);
  // Sent without draining, so the reset that opens this call meets the tail of the 40 bytes still
  // in the first console's FIFO.
  ASSERT_EQ(Write("!"), 1u);
  rig->Drain();
  EXPECT_FALSE(rig->console_a()->lost_bytes().empty());
  // Each of the 40 + 1 bytes was either sent or discarded. The split is left open, as it depends
  // on how far the line had got.
  EXPECT_EQ(rig->console_a()->text().size() + rig->console_a()->lost_bytes().size(), 41u);
  // The second console gets no reset and so receives the complete text.
  EXPECT_EQ(rig->console_b()->text(), std::string(kFortyBytes) + "!");
}

struct EarlyPartCase {
  uint8_t marker;
  // Expected return value, from which the test also derives the number of status reads and the
  // received text.
  size_t result;
};

void PrintTo(const EarlyPartCase& row, std::ostream* os) { *os << "marker " << Hex(row.marker); }

class EarlyFifoStatus : public ::testing::TestWithParam<EarlyPartCase> {};

// A 16550 before revision A reads IIR bits 7:6 as 0x80 with its FIFOs on.
TEST_P(EarlyFifoStatus, IsEnoughOutsideStrictModeOnly) {
  ConsoleRigSettings settings;
  settings.platform_marker = GetParam().marker;
  settings.console_a->fifo_status_early_part = true;
  auto rig = InitializedRig(settings);
  const size_t mark = rig->Mark();

  EXPECT_EQ(Write(kFortyBytes), GetParam().result);

  const std::vector<std::string> steps = Steps(rig->Since(mark), rig->layout());
  // The status is read once per burst: 40 bytes give three reads, while a refused call stops after
  // the first. 0x81 has bit 7 set and bit 6 clear, which strict mode does not accept.
  EXPECT_EQ(CountSteps(steps, "A r IIR =0x81"), GetParam().result == 0 ? 1u : 3u);
  rig->Drain();
  const std::string expected_text = GetParam().result == 0 ? "" : std::string(kFortyBytes);
  EXPECT_EQ(rig->console_a()->text(), expected_text);
  // The second console has a normal FIFO status but still gets nothing in strict mode, since the
  // first console's status decides for both.
  EXPECT_EQ(rig->console_b()->text(), expected_text);
}

INSTANTIATE_TEST_SUITE_P(Markers, EarlyFifoStatus,
                         ::testing::Values(EarlyPartCase{0, 40},
                                           EarlyPartCase{kStrictFifoMarker, 0}),
                         [](const ::testing::TestParamInfo<EarlyPartCase>& info) {
                           return info.param.result == 0 ? std::string("Strict")
                                                         : std::string("NotStrict");
                         });

TEST(SerialPortWrite, FifosOffAtTheRegisterBaseSendNothing) {
  // Earlier firmware left both consoles at the selected rate and format but without FIFOs, so
  // initialisation keeps them that way.
  ConsoleRigSettings settings;
  settings.console_a =
      emu::Uart16550Settings::LeftByFirmware(kConsoleABase, 1, UART_LCR_8N1, false);
  settings.console_b =
      emu::Uart16550Settings::LeftByFirmware(kConsoleBBase, 1, UART_LCR_8N1, false);
  auto rig = InitializedRig(settings);
  ASSERT_FALSE(rig->console_a()->fifo_enabled());
  const size_t mark = rig->Mark();

  EXPECT_EQ(Write(kFortyBytes), 0u);

  EXPECT_THAT(Steps(rig->Since(mark), rig->layout()),
              ElementsAreArray(std::vector<std::string>{MarkerReadStep(0), "A r IIR =0x01"}));
}

TEST(SerialPortWrite, FifoStatusLostDuringTheCallEndsItWithZero) {
  auto rig = InitializedRig();
  // Another agent turns the first console's FIFOs off once the first burst is out.
  size_t bytes_to_b = 0;
  rig->OnAccess([&](const emu::Access& access) {
    if (access.write && access.address == kConsoleBBase + UART_THR && ++bytes_to_b == 16) {
      rig->console_a()->Write(kConsoleABase + UART_FCR, 8, 0x00);
    }
  });
  const size_t mark = rig->Mark();

  EXPECT_EQ(Write(kFortyBytes), 0u) << "also when earlier bursts were sent";

  const std::vector<std::string> steps = Steps(rig->Since(mark), rig->layout());
  EXPECT_EQ(CountSteps(steps, "B w THR"), 16u);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "A r IIR =0x01");
}

struct AbsentCase {
  const char* name;
  bool console_a;
  bool console_b;
  uint8_t marker;
};

void PrintTo(const AbsentCase& row, std::ostream* os) { *os << row.name; }

class AbsentConsole : public ::testing::TestWithParam<AbsentCase> {};

// Nothing decodes there, so every register reads all ones: the LSR waits and the FIFO status test
// are met, and the bytes go to the console that is there.
TEST_P(AbsentConsole, SatisfiesEveryWait) {
  const AbsentCase& row = GetParam();
  ConsoleRigSettings settings;
  settings.platform_marker = row.marker;
  // An empty setting leaves the console out of the rig, and its accessor then returns null.
  if (!row.console_a) settings.console_a.reset();
  if (!row.console_b) settings.console_b.reset();
  auto rig = InitializedRig(settings);

  ASSERT_EQ(Write("before"), 6u);
  // The full count is returned even with both consoles absent, so the result says nothing about
  // whether a receiver exists.
  EXPECT_EQ(Write(kFortyBytes), 40u);
  EXPECT_EQ(Flush(), 0u);

  rig->Drain();
  const std::string expected = "before" + std::string(kFortyBytes);
  if (rig->console_a() != nullptr) {
    EXPECT_EQ(rig->console_a()->text(), expected);
  }
  if (rig->console_b() != nullptr) {
    EXPECT_EQ(rig->console_b()->text(), expected);
  }
}

// In the strict case the reset goes to the absent first console, so "before" survives on the
// second although nothing is drained between the writes.
INSTANTIATE_TEST_SUITE_P(
    Consoles, AbsentConsole,
    ::testing::Values(AbsentCase{"FirstAbsent", false, true, 0},
                      AbsentCase{"SecondAbsent", true, false, 0},
                      AbsentCase{"BothAbsent", false, false, 0},
                      AbsentCase{"FirstAbsentStrict", false, true, kStrictFifoMarker}),
    [](const ::testing::TestParamInfo<AbsentCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace serial_test
