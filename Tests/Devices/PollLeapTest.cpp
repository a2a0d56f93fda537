// The machine's leaping over waits whose read nothing but a write could change: which waits it
// takes for endless, and that a leaped wait ends where the read-by-read walk ends it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"

namespace emu {
namespace {

constexpr uint64_t kUs = VirtualClock::kPicosecondsPerMicrosecond;
constexpr uint64_t kUartBase = 0x3F8;
constexpr uint64_t kNowhere = 0x3E0;  // no device decodes it

// What the code does on each round of its wait, besides the read.
enum class Round { kReadOnly, kReadsTheTimeStamp, kWritesScratch };

struct WaitRow {
  const char* name;
  uint64_t port;
  Round round;
  std::optional<unsigned> rounds;  // a wait that gives up after so many reads
  bool leaped;
};

struct WaitEnd {
  uint64_t reads = 0;
  uint64_t time_ps = 0;
  std::optional<Access> watchdog;
};

class PollLeap : public ::testing::TestWithParam<WaitRow> {
 protected:
  // Runs the row's wait, for a bit that never shows, on a machine with a UART at kUartBase.
  static WaitEnd Wait(bool leap) {
    const WaitRow& row = GetParam();
    MachineSettings settings;
    settings.leap_polls = leap;
    settings.record_trace = false;
    settings.watchdog_ps = 20000 * kUs;
    Machine machine(settings);
    Uart16550 uart(machine.clock(), Uart16550::Settings::AtReset(kUartBase));
    machine.io().Map(kUartBase, uart.window_size(), uart);
    WaitEnd end;
    machine.SetWatchdogHandler([&](const Access& access) { end.watchdog = access; });
    // The UART's IER and an absent port's all ones never show bit 7 clear and bit 6 set together.
    while (!end.watchdog && (!row.rounds || end.reads < *row.rounds)) {
      const uint64_t value = machine.IoRead(row.port, 8);
      ++end.reads;
      if ((value & 0xC0) == 0x40) break;
      if (row.round == Round::kReadsTheTimeStamp) machine.ReadTsc();
      if (row.round == Round::kWritesScratch) machine.IoWrite(kUartBase + UART_SCR, 8, 0);
    }
    end.time_ps = machine.clock().now_ps();
    return end;
  }
};

TEST_P(PollLeap, EndsWhereTheWalkEnds) {
  const WaitEnd walked = Wait(false);
  const WaitEnd leaped = Wait(true);

  EXPECT_EQ(leaped.time_ps, walked.time_ps);
  ASSERT_EQ(leaped.watchdog.has_value(), walked.watchdog.has_value());
  if (walked.watchdog) {
    EXPECT_EQ(leaped.watchdog->address, walked.watchdog->address);
    EXPECT_EQ(leaped.watchdog->value, walked.watchdog->value);
  }
  if (GetParam().leaped) {
    EXPECT_GT(walked.reads, 15000u);
    EXPECT_LE(leaped.reads, 4096u) << "leaped over once the read repeated long enough";
  } else {
    EXPECT_EQ(leaped.reads, walked.reads) << "walked read by read";
  }
}

INSTANTIATE_TEST_SUITE_P(
    , PollLeap,
    ::testing::Values(
        WaitRow{"PortNothingDecodes", kNowhere, Round::kReadOnly, std::nullopt, true},
        WaitRow{"UartInterruptEnable", kUartBase + UART_IER, Round::kReadOnly, std::nullopt, true},
        // A wait that reads the time stamp may time out on it.
        WaitRow{"ReadingTheTimeStamp", kNowhere, Round::kReadsTheTimeStamp, std::nullopt, false},
        // A write may change what the read answers.
        WaitRow{"WritingBetweenReads", kUartBase + UART_IER, Round::kWritesScratch, std::nullopt,
                false},
        // A loop that gives up after a few reads is no endless wait.
        WaitRow{"GivingUpAfterFortyReads", kNowhere, Round::kReadOnly, 40u, false}),
    [](const ::testing::TestParamInfo<WaitRow>& info) { return std::string(info.param.name); });

// Time that passes between two reads (a stall, a service call) breaks the run of repeats, and an
// odd access, which the UART records each time, is never leaped over.
TEST(PollLeapRun, BreaksOnTimeBetweenReadsAndOnOddAccesses) {
  MachineSettings settings;
  settings.leap_polls = true;
  settings.record_trace = false;
  Machine machine(settings);
  Uart16550 uart(machine.clock(), Uart16550::Settings::AtReset(kUartBase));
  machine.io().Map(kUartBase, uart.window_size(), uart);

  for (int i = 0; i < 200; ++i) {
    machine.IoRead(kNowhere, 8);
    machine.clock().Advance(kUs);
  }
  EXPECT_EQ(machine.clock().now_ps(), 400 * kUs);

  for (int i = 0; i < 200; ++i) machine.IoRead(kUartBase + UART_LSR, 16);
  EXPECT_EQ(machine.clock().now_ps(), 600 * kUs);
  EXPECT_EQ(uart.odd_accesses().size(), 200u);
}

}  // namespace
}  // namespace emu
