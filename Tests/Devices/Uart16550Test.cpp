// The 16550 model against the 16550 data sheet: reset state, register decoding, FIFO control
// and the transmitter's timing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Devices/Uart16550.h"

namespace emu {
namespace {

// Drives the Uart16550 model by register reads and writes under a virtual clock, and compares what
// it answers and records with what a 16550 does. Time stands still unless a test advances clock_,
// so a string passed to Send arrives in one instant: on an idle transmitter its first byte starts
// shifting and the rest queue. A test that wants bytes sent presets or programs the divisor, line
// format and FIFOs, then writes the bytes, then moves the clock. Results come back by two paths,
// the status registers and the model's own records of sent bytes, lost bytes and odd accesses.
constexpr uint64_t kBase =
    BOARD_COM1_BASE;  // where a UART decodes unless its settings say otherwise
// Time is held in whole picoseconds, so this factor of 1 changes no value and just marks the unit
// of a literal.
constexpr uint64_t kPs = 1;
constexpr uint64_t kUs = VirtualClock::kPicosecondsPerMicrosecond;
// 1e6 / 115200 is about 8.68 microseconds, so a ten-bit character takes about 86.8 at divisor 1,
// and a larger divisor multiplies that.
constexpr double kBitUs = 1e6 / UART_BAUD_AT_DIVISOR_ONE;  // one bit at divisor 1
// The holding register and the transmitter both empty.
constexpr uint8_t kLsrIdle = UART_LSR_THRE | UART_LSR_TEMT;
// Bit 0 of IIR is set when no interrupt is pending, so an idle part with its FIFOs on reads that
// bit together with the FIFO bits.
constexpr uint8_t kIirFifosOn = UART_IIR_FIFOS_ENABLED | UART_IIR_NO_INTERRUPT_PENDING;

// The data sheet numbers each register's bits; a name must cover exactly its bits there.
TEST(Uart16550Bits, StandWhereTheDataSheetPutsThem) {
  // low and high are inclusive bit numbers, written as literals and not derived from the
  // constants, so that a wrong constant cannot agree with itself.
  struct Row {
    const char* name;
    uint8_t bits;
    unsigned low;
    unsigned high;
  };
  const Row rows[] = {
      {"IER ERBFI", UART_IER_ERBFI, 0, 0},
      {"IER ETBEI", UART_IER_ETBEI, 1, 1},
      {"IER ELSI", UART_IER_ELSI, 2, 2},
      {"IER EDSSI", UART_IER_EDSSI, 3, 3},
      {"IIR no interrupt pending", UART_IIR_NO_INTERRUPT_PENDING, 0, 0},
      {"IIR 64-byte FIFOs", UART_IIR_FIFO64, 5, 5},
      {"IIR FIFOs enabled", UART_IIR_FIFOS_ENABLED, 6, 7},
      {"IIR FIFOs enabled before revision A", UART_IIR_FIFOS_ENABLED_EARLY_PART, 7, 7},
      {"FCR FIFO enable", UART_FCR_FIFO_ENABLE, 0, 0},
      {"FCR RCVR FIFO reset", UART_FCR_RCVR_FIFO_RESET, 1, 1},
      {"FCR XMIT FIFO reset", UART_FCR_XMIT_FIFO_RESET, 2, 2},
      {"FCR 64-byte FIFOs", UART_FCR_FIFO64, 5, 5},
      {"LCR WLS", UART_LCR_WLS, 0, 1},
      {"LCR STB", UART_LCR_STB, 2, 2},
      {"LCR PEN", UART_LCR_PEN, 3, 3},
      {"LCR EPS", UART_LCR_EPS, 4, 4},
      {"LCR stick parity", UART_LCR_STICK_PARITY, 5, 5},
      {"LCR set break", UART_LCR_SET_BREAK, 6, 6},
      {"LCR DLAB", UART_LCR_DLAB, 7, 7},
      {"MCR DTR", UART_MCR_DTR, 0, 0},
      {"MCR RTS", UART_MCR_RTS, 1, 1},
      {"MCR OUT1", UART_MCR_OUT1, 2, 2},
      {"MCR OUT2", UART_MCR_OUT2, 3, 3},
      {"MCR loop", UART_MCR_LOOP, 4, 4},
      {"LSR THRE", UART_LSR_THRE, 5, 5},
      {"LSR TEMT", UART_LSR_TEMT, 6, 6},
      {"MSR CTS", UART_MSR_CTS, 4, 4},
      {"MSR DSR", UART_MSR_DSR, 5, 5},
      {"MSR RI", UART_MSR_RI, 6, 6},
      {"MSR DCD", UART_MSR_DCD, 7, 7},
  };
  for (const Row& row : rows) {
    // Ones up to bit high, less the ones below bit low: for 7:6 that is 0xFF without 0x3F, or
    // 0xC0.
    const unsigned expected = ((1u << (row.high + 1)) - 1) & ~((1u << row.low) - 1);
    EXPECT_EQ(row.bits, expected) << row.name << ", bits " << row.high << ":" << row.low;
  }
}

TEST(Uart16550Rate, FollowsTheDivisorLatchAtTheReferenceClock) {
  struct Row {
    uint16_t divisor;
    uint32_t baud;
  };
  // 1.8432 MHz over 16 clocks a bit, over the divisor.
  const Row rows[] = {{1, 115200}, {2, 57600}, {3, 38400}, {6, 19200}, {12, 9600}, {0x0900, 50}};
  for (const Row& row : rows) {
    // Both directions are checked, since the divisor must also be found again from the rate:
    // 0x0900 is 2304, and 115200 / 2304 is 50.
    EXPECT_EQ(UartBaudOf(row.divisor), row.baud) << "divisor " << row.divisor;
    EXPECT_EQ(UartDivisorOf(row.baud), row.divisor) << row.baud << " baud";
  }
  // 115200 / 7 is 16457.14, and the fraction is dropped.
  EXPECT_EQ(UartBaudOf(7), 16457u) << "rounded down where the divisor does not divide";
  // Zero cannot be divided by, so the rate is reported as 0, while the character timing takes the
  // same latch value as 65536 (see CharacterTimeFollowsTheFrame).
  EXPECT_EQ(UartBaudOf(0), 0u) << "a latch never programmed has no rate";
}

// Owns the clock the UART reads and reaches the registers by number, as 8-bit accesses.
class UartTest : public ::testing::Test {
 protected:
  uint8_t Rd(Uart16550& uart, unsigned reg) {
    // The register number is added to the base unscaled, which fits a UART of stride 1; the
    // stride-four test calls Read and Write itself.
    return static_cast<uint8_t>(uart.Read(uart.base() + reg, 8));
  }
  void Wr(Uart16550& uart, unsigned reg, uint8_t value) { uart.Write(uart.base() + reg, 8, value); }
  // The console's programming sequence: divisor, line format, then FIFO control.
  void Program(Uart16550& uart, uint16_t divisor, uint8_t lcr, uint8_t fcr) {
    // The divisor latch shares offsets 0 and 1 with the data and interrupt enable registers, so
    // DLAB has to be set before the two latch writes and cleared by the line format after them. An
    // lcr argument that carries DLAB leaves it set during the FCR write, which one of the 64-byte
    // FIFO cases relies on.
    Wr(uart, UART_LCR, UART_LCR_DLAB);
    Wr(uart, UART_DLL, divisor & 0xFF);
    Wr(uart, UART_DLM, divisor >> 8);
    Wr(uart, UART_LCR, lcr);
    Wr(uart, UART_FCR, fcr);
  }
  void Send(Uart16550& uart, const std::string& bytes) {
    // Needs DLAB clear, since the bytes would otherwise land in the low half of the divisor latch,
    // which has the same offset.
    for (char c : bytes) Wr(uart, UART_THR, static_cast<uint8_t>(c));
  }
  // Masking leaves three answers to compare: zero while a byte waits or the part is stuck, THRE
  // alone while the last byte shifts, and both bits when idle.
  uint8_t Lsr(Uart16550& uart) { return Rd(uart, UART_LSR) & kLsrIdle; }

  // Declared before uart_, because members are constructed in order of declaration and the UART is
  // built on this clock. UARTs that a test makes for itself share the same time.
  VirtualClock clock_;
  Uart16550 uart_{clock_};
};

TEST_F(UartTest, ResetValuesAreTheDataSheets) {
  EXPECT_EQ(Rd(uart_, UART_IER), 0x00);
  EXPECT_EQ(Rd(uart_, UART_IIR), UART_IIR_NO_INTERRUPT_PENDING);
  EXPECT_EQ(Rd(uart_, UART_LCR), 0x00);
  EXPECT_EQ(Rd(uart_, UART_MCR), 0x00);
  EXPECT_EQ(Rd(uart_, UART_LSR), kLsrIdle);
  EXPECT_EQ(Rd(uart_, UART_MSR), 0x00);
  EXPECT_EQ(Rd(uart_, UART_RBR), 0x00);
  // These accessors look at the model directly; through the registers the latch would need DLAB
  // set, which would change the LCR just checked.
  EXPECT_EQ(uart_.divisor(), 0);
  EXPECT_EQ(uart_.baud(), 0u);
  EXPECT_FALSE(uart_.fifo_enabled());
}

TEST_F(UartTest, DlabSwitchesOffsetsZeroAndOneToTheDivisorLatch) {
  // This is 0x05, unlike the 0x01 written to the latch's high half, so a write that reached the
  // wrong register at offset 1 would show.
  constexpr uint8_t kIer = UART_IER_ERBFI | UART_IER_ELSI;
  Wr(uart_, UART_LCR, UART_LCR_DLAB);
  Wr(uart_, UART_DLL, 0x0C);
  Wr(uart_, UART_DLM, 0x01);
  Wr(uart_, UART_LCR, UART_LCR_8N1);
  Wr(uart_, UART_IER, kIer);
  Wr(uart_, UART_THR, 'x');
  Wr(uart_, UART_SCR, 0x5A);

  // 0x01 in the high half and 0x0C in the low half make 268. The later writes of kIer and 'x' to
  // the same two offsets must not have changed it.
  EXPECT_EQ(uart_.divisor(), 0x010C);
  EXPECT_EQ(uart_.ier(), kIer);
  EXPECT_EQ(Rd(uart_, UART_IER), kIer);
  EXPECT_EQ(Rd(uart_, UART_RBR), 0x00);  // no receiver: not the byte just sent
  EXPECT_EQ(Rd(uart_, UART_SCR), 0x5A);
  ASSERT_EQ(uart_.transmitted().size(), 1u);  // the latch writes sent nothing
  // The clock has not moved, so a byte enters this record when it starts to shift and not when its
  // stop bit ends.
  EXPECT_EQ(uart_.transmitted()[0].byte, 'x');

  // The 8N1 format is written again along with DLAB, so that just the meaning of offsets 0 and 1
  // changes.
  Wr(uart_, UART_LCR, UART_LCR_DLAB | UART_LCR_8N1);
  EXPECT_EQ(Rd(uart_, UART_DLL), 0x0C);
  EXPECT_EQ(Rd(uart_, UART_DLM), 0x01);
  EXPECT_EQ(uart_.ier(), kIer);  // untouched by the latch
}

TEST_F(UartTest, IirFifoBitsFollowFcrBitZeroAndThePart) {
  struct Case {
    bool early_part;
    // Written to the FCR in this order; an empty list leaves the part as it came out of reset.
    std::vector<uint8_t> fcr_writes;
    uint8_t iir;
    bool has_fifos = true;  // false: a 16450
  };
  constexpr uint8_t kOn = UART_FCR_FIFO_ENABLE;
  constexpr uint8_t kResets = UART_FCR_RCVR_FIFO_RESET | UART_FCR_XMIT_FIFO_RESET;
  constexpr uint8_t kNone = UART_IIR_NO_INTERRUPT_PENDING;
  const Case cases[] = {
      {false, {}, kNone},
      {false, {kOn}, kIirFifosOn},
      {false, {kOn, 0x00}, kNone},
      {false, {kResets}, kNone},  // reset bits without FIFO enable do not program the FCR
      {true, {kOn}, UART_IIR_FIFOS_ENABLED_EARLY_PART | kNone},
      {true, {kOn | kResets, 0x00}, kNone},
      {false, {kOn}, kNone, false},  // the 16450 has no FCR: bits 7:6 stay 0
      {false, {kOn | kResets, kOn}, kNone, false},
  };
  for (const Case& c : cases) {
    Uart16550::Settings settings;
    settings.fifo_status_early_part = c.early_part;
    settings.has_fifos = c.has_fifos;
    // A new UART for each case, so that no FIFO state carries over from the one before.
    Uart16550 uart(clock_, settings);
    for (uint8_t fcr : c.fcr_writes) Wr(uart, UART_FCR, fcr);
    EXPECT_EQ(Rd(uart, UART_IIR), c.iir)
        << "early part " << c.early_part << ", " << c.fcr_writes.size() << " FCR writes";
    // The last value written is kept even where it has no effect on the part, as with the 16450
    // rows and with reset bits written without FIFO enable.
    EXPECT_EQ(uart.last_fcr(), c.fcr_writes.empty() ? 0 : c.fcr_writes.back());
  }
}

// While a byte shifts, LSR answers the same until its stop bit has gone; an idle transmitter gives
// no time ahead (nothing will change it), nor does any other register.
TEST_F(UartTest, LineStatusIsStableUntilTheShiftingByteHasGone) {
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  const uint64_t lsr = uart_.base() + UART_LSR;
  // A time no later than now means that nothing is promised; the exact value is left open, hence
  // an inequality.
  EXPECT_LE(uart_.ReadStableUntil(lsr, 8), clock_.now_ps());
  Send(uart_, "ab");
  // 'a' starts at this instant and 'b' waits, so the first event that can change LSR is the end of
  // 'a', when 'b' leaves the FIFO and THRE rises.
  const uint64_t first_stop = clock_.now_ps() + Uart16550::CharacterTimePs(1, UART_LCR_8N1);
  EXPECT_EQ(uart_.ReadStableUntil(lsr, 8), first_stop);
  EXPECT_LE(uart_.ReadStableUntil(uart_.base() + UART_IIR, 8), clock_.now_ps());
  clock_.AdvanceTo(first_stop);
  Rd(uart_, UART_LSR);  // the second byte moves into the shift register
  // 'b' starts exactly where 'a' stopped, so its end is counted from first_stop with no gap
  // between the characters.
  EXPECT_EQ(uart_.ReadStableUntil(lsr, 8),
            first_stop + Uart16550::CharacterTimePs(1, UART_LCR_8N1));
}

// A stuck transmitter's line status never changes, with a byte written or not: stable for ever.
TEST_F(UartTest, AStuckTransmittersLineStatusIsStableForEver) {
  Uart16550::Settings settings;
  settings.transmitter_stuck = true;
  Uart16550 uart(clock_, settings);
  Program(uart, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  EXPECT_EQ(uart.ReadStableUntil(uart.base() + UART_LSR, 8), kStableForever);
  Send(uart, "x");
  // A waiting byte makes no difference here, while the IIR check below shows that the promise
  // covers the line status and does not extend to that register.
  EXPECT_EQ(uart.ReadStableUntil(uart.base() + UART_LSR, 8), kStableForever);
  EXPECT_LE(uart.ReadStableUntil(uart.base() + UART_IIR, 8), clock_.now_ps());
}

TEST_F(UartTest, AStuckTransmitterNeverEmptiesAndSendsNothing) {
  Uart16550::Settings settings;
  settings.transmitter_stuck = true;
  Uart16550 uart(clock_, settings);
  Program(uart, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  // Both bits are clear before any byte is written, so software that waits for THRE gets no
  // further with this part.
  EXPECT_EQ(Lsr(uart), 0u);
  Send(uart, "x");
  // One second is 11520 character times at divisor 1, far more than a single byte would need.
  clock_.Advance(VirtualClock::kPicosecondsPerSecond);
  EXPECT_EQ(Lsr(uart), 0u);
  EXPECT_TRUE(uart.transmitted().empty());
  // A byte given to a stuck part is entered as lost instead of sent, so the records still account
  // for it.
  EXPECT_EQ(uart.lost_bytes().size(), 1u);
}

TEST_F(UartTest, TransmitFifoResetDiscardsQueuedBytesButNotTheOneShifting) {
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  // 'A' goes straight to the shift register, so the FIFO holds B, C, D and E: four bytes to lose.
  Send(uart_, "ABCDE");

  // The receiver reset comes first, to show that it leaves the transmit queue alone. FIFO enable
  // goes with both resets, since a write without it would leave FIFO mode and clear the queue for
  // that reason instead.
  Wr(uart_, UART_FCR, UART_FCR_FIFO_ENABLE | UART_FCR_RCVR_FIFO_RESET);
  EXPECT_TRUE(uart_.lost_bytes().empty());
  Wr(uart_, UART_FCR, UART_FCR_FIFO_ENABLE | UART_FCR_XMIT_FIFO_RESET);
  EXPECT_EQ(Lsr(uart_), UART_LSR_THRE);  // FIFO empty, 'A' still shifting
  EXPECT_TRUE(uart_.fifo_enabled());

  // Ten milliseconds is about 115 character times, so a queued byte that had survived the reset
  // would have been sent by now.
  clock_.Advance(10'000 * kUs);
  EXPECT_EQ(uart_.text(), "A");
  ASSERT_EQ(uart_.lost_bytes().size(), 4u);
  EXPECT_EQ(uart_.lost_bytes()[0].byte, 'B');
  EXPECT_EQ(uart_.lost_bytes()[3].byte, 'E');
  EXPECT_EQ(uart_.lost_bytes()[0].reason, UartLoss::kFifoReset);
}

TEST_F(UartTest, LeavingFifoModeClearsTheFifo) {
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  Send(uart_, "ABC");
  // Clearing the enable bit empties the queue without a transmit reset bit: 'B' and 'C' are lost,
  // while 'A' is already shifting and gets out.
  Wr(uart_, UART_FCR, 0x00);
  clock_.Advance(10'000 * kUs);
  EXPECT_EQ(uart_.text(), "A");
  EXPECT_EQ(uart_.lost_bytes().size(), 2u);
}

TEST_F(UartTest, OneCharacterAt115200EightN1TakesTenBitTimes) {
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  const uint64_t t0 = clock_.now_ps();
  Send(uart_, "ab");
  EXPECT_EQ(Lsr(uart_), 0x00);  // 'a' shifting, 'b' waiting

  // Ten bits at 115200 baud take 86,805,556 ps. The two looks at LSR stand about 5.6 ns before
  // that and 4.4 ns after it, so an error of one bit time, 8.68 microseconds, cannot pass between
  // them.
  clock_.AdvanceTo(t0 + 86'800'000 * kPs);
  EXPECT_EQ(Lsr(uart_), 0x00);
  clock_.AdvanceTo(t0 + 86'810'000 * kPs);
  EXPECT_EQ(Lsr(uart_), UART_LSR_THRE);  // 'b' moved into the shift register
  ASSERT_EQ(uart_.transmitted().size(), 2u);
  // With the queue empty, the drain time is the end of the last byte, although that byte is still
  // shifting.
  EXPECT_EQ(uart_.drained_at_ps(), uart_.transmitted()[1].end_ps);
  // Two characters end at 173,611,111 ps, about 8.9 ns before this moment.
  clock_.AdvanceTo(t0 + 2 * 86'810'000 * kPs);
  EXPECT_EQ(Lsr(uart_), kLsrIdle);

  EXPECT_EQ(uart_.transmitted()[0].time_ps, t0);
  // Times are whole picoseconds, so the fraction cannot be met exactly and one picosecond is
  // allowed.
  EXPECT_NEAR(static_cast<double>(uart_.transmitted()[1].time_ps - t0), 86'805'555.6, 1.0);
  EXPECT_EQ(uart_.text(), "ab");
}

TEST_F(UartTest, AFullFifoLosesTheNextByte) {
  struct Case {
    const char* name;
    bool has_64;
    bool needs_dlab;
    uint8_t fcr;
    bool fcr_with_dlab;
    size_t accepted;  // FIFO (or holding register) plus the shift register
  };
  constexpr uint8_t kOn = UART_FCR_FIFO_ENABLE;
  constexpr uint8_t kOn64 = UART_FCR_FIFO_ENABLE | UART_FCR_FIFO64;
  // The accepted count is 1 + 1 without FIFOs, and 16 + 1 or 64 + 1 with them. FIFO64 gives the
  // deeper queue just where the part has one and, if the part asks for it, DLAB was set at the
  // write.
  const Case cases[] = {
      {"non-FIFO mode", false, false, 0x00, false, 2},
      {"16-byte FIFO", false, false, kOn, false, 17},
      {"FIFO64 on a 16550", false, false, kOn64, false, 17},
      {"FIFO64 on the 64-byte variant", true, false, kOn64, false, 65},
      {"64-byte variant, FIFO64 clear", true, false, kOn, false, 17},
      {"FIFO64 without DLAB where it needs it", true, true, kOn64, false, 17},
      {"FIFO64 with DLAB where it needs it", true, true, kOn64, true, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uart16550::Settings settings;
    settings.has_64_byte_fifo = c.has_64;
    settings.fifo64_needs_dlab = c.needs_dlab;
    Uart16550 uart(clock_, settings);
    // Program writes the FCR after the line format, so a DLAB bit passed here is still set at that
    // write.
    Program(uart, 1, c.fcr_with_dlab ? UART_LCR_DLAB | UART_LCR_8N1 : UART_LCR_8N1, c.fcr);
    // DLAB must be clear before the burst, or the bytes would be taken as divisor values and none
    // would be queued.
    Wr(uart, UART_LCR, UART_LCR_8N1);

    const std::string burst(c.accepted, 'x');
    Send(uart, burst);
    EXPECT_TRUE(uart.lost_bytes().empty());
    EXPECT_EQ(Lsr(uart), 0x00);
    // Taken right before the extra byte, because the loss has to carry the time of the write that
    // caused it.
    const uint64_t overrun_ps = clock_.now_ps();
    Wr(uart, UART_THR, '!');

    ASSERT_EQ(uart.lost_bytes().size(), 1u);
    EXPECT_EQ(uart.lost_bytes()[0].byte, '!');
    EXPECT_EQ(uart.lost_bytes()[0].time_ps, overrun_ps);
    EXPECT_EQ(uart.lost_bytes()[0].reason, UartLoss::kOverrun);
    // The drain time has to count the bytes still queued and not just the one shifting: with 17
    // accepted it lies 17 character times ahead, and the whole burst must be out by then.
    clock_.AdvanceTo(uart.drained_at_ps());
    EXPECT_EQ(uart.text(), burst);
    EXPECT_EQ(Lsr(uart), kLsrIdle);
  }
}

TEST_F(UartTest, EachByteCarriesTheLineSettingsInForceWhenItStarts) {
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  Send(uart_, "xy");  // 'x' starts now, 'y' waits in the FIFO
  Wr(uart_, UART_LCR, UART_LCR_DLAB);
  // Writing the low half is enough: the high half is still 0 from Program, so the divisor becomes
  // 12.
  Wr(uart_, UART_DLL, 12);
  // 0x1A is 2 in the word length bits for seven data bits, plus PEN (0x08) and EPS (0x10) for even
  // parity. With start, parity and one stop bit the frame has ten bits, as many as 8N1.
  Wr(uart_, UART_LCR, 0x1A);  // 7E1
  clock_.AdvanceTo(uart_.drained_at_ps());

  const auto& sent = uart_.transmitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].divisor, 1);
  EXPECT_EQ(sent[0].lcr, UART_LCR_8N1);
  EXPECT_NEAR(static_cast<double>(sent[0].end_ps - sent[0].time_ps), 86.806 * kUs, 1e3);
  EXPECT_EQ(sent[1].divisor, 12);
  EXPECT_EQ(sent[1].lcr, 0x1A);
  EXPECT_EQ(sent[1].time_ps, sent[0].end_ps);
  // Ten bits at divisor 12 are 120 times 8.68 microseconds, or 1041.667; the tolerance is one
  // nanosecond.
  EXPECT_NEAR(static_cast<double>(sent[1].end_ps - sent[1].time_ps), 1041.667 * kUs, 1e3);
}

TEST_F(UartTest, CharacterTimeFollowsTheFrame) {
  struct Case {
    const char* frame;
    uint16_t divisor;
    uint8_t lcr;
    double us;  // bits x divisor x 16 / 1.8432 MHz
  };
  // A frame is one start bit, the data bits, a parity bit if enabled, and the stop bits: 8O1 is 1
  // + 8 + 1 + 1 = 11. The STB bit means one and a half stop bits with five data bits and two with
  // longer words, so 5N1.5 is 1 + 5 + 1.5 = 7.5. Divisor 0 makes a character last about 5.7
  // seconds.
  const Case cases[] = {
      {"8N1", 1, 0x03, 10 * kBitUs},
      {"7E1", 1, 0x1A, 10 * kBitUs},
      {"8N2", 1, 0x07, 11 * kBitUs},
      {"8O1", 1, 0x0B, 11 * kBitUs},
      {"5N1", 1, 0x00, 7 * kBitUs},
      {"5N1.5", 1, 0x04, 7.5 * kBitUs},
      {"7N2", 2, 0x06, 2 * 10 * kBitUs},
      {"8N1 at 9600", 12, 0x03, 12 * 10 * kBitUs},
      {"divisor 0 as 65536", 0, 0x03, 65536 * 10 * kBitUs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // The presets put divisor and format in force at construction, so no programming writes are
    // needed before the byte.
    Uart16550 uart(clock_, Uart16550::Settings::LeftByFirmware(kBase, c.divisor, c.lcr));
    const uint64_t t0 = clock_.now_ps();
    const auto end = static_cast<uint64_t>(c.us * kUs);
    Wr(uart, UART_THR, 'z');
    // The window is 10 ns to each side of the expected end, which takes up the rounding to whole
    // picoseconds. THRE is set throughout, as nothing waits behind 'z', and TEMT alone tells the
    // two sides apart.
    clock_.AdvanceTo(t0 + end - 10'000 * kPs);
    EXPECT_EQ(Lsr(uart), UART_LSR_THRE);
    clock_.AdvanceTo(t0 + end + 10'000 * kPs);
    EXPECT_EQ(Lsr(uart), kLsrIdle);
  }
}

TEST_F(UartTest, ModemStatusFromSettingsAndLoopBack) {
  // The two low bits of the counter stand for CTS and DSR, so four rounds cover every combination.
  for (unsigned lines = 0; lines < 4; ++lines) {
    Uart16550::Settings settings;
    settings.cts = (lines & 1) != 0;
    settings.dsr = (lines & 2) != 0;
    Uart16550 uart(clock_, settings);
    EXPECT_EQ(Rd(uart, UART_MSR),
              (settings.cts ? UART_MSR_CTS : 0) | (settings.dsr ? UART_MSR_DSR : 0));
  }
  // Changes the inputs of a UART already in use. The register must then equal CTS alone, so the
  // model sets none of the change bits that a 16550 keeps in the low half of MSR.
  uart_.SetModemStatus(true, false);
  EXPECT_EQ(Rd(uart_, UART_MSR), UART_MSR_CTS);
  // Loop-back with DTR: DSR follows DTR, CTS follows RTS.
  Wr(uart_, UART_MCR, UART_MCR_LOOP | UART_MCR_DTR);
  // RTS is clear, so the CTS given from outside a moment ago must no longer show.
  EXPECT_EQ(Rd(uart_, UART_MSR), UART_MSR_DSR);
}

TEST_F(UartTest, LoopBackReturnsEachModemControlOutputOnItsStatusInput) {
  struct Case {
    const char* name;
    uint8_t outputs;  // MCR besides its loop bit
    uint8_t msr;
  };
  constexpr uint8_t kAllOutputs = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT1 | UART_MCR_OUT2;
  const Case cases[] = {
      {"none, whatever the cable says", 0x00, 0x00},
      {"DTR to DSR", UART_MCR_DTR, UART_MSR_DSR},
      {"RTS to CTS", UART_MCR_RTS, UART_MSR_CTS},
      {"OUT1 to RI", UART_MCR_OUT1, UART_MSR_RI},
      {"OUT2 to DCD", UART_MCR_OUT2, UART_MSR_DCD},
      {"all four", kAllOutputs, UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI | UART_MSR_DCD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uart16550::Settings settings;
    // Both outside inputs are held on, so a loop-back that let them through would fail the rows
    // that expect them off.
    settings.cts = true;
    settings.dsr = true;
    Uart16550 uart(clock_, settings);
    Wr(uart, UART_MCR, UART_MCR_LOOP | c.outputs);
    EXPECT_EQ(Rd(uart, UART_MSR), c.msr);
  }
}

TEST_F(UartTest, BytesSentInLoopBackOrDuringABreakDoNotReachTheLine) {
  struct Case {
    const char* name;
    uint8_t lcr;
    uint8_t mcr;
  };
  const Case cases[] = {{"break", UART_LCR_SET_BREAK | UART_LCR_8N1, 0x00},
                        {"loop-back", UART_LCR_8N1, UART_MCR_LOOP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uart16550::Settings settings = Uart16550::Settings::LeftByFirmware(kBase, 1, c.lcr);
    // Set as a preset, so that the loop-back is in force before the first byte is written.
    settings.preset_mcr = c.mcr;
    Uart16550 uart(clock_, settings);
    Send(uart, "hi");
    clock_.AdvanceTo(uart.drained_at_ps());
    // The bytes take their time and are recorded like others; on_line marks that they did not get
    // out, and text() leaves such bytes out.
    EXPECT_EQ(uart.transmitted().size(), 2u);
    EXPECT_FALSE(uart.transmitted()[0].on_line);
    EXPECT_EQ(uart.text(), "");
  }
}

TEST_F(UartTest, LeftByEarlierFirmwareShowsItsRateFormatAndFifos) {
  constexpr uint8_t kMcr = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;
  // The argument for the FIFOs is left to its default, which has them on, as IIR and last_fcr()
  // confirm below.
  Uart16550::Settings settings =
      Uart16550::Settings::LeftByFirmware(gBoardLegacyConsoles[BOARD_COM2].Base, 12, UART_LCR_8N1);
  settings.preset_ier = UART_IER_ERBFI;
  settings.preset_mcr = kMcr;
  Uart16550 uart(clock_, settings);

  EXPECT_EQ(Rd(uart, UART_LCR), UART_LCR_8N1);
  EXPECT_EQ(Rd(uart, UART_IIR), kIirFifosOn);
  EXPECT_EQ(Rd(uart, UART_IER), UART_IER_ERBFI);
  EXPECT_EQ(Rd(uart, UART_MCR), kMcr);
  EXPECT_EQ(Rd(uart, UART_LSR), kLsrIdle);
  Wr(uart, UART_LCR, UART_LCR_DLAB | UART_LCR_8N1);
  EXPECT_EQ(Rd(uart, UART_DLL), 12);
  EXPECT_EQ(Rd(uart, UART_DLM), 0);
  EXPECT_EQ(uart.baud(), 9600u);
  EXPECT_EQ(uart.last_fcr(), UART_FCR_FIFO_ENABLE);
  // The claimed range ends with the last register: the other port's base and the address just past
  // the end must both be refused.
  EXPECT_FALSE(uart.Claims(gBoardLegacyConsoles[BOARD_COM1].Base));
  EXPECT_TRUE(uart.Claims(gBoardLegacyConsoles[BOARD_COM2].Base + UART_REGISTER_COUNT - 1));
  EXPECT_FALSE(uart.Claims(gBoardLegacyConsoles[BOARD_COM2].Base + UART_REGISTER_COUNT));
}

// Earlier firmware's last byte is still shifting when the machine starts: the holding register
// is empty at once, the transmitter only one character time (at the rate it was sent) later.
TEST_F(UartTest, AByteLeftShiftingKeepsTemtClearUntilItsStopBit) {
  Uart16550::Settings settings = Uart16550::Settings::LeftByFirmware(kBase, 12, UART_LCR_8N1);
  settings.preset_shifting = '\n';
  // Moved before the UART is made, so that a start time taken from the clock differs from zero:
  // the byte must start at 5 microseconds and end about 1041.7 later.
  clock_.AdvanceTo(5 * kUs);
  Uart16550 uart(clock_, settings);
  const uint64_t stop_ps = 5 * kUs + Uart16550::CharacterTimePs(12, UART_LCR_8N1);

  EXPECT_EQ(Lsr(uart), UART_LSR_THRE);
  EXPECT_EQ(uart.ReadStableUntil(kBase + UART_LSR, 8), stop_ps);
  // TEMT is still clear one picosecond before the end, so the change falls exactly on stop_ps.
  clock_.AdvanceTo(stop_ps - 1);
  EXPECT_EQ(Lsr(uart), UART_LSR_THRE);
  clock_.AdvanceTo(stop_ps);
  EXPECT_EQ(Lsr(uart), kLsrIdle);

  // The preset byte is recorded like one written through the register, stamped with the moment the
  // UART was made.
  ASSERT_EQ(uart.transmitted().size(), 1u);
  EXPECT_EQ(uart.transmitted()[0].time_ps, 5 * kUs);
  EXPECT_EQ(uart.transmitted()[0].divisor, 12);
  EXPECT_EQ(uart.text(), "\n");
  EXPECT_TRUE(uart.lost_bytes().empty());
}

// A byte written behind it waits in the holding register: nothing is lost, and it follows.
TEST_F(UartTest, AByteWrittenBehindTheShiftingOneFollowsIt) {
  Uart16550::Settings settings =
      Uart16550::Settings::LeftByFirmware(kBase, 1, UART_LCR_8N1, /*fifo_on=*/false);
  // Without FIFOs there is room for one byte behind the shifting one, so 'b' fills the holding
  // register and both status bits are clear.
  settings.preset_shifting = 'a';
  Uart16550 uart(clock_, settings);
  Wr(uart, UART_THR, 'b');
  EXPECT_EQ(Lsr(uart), 0x00);
  clock_.Advance(10'000 * kUs);
  EXPECT_EQ(uart.text(), "ab");
  EXPECT_TRUE(uart.lost_bytes().empty());
}

// A run of boots hands each console's UART the record storage of the last: the new UART must start
// with an empty record in the storage it was given, whatever the last one sent and lost.
TEST_F(UartTest, ARecordHandedOnStartsEmptyInTheSameStorage) {
  // Leaves a record of one sent byte and four lost ones, no fewer than the second UART will add,
  // so its vectors have no need to grow and move elsewhere.
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  Send(uart_, "ABCDE");
  Wr(uart_, UART_FCR, UART_FCR_FIFO_ENABLE | UART_FCR_XMIT_FIFO_RESET);
  clock_.Advance(10'000 * kUs);
  ASSERT_EQ(uart_.text(), "A");
  ASSERT_EQ(uart_.lost_bytes().size(), 4u);
  UartRecording recording = uart_.TakeRecording();
  EXPECT_TRUE(uart_.transmitted().empty());
  EXPECT_TRUE(uart_.lost_bytes().empty());
  // Just the addresses are kept for comparison; the entries behind them give way to the second
  // UART's record.
  const TransmittedByte* const sent_storage = recording.sent.data();
  const LostByte* const lost_storage = recording.lost.data();

  Uart16550::Settings settings = Uart16550::Settings::LeftByFirmware(kBase, 1, UART_LCR_8N1);
  settings.preset_shifting = 'x';
  Uart16550 uart(clock_, settings, std::move(recording));
  // 'x' holds the shift register, so 'y' and 'z' queue up and the reset below discards both.
  Send(uart, "yz");
  Wr(uart, UART_FCR, UART_FCR_FIFO_ENABLE | UART_FCR_XMIT_FIFO_RESET);
  clock_.Advance(10'000 * kUs);
  EXPECT_EQ(uart.text(), "x");
  ASSERT_EQ(uart.transmitted().size(), 1u);
  // This UART was made after the single advance of 10,000 microseconds, whereas the entry left by
  // the first UART had time 0.
  EXPECT_EQ(uart.transmitted()[0].time_ps, 10'000 * kUs);
  ASSERT_EQ(uart.lost_bytes().size(), 2u);
  EXPECT_EQ(uart.lost_bytes()[0].byte, 'y');
  // Equal addresses show that the storage was emptied and used again, not replaced.
  EXPECT_EQ(uart.transmitted().data(), sent_storage);
  EXPECT_EQ(uart.lost_bytes().data(), lost_storage);
}

TEST_F(UartTest, MemoryMappedAtStrideFourWith32BitAccesses) {
  Uart16550::Settings settings;
  settings.base = 0xFE03'2000;
  // Registers lie four bytes apart: LSR, register 5, is at base + 20, and the eight registers span
  // 32 bytes, the limit that the two Claims checks test.
  settings.stride = 4;
  Uart16550 uart(clock_, settings);
  const uint64_t base = settings.base;

  uart.Write(base + 4 * UART_LCR, 32, UART_LCR_DLAB);
  uart.Write(base + 4 * UART_DLL, 32, 0x02);
  uart.Write(base + 4 * UART_DLM, 32, 0x00);
  uart.Write(base + 4 * UART_LCR, 32, UART_LCR_8N1);
  uart.Write(base + 4 * UART_THR, 32, 'M');
  // A byte-wide access to the first address of a register is accepted as well, and the 32-bit read
  // below returns what it stored.
  uart.Write(base + 4 * UART_SCR, 8, 0x77);

  EXPECT_EQ(uart.divisor(), 2);
  // The clock has not moved, so 'M' is still shifting: THRE is set, TEMT is clear, and the upper
  // 24 bits read zero.
  EXPECT_EQ(uart.Read(base + 4 * UART_LSR, 32), UART_LSR_THRE);
  EXPECT_EQ(uart.Read(base + 4 * UART_SCR, 32), 0x77u);
  EXPECT_EQ(uart.text(), "M");
  EXPECT_TRUE(uart.odd_accesses().empty());
  EXPECT_TRUE(uart.Claims(base + 31));
  EXPECT_FALSE(uart.Claims(base + 32));

  // The bytes between registers are no registers.
  EXPECT_EQ(uart.Read(base + 4 * UART_LSR + 1, 8), 0xFFu);
  // The list was empty above, so this entry comes from the read at base + 21.
  ASSERT_EQ(uart.odd_accesses().size(), 1u);
  EXPECT_EQ(uart.odd_accesses()[0].kind, UartOddKind::kBetweenRegisters);
}

TEST_F(UartTest, AccessesThatAreNoRegisterAccessAreRecordedAndHaveNoEffect) {
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  // Moves the clock off zero, so that the time stamped on an odd access can be told from a
  // default.
  clock_.Advance(5 * kUs);
  // A refused read gives all ones at the width asked for, here sixteen of them.
  EXPECT_EQ(uart_.Read(kBase + UART_LSR, 16), 0xFFFFu);
  // Holds 0x41 and 0x42, which must not be split into writes to two neighbouring registers.
  uart_.Write(kBase + UART_THR, 16, 0x4241);
  uart_.Write(kBase + UART_LSR, 8, 0x00);
  uart_.Write(kBase + UART_MSR, 8, UART_MSR_CTS | UART_MSR_DSR);

  EXPECT_TRUE(uart_.transmitted().empty());
  // These two reads are proper register accesses and add nothing to the list, so the count below
  // stays at the four made above.
  EXPECT_EQ(Rd(uart_, UART_LSR), kLsrIdle);
  EXPECT_EQ(Rd(uart_, UART_MSR), 0x00);
  const auto& odd = uart_.odd_accesses();
  ASSERT_EQ(odd.size(), 4u);
  EXPECT_EQ(odd[0].kind, UartOddKind::kTooWide);
  EXPECT_FALSE(odd[0].write);
  EXPECT_EQ(odd[0].time_ps, 5 * kUs);
  EXPECT_EQ(odd[1].kind, UartOddKind::kTooWide);
  EXPECT_EQ(odd[1].value, 0x4241u);
  EXPECT_EQ(odd[2].kind, UartOddKind::kReadOnlyRegister);
  EXPECT_EQ(odd[3].kind, UartOddKind::kReadOnlyRegister);
}

// A part that reads back other than the data sheet says: each register read asks the answer with
// the modelled value, and only what it answers changes; the model goes on underneath.
TEST_F(UartTest, ReadAnswersReplaceWhatTheyAnswerAndNothingElse) {
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  std::vector<std::pair<unsigned, uint8_t>> asked;
  // An empty optional lets the model's value through. The list is captured by reference, so it
  // must outlive the reads made while this answer is installed.
  uart_.SetReadAnswer([&](unsigned reg, uint8_t modelled) -> std::optional<uint8_t> {
    asked.emplace_back(reg, modelled);
    if (reg == UART_LSR) return uint8_t{0x00};
    if (reg == UART_IIR) return UART_IIR_FIFOS_ENABLED_EARLY_PART;
    return std::nullopt;
  });

  EXPECT_EQ(Rd(uart_, UART_LSR), 0x00);
  EXPECT_EQ(Rd(uart_, UART_IIR), UART_IIR_FIFOS_ENABLED_EARLY_PART);
  EXPECT_EQ(Rd(uart_, UART_LCR), UART_LCR_8N1);
  // The second value of each pair is what the model held and not what the reader got: LSR was
  // modelled as idle although it read 0x00.
  const std::vector<std::pair<unsigned, uint8_t>> expected = {
      {UART_LSR, kLsrIdle}, {UART_IIR, kIirFifosOn}, {UART_LCR, UART_LCR_8N1}};
  EXPECT_EQ(asked, expected);

  // The transmitter the answers hide still sends, and its idle state returns with the model.
  Send(uart_, "z");
  EXPECT_LE(uart_.ReadStableUntil(kBase + UART_LSR, 8), clock_.now_ps())
      << "no poll may be leaped over while the answers decide what it reads";
  clock_.Advance(1000 * kUs);
  EXPECT_EQ(uart_.text(), "z");
  // A null answer takes the hook away, and reads show the model again.
  uart_.SetReadAnswer(nullptr);
  EXPECT_EQ(Rd(uart_, UART_LSR), kLsrIdle);
  EXPECT_EQ(Rd(uart_, UART_IIR), kIirFifosOn);
}

// Answers that say what they have left let polls be leaped again once the line status has none:
// the model's times return, while an answer is still queued none is given, and a stuck part's
// status stays stable for ever underneath.
TEST_F(UartTest, ReadAnswersWithNoneLeftForTheLineStatusLetItsPollsBeLeaped) {
  Program(uart_, 1, UART_LCR_8N1, UART_FCR_FIFO_ENABLE);
  // Counts the substitute line status values still to hand out. Both callbacks share it by
  // reference, so the second one's reply changes as soon as the first has used one up.
  unsigned left = 1;
  // The second callback tells whether a register still has an answer to come. Without it, as in
  // the test above, no time ahead is given for LSR while an answer is installed.
  uart_.SetReadAnswer(
      [&](unsigned reg, uint8_t) -> std::optional<uint8_t> {
        // Reads of other registers get the model's value and use up no answer.
        if (reg != UART_LSR || left == 0) return std::nullopt;
        --left;
        return uint8_t{0x00};
      },
      [&](unsigned reg) { return reg == UART_LSR && left > 0; });
  Send(uart_, "z");
  const uint64_t lsr = kBase + UART_LSR;
  EXPECT_LE(uart_.ReadStableUntil(lsr, 8), clock_.now_ps()) << "an answer is still to come";
  EXPECT_EQ(Rd(uart_, UART_LSR), 0x00);
  // The read above took the one answer, so the end of 'z' is promised again: a full character time
  // from now, since the clock has not moved since it was written.
  EXPECT_EQ(uart_.ReadStableUntil(lsr, 8),
            clock_.now_ps() + Uart16550::CharacterTimePs(1, UART_LCR_8N1))
      << "the model answers from now on";

  Uart16550::Settings settings;
  settings.transmitter_stuck = true;
  Uart16550 stuck(clock_, settings);
  // This hook answers nothing and says so, which lets the stuck part's own promise through.
  stuck.SetReadAnswer([](unsigned, uint8_t) { return std::optional<uint8_t>(); },
                      [](unsigned) { return false; });
  EXPECT_EQ(stuck.ReadStableUntil(stuck.base() + UART_LSR, 8), kStableForever);
}

// An access that is no register access never reaches the answer: it reads all ones as before.
TEST_F(UartTest, ReadAnswersAreNotAskedForOddAccesses) {
  unsigned asked = 0;
  uart_.SetReadAnswer([&](unsigned, uint8_t) -> std::optional<uint8_t> {
    ++asked;
    return uint8_t{0x00};
  });
  EXPECT_EQ(uart_.Read(kBase + UART_LSR, 16), 0xFFFFu);
  EXPECT_EQ(asked, 0u);
}

}  // namespace
}  // namespace emu
