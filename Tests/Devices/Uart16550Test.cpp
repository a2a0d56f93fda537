// The 16550 model against the 16550 data sheet: reset state, register decoding, FIFO control
// and the transmitter's timing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Platform/LegacyConsoles.h"

namespace emu {
namespace {

constexpr uint64_t kBase = kCom1.base;  // where a UART decodes unless its settings say otherwise
// The clock counts picoseconds; multiplying by kPs or kUs shows the unit of a literal time.
constexpr uint64_t kPs = 1;
constexpr uint64_t kUs = VirtualClock::kPicosecondsPerMicrosecond;
// About 8.68 microseconds, so a ten-bit character lasts about 86.8.
constexpr double kBitUs = 1e6 / kBaudAtDivisorOne;  // one bit at divisor 1
// The holding register and the transmitter both empty.
constexpr uint8_t kLsrIdle = Uart16550::kLsrThre | Uart16550::kLsrTemt;
// What IIR reads with FIFOs on and nothing pending: bits 7:6 and bit 0, or 0xC1.
constexpr uint8_t kIirFifosOn = Uart16550::kIirFifosEnabled | Uart16550::kIirNoInterruptPending;

// The data sheet numbers each register's bits; a name must cover exactly its bits there.
TEST(Uart16550Bits, StandWhereTheDataSheetPutsThem) {
  // One named constant and the inclusive range of bits it must fill; low equals high for a single
  // bit.
  struct Row {
    const char* name;
    uint8_t bits;
    unsigned low;
    unsigned high;
  };
  const Row rows[] = {
      {"IER ERBFI", Uart16550::kIerErbfi, 0, 0},
      {"IER ETBEI", Uart16550::kIerEtbei, 1, 1},
      {"IER ELSI", Uart16550::kIerElsi, 2, 2},
      {"IER EDSSI", Uart16550::kIerEdssi, 3, 3},
      {"IIR no interrupt pending", Uart16550::kIirNoInterruptPending, 0, 0},
      {"IIR 64-byte FIFOs", Uart16550::kIirFifo64, 5, 5},
      {"IIR FIFOs enabled", Uart16550::kIirFifosEnabled, 6, 7},
      {"IIR FIFOs enabled before revision A", Uart16550::kIirFifosEnabledEarlyPart, 7, 7},
      {"FCR FIFO enable", Uart16550::kFcrFifoEnable, 0, 0},
      {"FCR RCVR FIFO reset", Uart16550::kFcrRcvrFifoReset, 1, 1},
      {"FCR XMIT FIFO reset", Uart16550::kFcrXmitFifoReset, 2, 2},
      {"FCR 64-byte FIFOs", Uart16550::kFcrFifo64, 5, 5},
      {"LCR WLS", Uart16550::kLcrWls, 0, 1},
      {"LCR STB", Uart16550::kLcrStb, 2, 2},
      {"LCR PEN", Uart16550::kLcrPen, 3, 3},
      {"LCR EPS", Uart16550::kLcrEps, 4, 4},
      {"LCR stick parity", Uart16550::kLcrStickParity, 5, 5},
      {"LCR set break", Uart16550::kLcrSetBreak, 6, 6},
      {"LCR DLAB", Uart16550::kLcrDlab, 7, 7},
      {"MCR DTR", Uart16550::kMcrDtr, 0, 0},
      {"MCR RTS", Uart16550::kMcrRts, 1, 1},
      {"MCR OUT1", Uart16550::kMcrOut1, 2, 2},
      {"MCR OUT2", Uart16550::kMcrOut2, 3, 3},
      {"MCR loop", Uart16550::kMcrLoop, 4, 4},
      {"LSR THRE", Uart16550::kLsrThre, 5, 5},
      {"LSR TEMT", Uart16550::kLsrTemt, 6, 6},
      {"MSR CTS", Uart16550::kMsrCts, 4, 4},
      {"MSR DSR", Uart16550::kMsrDsr, 5, 5},
      {"MSR RI", Uart16550::kMsrRi, 6, 6},
      {"MSR DCD", Uart16550::kMsrDcd, 7, 7},
  };
  for (const Row& row : rows) {
    // Takes all bits up to high and removes those below low. For bits 7:6 that is 0xFF without
    // 0x3F, or 0xC0.
    const unsigned expected = ((1u << (row.high + 1)) - 1) & ~((1u << row.low) - 1);
    EXPECT_EQ(row.bits, expected) << row.name << ", bits " << row.high << ":" << row.low;
  }
}

// Checks the conversion both ways, which works for these rows because each divisor divides 115200
// exactly: 0x0900 is 2304, and 115200 / 2304 is 50.
TEST(Uart16550Rate, FollowsTheDivisorLatchAtTheReferenceClock) {
  struct Row {
    uint16_t divisor;
    uint32_t baud;
  };
  // 1.8432 MHz over 16 clocks a bit, over the divisor.
  const Row rows[] = {{1, 115200}, {2, 57600}, {3, 38400}, {6, 19200}, {12, 9600}, {0x0900, 50}};
  for (const Row& row : rows) {
    EXPECT_EQ(BaudOf(row.divisor), row.baud) << "divisor " << row.divisor;
    EXPECT_EQ(DivisorOf(row.baud), row.divisor) << row.baud << " baud";
  }
  // 115200 / 7 is 16457.14, and the fraction is dropped.
  EXPECT_EQ(BaudOf(7), 16457u) << "rounded down where the divisor does not divide";
  // Zero must be handled apart from the division. Character timing treats it differently: there a
  // divisor of 0 counts as 65536, as the frame table below expects.
  EXPECT_EQ(BaudOf(0), 0u) << "a latch never programmed has no rate";
}

// Owns the clock the UART reads and reaches the registers by number, as 8-bit accesses.
class UartTest : public ::testing::Test {
 protected:
  // Adds the register number to the UART's own base, so it works for any base but only at stride
  // 1. The stride 4 test computes its addresses itself.
  uint8_t Rd(Uart16550& uart, unsigned reg) {
    return static_cast<uint8_t>(uart.Read(uart.base() + reg, 8));
  }
  void Wr(Uart16550& uart, unsigned reg, uint8_t value) { uart.Write(uart.base() + reg, 8, value); }
  // The console's programming sequence: divisor, line format, then FIFO control.
  void Program(Uart16550& uart, uint16_t divisor, uint8_t lcr, uint8_t fcr) {
    // DLAB has to be set first, because offsets 0 and 1 are otherwise the transmit and interrupt
    // enable registers, and the divisor's low byte would be sent as data. The final line format
    // normally clears it again.
    Wr(uart, Uart16550::kLcr, Uart16550::kLcrDlab);
    Wr(uart, Uart16550::kDll, divisor & 0xFF);
    Wr(uart, Uart16550::kDlm, divisor >> 8);
    Wr(uart, Uart16550::kLcr, lcr);
    // Written after the line format, so an lcr that includes DLAB makes this FCR write happen with
    // DLAB set. The 64-byte FIFO cases rely on that.
    Wr(uart, Uart16550::kFcr, fcr);
  }
  // The clock stands still here, so the whole string arrives at one instant. On an idle
  // transmitter the first byte goes straight into the shift register and the others queue behind
  // it.
  void Send(Uart16550& uart, const std::string& bytes) {
    for (char c : bytes) Wr(uart, Uart16550::kThr, static_cast<uint8_t>(c));
  }
  // Keeps just the two transmitter bits, which gives three states to compare with: 0 while bytes
  // wait, THRE alone when the last byte is shifting and nothing waits, and both bits when the
  // transmitter is idle.
  uint8_t Lsr(Uart16550& uart) { return Rd(uart, Uart16550::kLsr) & kLsrIdle; }

  // Must be declared before uart_, which is constructed from it; members are initialized in
  // declaration order.
  VirtualClock clock_;
  Uart16550 uart_{clock_};
};

// The divisor is 0 at reset, so baud() is 0 as well. A driver has to program the latch before the
// UART has a meaningful rate.
TEST_F(UartTest, ResetValuesAreTheDataSheets) {
  EXPECT_EQ(Rd(uart_, Uart16550::kIer), 0x00);
  EXPECT_EQ(Rd(uart_, Uart16550::kIir), Uart16550::kIirNoInterruptPending);
  EXPECT_EQ(Rd(uart_, Uart16550::kLcr), 0x00);
  EXPECT_EQ(Rd(uart_, Uart16550::kMcr), 0x00);
  EXPECT_EQ(Rd(uart_, Uart16550::kLsr), kLsrIdle);
  EXPECT_EQ(Rd(uart_, Uart16550::kMsr), 0x00);
  EXPECT_EQ(Rd(uart_, Uart16550::kRbr), 0x00);
  EXPECT_EQ(uart_.divisor(), 0);
  EXPECT_EQ(uart_.baud(), 0u);
  EXPECT_FALSE(uart_.fifo_enabled());
}

TEST_F(UartTest, DlabSwitchesOffsetsZeroAndOneToTheDivisorLatch) {
  // The value 0x05 differs from both latch bytes, 0x0C and 0x01, so a mix-up between IER and the
  // divisor would show.
  constexpr uint8_t kIer = Uart16550::kIerErbfi | Uart16550::kIerElsi;
  Wr(uart_, Uart16550::kLcr, Uart16550::kLcrDlab);
  Wr(uart_, Uart16550::kDll, 0x0C);
  Wr(uart_, Uart16550::kDlm, 0x01);
  // Clears DLAB, so that the next two writes reach IER and the transmitter instead of the latch.
  Wr(uart_, Uart16550::kLcr, Uart16550::kLcr8N1);
  Wr(uart_, Uart16550::kIer, kIer);
  Wr(uart_, Uart16550::kThr, 'x');
  Wr(uart_, Uart16550::kScr, 0x5A);

  EXPECT_EQ(uart_.divisor(), 0x010C);
  EXPECT_EQ(uart_.ier(), kIer);
  EXPECT_EQ(Rd(uart_, Uart16550::kIer), kIer);
  EXPECT_EQ(Rd(uart_, Uart16550::kRbr), 0x00);  // no receiver: not the byte just sent
  EXPECT_EQ(Rd(uart_, Uart16550::kScr), 0x5A);
  ASSERT_EQ(uart_.transmitted().size(), 1u);  // the latch writes sent nothing
  EXPECT_EQ(uart_.transmitted()[0].byte, 'x');

  // The latch can be read only with DLAB set again; its bytes have survived the IER and transmit
  // writes made at the same offsets.
  Wr(uart_, Uart16550::kLcr, Uart16550::kLcrDlab | Uart16550::kLcr8N1);
  EXPECT_EQ(Rd(uart_, Uart16550::kDll), 0x0C);
  EXPECT_EQ(Rd(uart_, Uart16550::kDlm), 0x01);
  EXPECT_EQ(uart_.ier(), kIer);  // untouched by the latch
}

TEST_F(UartTest, IirFifoBitsFollowFcrBitZeroAndThePart) {
  // A part, the FCR values written to it in order, and the IIR it must then show.
  struct Case {
    bool early_part;
    std::vector<uint8_t> fcr_writes;
    uint8_t iir;
    bool has_fifos = true;  // false: a 16450
  };
  // With FIFO enable clear the reset bits count for nothing, so kResets alone leaves IIR as after
  // reset. An early part reports enabled FIFOs with bit 7 alone, or 0x81 together with the
  // no-interrupt bit.
  constexpr uint8_t kOn = Uart16550::kFcrFifoEnable;
  constexpr uint8_t kResets = Uart16550::kFcrRcvrFifoReset | Uart16550::kFcrXmitFifoReset;
  constexpr uint8_t kNone = Uart16550::kIirNoInterruptPending;
  const Case cases[] = {
      {false, {}, kNone},
      {false, {kOn}, kIirFifosOn},
      {false, {kOn, 0x00}, kNone},
      {false, {kResets}, kNone},  // reset bits without FIFO enable do not program the FCR
      {true, {kOn}, Uart16550::kIirFifosEnabledEarlyPart | kNone},
      {true, {kOn | kResets, 0x00}, kNone},
      {false, {kOn}, kNone, false},  // the 16450 has no FCR: bits 7:6 stay 0
      {false, {kOn | kResets, kOn}, kNone, false},
  };
  for (const Case& c : cases) {
    Uart16550::Settings settings;
    settings.fifo_status_early_part = c.early_part;
    settings.has_fifos = c.has_fifos;
    Uart16550 uart(clock_, settings);
    for (uint8_t fcr : c.fcr_writes) Wr(uart, Uart16550::kFcr, fcr);
    EXPECT_EQ(Rd(uart, Uart16550::kIir), c.iir)
        << "early part " << c.early_part << ", " << c.fcr_writes.size() << " FCR writes";
    // last_fcr() records what software wrote, not what took effect: it returns the value even for
    // a part without an FCR.
    EXPECT_EQ(uart.last_fcr(), c.fcr_writes.empty() ? 0 : c.fcr_writes.back());
  }
}

// While a byte shifts, LSR answers the same until its stop bit has gone; an idle transmitter gives
// no time at all (nothing will change it), nor does any other register.
TEST_F(UartTest, LineStatusIsStableUntilTheShiftingByteHasGone) {
  Program(uart_, 1, Uart16550::kLcr8N1, Uart16550::kFcrFifoEnable);
  const uint64_t lsr = uart_.base() + Uart16550::kLsr;
  // Nothing has been sent, so no moment can be named at which the status would change.
  EXPECT_EQ(uart_.ReadStableUntil(lsr, 8), std::nullopt);
  Send(uart_, "ab");
  // 'a' began at the current time, so its stop bit ends one character time from now.
  const uint64_t first_stop = clock_.now_ps() + Uart16550::CharacterTimePs(1, Uart16550::kLcr8N1);
  EXPECT_EQ(uart_.ReadStableUntil(lsr, 8), first_stop);
  EXPECT_EQ(uart_.ReadStableUntil(uart_.base() + Uart16550::kIir, 8), std::nullopt);
  clock_.AdvanceTo(first_stop);
  Rd(uart_, Uart16550::kLsr);  // the second byte moves into the shift register
  // 'b' starts exactly when 'a' ends, with no gap, so the next change is a full character time
  // after the first stop.
  EXPECT_EQ(uart_.ReadStableUntil(lsr, 8),
            first_stop + Uart16550::CharacterTimePs(1, Uart16550::kLcr8N1));
}

TEST_F(UartTest, AStuckTransmitterNeverEmptiesAndSendsNothing) {
  Uart16550::Settings settings;
  settings.transmitter_stuck = true;
  Uart16550 uart(clock_, settings);
  // Programmed like a working UART, so the missing THRE and TEMT come from the stuck setting and
  // not from an unset divisor.
  Program(uart, 1, Uart16550::kLcr8N1, Uart16550::kFcrFifoEnable);
  EXPECT_EQ(Lsr(uart), 0u);
  Send(uart, "x");
  // A whole second, against less than 90 microseconds for one character at this rate: waiting
  // longer would not help.
  clock_.Advance(VirtualClock::kPicosecondsPerSecond);
  EXPECT_EQ(Lsr(uart), 0u);
  EXPECT_TRUE(uart.transmitted().empty());
  // The byte does not disappear silently; it is recorded as lost.
  EXPECT_EQ(uart.lost_bytes().size(), 1u);
}

TEST_F(UartTest, TransmitFifoResetDiscardsQueuedBytesButNotTheOneShifting) {
  Program(uart_, 1, Uart16550::kLcr8N1, Uart16550::kFcrFifoEnable);
  // 'A' enters the shift register at once, leaving 'B' to 'E' in the FIFO.
  Send(uart_, "ABCDE");

  // Resetting the receive FIFO must leave the transmit side alone, so nothing is lost yet.
  Wr(uart_, Uart16550::kFcr, Uart16550::kFcrFifoEnable | Uart16550::kFcrRcvrFifoReset);
  EXPECT_TRUE(uart_.lost_bytes().empty());
  Wr(uart_, Uart16550::kFcr, Uart16550::kFcrFifoEnable | Uart16550::kFcrXmitFifoReset);
  EXPECT_EQ(Lsr(uart_), Uart16550::kLsrThre);  // FIFO empty, 'A' still shifting
  EXPECT_TRUE(uart_.fifo_enabled());

  // Ten milliseconds, enough for more than a hundred characters at this rate, so bytes that had
  // survived the reset would appear in the text.
  clock_.Advance(10'000 * kUs);
  EXPECT_EQ(uart_.text(), "A");
  // The four queued bytes are lost in the order they were written, each with its own record.
  ASSERT_EQ(uart_.lost_bytes().size(), 4u);
  EXPECT_EQ(uart_.lost_bytes()[0].byte, 'B');
  EXPECT_EQ(uart_.lost_bytes()[3].byte, 'E');
  EXPECT_EQ(uart_.lost_bytes()[0].reason, UartLoss::kFifoReset);
}

TEST_F(UartTest, LeavingFifoModeClearsTheFifo) {
  Program(uart_, 1, Uart16550::kLcr8N1, Uart16550::kFcrFifoEnable);
  Send(uart_, "ABC");
  // Clearing FIFO enable also empties the FIFO, although the transmit reset bit is not set. 'A' is
  // already shifting and completes; 'B' and 'C' are dropped.
  Wr(uart_, Uart16550::kFcr, 0x00);
  clock_.Advance(10'000 * kUs);
  EXPECT_EQ(uart_.text(), "A");
  EXPECT_EQ(uart_.lost_bytes().size(), 2u);
}

TEST_F(UartTest, OneCharacterAt115200EightN1TakesTenBitTimes) {
  Program(uart_, 1, Uart16550::kLcr8N1, Uart16550::kFcrFifoEnable);
  const uint64_t t0 = clock_.now_ps();
  Send(uart_, "ab");
  EXPECT_EQ(Lsr(uart_), 0x00);  // 'a' shifting, 'b' waiting

  // Ten bits at 115200 baud last 86,805,555.6 ps. This check comes about 5.6 ns before that and
  // the next about 4.4 ns after it, which pins the change closely without relying on how the
  // fraction is rounded.
  clock_.AdvanceTo(t0 + 86'800'000 * kPs);
  EXPECT_EQ(Lsr(uart_), 0x00);
  clock_.AdvanceTo(t0 + 86'810'000 * kPs);
  EXPECT_EQ(Lsr(uart_), Uart16550::kLsrThre);  // 'b' moved into the shift register
  // A byte is listed as transmitted when it starts shifting, so 'b' is already there with its end
  // time known.
  ASSERT_EQ(uart_.transmitted().size(), 2u);
  EXPECT_EQ(uart_.drained_at_ps(), uart_.transmitted()[1].end_ps);
  clock_.AdvanceTo(t0 + 2 * 86'810'000 * kPs);
  EXPECT_EQ(Lsr(uart_), kLsrIdle);

  EXPECT_EQ(uart_.transmitted()[0].time_ps, t0);
  // The clock holds whole picoseconds, hence a tolerance of one.
  EXPECT_NEAR(static_cast<double>(uart_.transmitted()[1].time_ps - t0), 86'805'555.6, 1.0);
  EXPECT_EQ(uart_.text(), "ab");
}

TEST_F(UartTest, AFullFifoLosesTheNextByte) {
  // A part, the way its FCR is written, and how many bytes it takes in one instant. The shift
  // register adds one to the capacity: 1 + 1 without FIFOs, 16 + 1 and 64 + 1 with them.
  struct Case {
    const char* name;
    bool has_64;
    bool needs_dlab;
    uint8_t fcr;
    bool fcr_with_dlab;
    size_t accepted;  // FIFO (or holding register) plus the shift register
  };
  constexpr uint8_t kOn = Uart16550::kFcrFifoEnable;
  constexpr uint8_t kOn64 = Uart16550::kFcrFifoEnable | Uart16550::kFcrFifo64;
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
    // Where the case asks for it DLAB stays set after the line format is written, so the FCR write
    // inside Program() sees it.
    Program(uart, 1,
            c.fcr_with_dlab ? Uart16550::kLcrDlab | Uart16550::kLcr8N1 : Uart16550::kLcr8N1, c.fcr);
    // DLAB must be clear before sending, or the burst would go into the divisor latch.
    Wr(uart, Uart16550::kLcr, Uart16550::kLcr8N1);

    // Exactly as many bytes as fit, sent without letting time pass, so none drains before the
    // extra one arrives.
    const std::string burst(c.accepted, 'x');
    Send(uart, burst);
    EXPECT_TRUE(uart.lost_bytes().empty());
    EXPECT_EQ(Lsr(uart), 0x00);
    const uint64_t overrun_ps = clock_.now_ps();
    Wr(uart, Uart16550::kThr, '!');

    ASSERT_EQ(uart.lost_bytes().size(), 1u);
    // The newcomer is lost, not a byte already queued; the text below is the complete burst.
    EXPECT_EQ(uart.lost_bytes()[0].byte, '!');
    EXPECT_EQ(uart.lost_bytes()[0].time_ps, overrun_ps);
    EXPECT_EQ(uart.lost_bytes()[0].reason, UartLoss::kOverrun);
    // The drain time has to be taken after the burst, since it depends on the bytes then waiting.
    clock_.AdvanceTo(uart.drained_at_ps());
    EXPECT_EQ(uart.text(), burst);
    EXPECT_EQ(Lsr(uart), kLsrIdle);
  }
}

// Rate and format are fixed for a byte when it enters the shift register. Changing them in the
// middle of a character affects the bytes still waiting, not the one on its way.
TEST_F(UartTest, EachByteCarriesTheLineSettingsInForceWhenItStarts) {
  Program(uart_, 1, Uart16550::kLcr8N1, Uart16550::kFcrFifoEnable);
  Send(uart_, "xy");  // 'x' starts now, 'y' waits in the FIFO
  Wr(uart_, Uart16550::kLcr, Uart16550::kLcrDlab);
  // Only the low byte is rewritten; the high byte is still 0 from Program(), so the divisor is 12.
  Wr(uart_, Uart16550::kDll, 12);
  Wr(uart_, Uart16550::kLcr, 0x1A);  // 7E1
  // Asked after the change, so the time includes the slower second character.
  clock_.AdvanceTo(uart_.drained_at_ps());

  const auto& sent = uart_.transmitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].divisor, 1);
  EXPECT_EQ(sent[0].lcr, Uart16550::kLcr8N1);
  // The expected time is rounded to three decimals of a microsecond, so a nanosecond of difference
  // is allowed.
  EXPECT_NEAR(static_cast<double>(sent[0].end_ps - sent[0].time_ps), 86.806 * kUs, 1e3);
  EXPECT_EQ(sent[1].divisor, 12);
  EXPECT_EQ(sent[1].lcr, 0x1A);
  EXPECT_EQ(sent[1].time_ps, sent[0].end_ps);
  // 7E1 has ten bits as 8N1 does, so the twelvefold divisor alone makes the character twelve times
  // longer.
  EXPECT_NEAR(static_cast<double>(sent[1].end_ps - sent[1].time_ps), 1041.667 * kUs, 1e3);
}

TEST_F(UartTest, CharacterTimeFollowsTheFrame) {
  // A line format and how long one character takes in it: a start bit, the data bits, a parity bit
  // if enabled, and the stop bits. 8O1 is 1 + 8 + 1 + 1 = 11 bits. With five data bits the second
  // stop bit is only half as long, so 5N1.5 has 7.5.
  struct Case {
    const char* frame;
    uint16_t divisor;
    uint8_t lcr;
    double us;  // bits x divisor x 16 / 1.8432 MHz
  };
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
    // Rate and format are preset instead of programmed, and each case gets a fresh UART with an
    // idle transmitter.
    Uart16550 uart(clock_, Uart16550::Settings::LeftByFirmware(kBase, c.divisor, c.lcr));
    // The clock is shared and keeps running from case to case, so times are measured from here.
    // The divisor 0 row alone moves it by more than five seconds.
    const uint64_t t0 = clock_.now_ps();
    const auto end = static_cast<uint64_t>(c.us * kUs);
    Wr(uart, Uart16550::kThr, 'z');
    // Looks 10 ns before and 10 ns after the expected end, far less than the half bit that
    // separates the closest frames.
    clock_.AdvanceTo(t0 + end - 10'000 * kPs);
    EXPECT_EQ(Lsr(uart), Uart16550::kLsrThre);
    clock_.AdvanceTo(t0 + end + 10'000 * kPs);
    EXPECT_EQ(Lsr(uart), kLsrIdle);
  }
}

TEST_F(UartTest, ModemStatusFromSettingsAndLoopBack) {
  // The two low bits of the counter run through the four combinations of CTS and DSR.
  for (unsigned lines = 0; lines < 4; ++lines) {
    Uart16550::Settings settings;
    settings.cts = (lines & 1) != 0;
    settings.dsr = (lines & 2) != 0;
    Uart16550 uart(clock_, settings);
    EXPECT_EQ(Rd(uart, Uart16550::kMsr),
              (settings.cts ? Uart16550::kMsrCts : 0) | (settings.dsr ? Uart16550::kMsrDsr : 0));
  }
  uart_.SetModemStatus(true, false);
  EXPECT_EQ(Rd(uart_, Uart16550::kMsr), Uart16550::kMsrCts);
  // Loop-back with DTR: DSR follows DTR, CTS follows RTS.
  Wr(uart_, Uart16550::kMcr, Uart16550::kMcrLoop | Uart16550::kMcrDtr);
  // CTS was asserted from outside just before. In loop-back it follows RTS, which is clear, so it
  // must be gone.
  EXPECT_EQ(Rd(uart_, Uart16550::kMsr), Uart16550::kMsrDsr);
}

TEST_F(UartTest, LoopBackReturnsEachModemControlOutputOnItsStatusInput) {
  struct Case {
    const char* name;
    uint8_t outputs;  // MCR besides its loop bit
    uint8_t msr;
  };
  constexpr uint8_t kAllOutputs =
      Uart16550::kMcrDtr | Uart16550::kMcrRts | Uart16550::kMcrOut1 | Uart16550::kMcrOut2;
  const Case cases[] = {
      {"none, whatever the cable says", 0x00, 0x00},
      {"DTR to DSR", Uart16550::kMcrDtr, Uart16550::kMsrDsr},
      {"RTS to CTS", Uart16550::kMcrRts, Uart16550::kMsrCts},
      {"OUT1 to RI", Uart16550::kMcrOut1, Uart16550::kMsrRi},
      {"OUT2 to DCD", Uart16550::kMcrOut2, Uart16550::kMsrDcd},
      {"all four", kAllOutputs,
       Uart16550::kMsrCts | Uart16550::kMsrDsr | Uart16550::kMsrRi | Uart16550::kMsrDcd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uart16550::Settings settings;
    // Both outside lines are asserted in every case, so an input that still leaked through in
    // loop-back would show in the first row, where MSR must be 0.
    settings.cts = true;
    settings.dsr = true;
    Uart16550 uart(clock_, settings);
    // The loop bit and the outputs are written together; the status inputs reflect them at the
    // very next read.
    Wr(uart, Uart16550::kMcr, Uart16550::kMcrLoop | c.outputs);
    EXPECT_EQ(Rd(uart, Uart16550::kMsr), c.msr);
  }
}

TEST_F(UartTest, BytesSentInLoopBackOrDuringABreakDoNotReachTheLine) {
  struct Case {
    const char* name;
    uint8_t lcr;
    uint8_t mcr;
  };
  const Case cases[] = {{"break", Uart16550::kLcrSetBreak | Uart16550::kLcr8N1, 0x00},
                        {"loop-back", Uart16550::kLcr8N1, Uart16550::kMcrLoop}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The break or loop-back state is preset, so it is in force before the first byte is written.
    Uart16550::Settings settings = Uart16550::Settings::LeftByFirmware(kBase, 1, c.lcr);
    settings.preset_mcr = c.mcr;
    Uart16550 uart(clock_, settings);
    Send(uart, "hi");
    clock_.AdvanceTo(uart.drained_at_ps());
    // The transmitter runs as usual and both bytes are listed with their times, but they are
    // marked as not on the line, and text() leaves such bytes out.
    EXPECT_EQ(uart.transmitted().size(), 2u);
    EXPECT_FALSE(uart.transmitted()[0].on_line);
    EXPECT_EQ(uart.text(), "");
  }
}

TEST_F(UartTest, LeftByEarlierFirmwareShowsItsRateFormatAndFifos) {
  constexpr uint8_t kMcr = Uart16550::kMcrDtr | Uart16550::kMcrRts | Uart16550::kMcrOut2;
  // Uses the second port's base so that Claims() below can show the UART answering at its
  // configured address and not at the default one.
  Uart16550::Settings settings =
      Uart16550::Settings::LeftByFirmware(kCom2.base, 12, Uart16550::kLcr8N1);
  settings.preset_ier = Uart16550::kIerErbfi;
  settings.preset_mcr = kMcr;
  Uart16550 uart(clock_, settings);

  EXPECT_EQ(Rd(uart, Uart16550::kLcr), Uart16550::kLcr8N1);
  EXPECT_EQ(Rd(uart, Uart16550::kIir), kIirFifosOn);
  EXPECT_EQ(Rd(uart, Uart16550::kIer), Uart16550::kIerErbfi);
  EXPECT_EQ(Rd(uart, Uart16550::kMcr), kMcr);
  EXPECT_EQ(Rd(uart, Uart16550::kLsr), kLsrIdle);
  // DLAB is added while the format bits are kept, so the divisor can be read without altering the
  // line format; 115200 / 12 is the 9600 baud expected next.
  Wr(uart, Uart16550::kLcr, Uart16550::kLcrDlab | Uart16550::kLcr8N1);
  EXPECT_EQ(Rd(uart, Uart16550::kDll), 12);
  EXPECT_EQ(Rd(uart, Uart16550::kDlm), 0);
  EXPECT_EQ(uart.baud(), 9600u);
  // The FIFOs are on by default in these settings, and the model reports this as if software had
  // written the enable bit.
  EXPECT_EQ(uart.last_fcr(), Uart16550::kFcrFifoEnable);
  EXPECT_FALSE(uart.Claims(kCom1.base));
  // The range is half open: the last register belongs to the UART, the address after it does not.
  EXPECT_TRUE(uart.Claims(kCom2.base + Uart16550::kRegisterCount - 1));
  EXPECT_FALSE(uart.Claims(kCom2.base + Uart16550::kRegisterCount));
}

// Earlier firmware's last byte is still shifting when the machine starts: the holding register
// is empty at once, the transmitter only one character time (at the rate it was sent) later.
TEST_F(UartTest, AByteLeftShiftingKeepsTemtClearUntilItsStopBit) {
  Uart16550::Settings settings = Uart16550::Settings::LeftByFirmware(kBase, 12, Uart16550::kLcr8N1);
  settings.preset_shifting = '\n';
  // The clock is moved before the UART exists, so the test can tell that the leftover byte starts
  // when the UART is constructed and not at time zero.
  clock_.AdvanceTo(5 * kUs);
  Uart16550 uart(clock_, settings);
  const uint64_t stop_ps = 5 * kUs + Uart16550::CharacterTimePs(12, Uart16550::kLcr8N1);

  EXPECT_EQ(Lsr(uart), Uart16550::kLsrThre);
  EXPECT_EQ(uart.ReadStableUntil(kBase + Uart16550::kLsr, 8), stop_ps);
  // One picosecond before the end the transmitter is still busy, so the change falls exactly on
  // the computed stop time.
  clock_.AdvanceTo(stop_ps - 1);
  EXPECT_EQ(Lsr(uart), Uart16550::kLsrThre);
  clock_.AdvanceTo(stop_ps);
  EXPECT_EQ(Lsr(uart), kLsrIdle);

  // The leftover byte is recorded like one written by software, with its start time, divisor and
  // text.
  ASSERT_EQ(uart.transmitted().size(), 1u);
  EXPECT_EQ(uart.transmitted()[0].time_ps, 5 * kUs);
  EXPECT_EQ(uart.transmitted()[0].divisor, 12);
  EXPECT_EQ(uart.text(), "\n");
  EXPECT_TRUE(uart.lost_bytes().empty());
}

// A byte written behind it waits in the holding register: nothing is lost, and it follows.
TEST_F(UartTest, AByteWrittenBehindTheShiftingOneFollowsIt) {
  // With FIFOs off there is a single holding register. The preset byte must occupy the shift
  // register and not this one, or 'b' would overrun.
  Uart16550::Settings settings =
      Uart16550::Settings::LeftByFirmware(kBase, 1, Uart16550::kLcr8N1, /*fifo_on=*/false);
  settings.preset_shifting = 'a';
  Uart16550 uart(clock_, settings);
  Wr(uart, Uart16550::kThr, 'b');
  // Neither bit is set: 'b' fills the holding register while 'a' is shifting.
  EXPECT_EQ(Lsr(uart), 0x00);
  clock_.Advance(10'000 * kUs);
  EXPECT_EQ(uart.text(), "ab");
  EXPECT_TRUE(uart.lost_bytes().empty());
}

TEST_F(UartTest, MemoryMappedAtStrideFourWith32BitAccesses) {
  Uart16550::Settings settings;
  settings.base = 0xFE03'2000;
  // Register n lies at base + 4n, which puts LCR at base + 0x0C and LSR at base + 0x14. Eight
  // registers take 32 bytes, so the last address claimed is base + 31.
  settings.stride = 4;
  Uart16550 uart(clock_, settings);
  const uint64_t base = settings.base;

  uart.Write(base + 4 * Uart16550::kLcr, 32, Uart16550::kLcrDlab);
  uart.Write(base + 4 * Uart16550::kDll, 32, 0x02);
  uart.Write(base + 4 * Uart16550::kDlm, 32, 0x00);
  uart.Write(base + 4 * Uart16550::kLcr, 32, Uart16550::kLcr8N1);
  uart.Write(base + 4 * Uart16550::kThr, 32, 'M');
  // An 8-bit access at the start of a slot is as good as a 32-bit one; the value is read back at
  // the other width below.
  uart.Write(base + 4 * Uart16550::kScr, 8, 0x77);

  EXPECT_EQ(uart.divisor(), 2);
  // 'M' is shifting and nothing waits behind it, so THRE stands alone.
  EXPECT_EQ(uart.Read(base + 4 * Uart16550::kLsr, 32), Uart16550::kLsrThre);
  EXPECT_EQ(uart.Read(base + 4 * Uart16550::kScr, 32), 0x77u);
  EXPECT_EQ(uart.text(), "M");
  EXPECT_TRUE(uart.odd_accesses().empty());
  EXPECT_TRUE(uart.Claims(base + 31));
  EXPECT_FALSE(uart.Claims(base + 32));

  // The bytes between registers are no registers.
  EXPECT_EQ(uart.Read(base + 4 * Uart16550::kLsr + 1, 8), 0xFFu);
  // Counted after the valid accesses have been shown to leave no record, so the single entry is
  // the read at LSR + 1.
  ASSERT_EQ(uart.odd_accesses().size(), 1u);
  EXPECT_EQ(uart.odd_accesses()[0].kind, UartOddKind::kBetweenRegisters);
}

TEST_F(UartTest, AccessesThatAreNoRegisterAccessAreRecordedAndHaveNoEffect) {
  Program(uart_, 1, Uart16550::kLcr8N1, Uart16550::kFcrFifoEnable);
  // Moves the clock off zero, so the time stamped on the first record can be checked.
  clock_.Advance(5 * kUs);
  // A 16-bit access at stride 1 would span two registers. It is refused as a whole, and the read
  // gives ones at its full width.
  EXPECT_EQ(uart_.Read(kBase + Uart16550::kLsr, 16), 0xFFFFu);
  // Neither byte may be sent, though the low one lies at the transmit register; the list of
  // transmitted bytes stays empty.
  uart_.Write(kBase + Uart16550::kThr, 16, 0x4241);
  uart_.Write(kBase + Uart16550::kLsr, 8, 0x00);
  uart_.Write(kBase + Uart16550::kMsr, 8, Uart16550::kMsrCts | Uart16550::kMsrDsr);

  EXPECT_TRUE(uart_.transmitted().empty());
  EXPECT_EQ(Rd(uart_, Uart16550::kLsr), kLsrIdle);
  EXPECT_EQ(Rd(uart_, Uart16550::kMsr), 0x00);
  const auto& odd = uart_.odd_accesses();
  // One record for each refused access, in order. A record keeps the direction, the time and the
  // full value written, while the LSR and MSR reads just above add none.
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
  Program(uart_, 1, Uart16550::kLcr8N1, Uart16550::kFcrFifoEnable);
  // Collects the register and the modelled value of each question, to prove both that every read
  // asks and that the model's own value is handed over.
  std::vector<std::pair<unsigned, uint8_t>> asked;
  uart_.SetReadAnswer([&](unsigned reg, uint8_t modelled) -> std::optional<uint8_t> {
    asked.emplace_back(reg, modelled);
    if (reg == Uart16550::kLsr) return uint8_t{0x00};
    if (reg == Uart16550::kIir) return Uart16550::kIirFifosEnabledEarlyPart;
    // An empty answer lets the modelled value through, as the LCR read shows.
    return std::nullopt;
  });

  EXPECT_EQ(Rd(uart_, Uart16550::kLsr), 0x00);
  EXPECT_EQ(Rd(uart_, Uart16550::kIir), Uart16550::kIirFifosEnabledEarlyPart);
  EXPECT_EQ(Rd(uart_, Uart16550::kLcr), Uart16550::kLcr8N1);
  const std::vector<std::pair<unsigned, uint8_t>> expected = {
      {Uart16550::kLsr, kLsrIdle},
      {Uart16550::kIir, kIirFifosOn},
      {Uart16550::kLcr, Uart16550::kLcr8N1}};
  // Compared before anything is sent: the list holds the three reads in order, with the idle LSR
  // the model had and not the 0x00 that was returned.
  EXPECT_EQ(asked, expected);

  // The transmitter the answers hide still sends, and its idle state returns with the model.
  Send(uart_, "z");
  // 'z' is shifting, so without an answer installed this would name the end of its stop bit. The
  // answer may change its mind at any read, so no stable time can be promised.
  EXPECT_EQ(uart_.ReadStableUntil(kBase + Uart16550::kLsr, 8), std::nullopt)
      << "no poll may be leaped over while the answers decide what it reads";
  clock_.Advance(1000 * kUs);
  EXPECT_EQ(uart_.text(), "z");
  // A null answer removes the replacement, and reads return to the model's state.
  uart_.SetReadAnswer(nullptr);
  EXPECT_EQ(Rd(uart_, Uart16550::kLsr), kLsrIdle);
  EXPECT_EQ(Rd(uart_, Uart16550::kIir), kIirFifosOn);
}

// An access that is no register access never reaches the answer: it reads all ones as before.
TEST_F(UartTest, ReadAnswersAreNotAskedForOddAccesses) {
  // Counts the questions, because the all-ones result alone would not prove that the answer was
  // left out.
  unsigned asked = 0;
  uart_.SetReadAnswer([&](unsigned, uint8_t) -> std::optional<uint8_t> {
    ++asked;
    return uint8_t{0x00};
  });
  // The register itself is valid and the width is wrong; the answer's 0x00 would be visible in the
  // result if it had been used.
  EXPECT_EQ(uart_.Read(kBase + Uart16550::kLsr, 16), 0xFFFFu);
  EXPECT_EQ(asked, 0u);
}

}  // namespace
}  // namespace emu
