// The 16550 UART model: register decoding, FIFO control and transmit timing.
#include "Emulator/Devices/Uart16550.h"

#include <algorithm>
#include <array>

namespace emu {

namespace {

using Uart = Uart16550;

// Bits the 16550 implements; the others read as zero.
constexpr uint8_t kIerMask = UART_IER_ERBFI | UART_IER_ETBEI | UART_IER_ELSI | UART_IER_EDSSI;
constexpr uint8_t kMcrMask =
    UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT1 | UART_MCR_OUT2 | UART_MCR_LOOP;

// In loop-back the data sheet wires each modem control output to a modem status input.
struct LoopBackWire {
  uint8_t mcr;
  uint8_t msr;
};
constexpr std::array<LoopBackWire, 4> kLoopBack = {{{UART_MCR_DTR, UART_MSR_DSR},
                                                    {UART_MCR_RTS, UART_MSR_CTS},
                                                    {UART_MCR_OUT1, UART_MSR_RI},
                                                    {UART_MCR_OUT2, UART_MSR_DCD}}};

}  // namespace

uint64_t Uart16550::CharacterTimePs(uint16_t divisor, uint8_t lcr) {
  const uint64_t clocks_per_bit =
      UART_CLOCKS_PER_BIT * (divisor == 0 ? uint64_t{UART_DIVISOR_ZERO_COUNTS} : divisor);
  const unsigned parity_bits = (lcr & UART_LCR_PEN) != 0 ? 1 : 0;
  const unsigned halves = 2 * (1 + DataBits(lcr) + parity_bits) + StopBitHalves(lcr);
  return static_cast<uint64_t>(static_cast<unsigned __int128>(clocks_per_bit) * halves *
                               VirtualClock::kPicosecondsPerSecond /
                               (2 * uint64_t{UART_REFERENCE_HZ}));
}

void UartTransmitter::Start(uint8_t byte, uint64_t start_ps, const UartLine& line) {
  shift_end_ps_ = start_ps + line.character_ps;
  sent_.push_back({byte, start_ps, shift_end_ps_, line.divisor, line.lcr, line.on_line()});
}

void UartTransmitter::CatchUp(uint64_t now_ps, const UartLine& line) {
  // A queued byte was accepted while the shift register was busy, so it starts exactly when the
  // shift register frees up.
  while (!queue_.empty() && shift_end_ps_ <= now_ps) {
    // Start moves shift_end_ps_ on by one character, which is what ends the loop. With the shift
    // register free at 100, a character time of 100 and now at 350, queued bytes start at 100, 200
    // and 300, and a fourth waits for 400.
    Start(queue_.front(), shift_end_ps_, line);
    queue_.pop_front();
  }
}

bool UartTransmitter::Accept(uint8_t byte, uint64_t now_ps, const UartLine& line, size_t depth) {
  // A byte for an idle transmitter skips the queue, so a burst fits one byte more than the depth:
  // 2 without FIFOs, 17 with a 16-byte FIFO.
  if (empty(now_ps)) {
    Start(byte, now_ps, line);
    return true;
  }
  // The cap at kCapacity keeps push_back from overwriting the oldest byte in the ring.
  if (queue_.size() >= std::min(depth, Fifo::kCapacity)) return false;
  queue_.push_back(byte);
  return true;
}

std::vector<uint8_t> UartTransmitter::DiscardQueued() {
  std::vector<uint8_t> discarded = queue_.contents();
  queue_.clear();
  return discarded;
}

uint64_t UartTransmitter::drained_at_ps(const UartLine& line) const {
  return shift_end_ps_ + queue_.size() * line.character_ps;
}

Uart16550::Uart16550(const VirtualClock& clock, Settings settings, UartRecording recording)
    : clock_(clock),
      settings_(settings),
      stride_(std::max<uint32_t>(settings.stride, 1)),
      line_{settings.preset_divisor, settings.preset_lcr,
            static_cast<uint8_t>(settings.preset_mcr & kMcrMask),
            CharacterTimePs(settings.preset_divisor, settings.preset_lcr)},
      ier_(settings.preset_ier & kIerMask),
      scr_(settings.preset_scr),
      last_fcr_(settings.preset_fifo_on ? UART_FCR_FIFO_ENABLE : 0),
      fifo_enabled_(settings.preset_fifo_on && settings.has_fifos),
      cts_(settings.cts),
      dsr_(settings.dsr) {
  tx_.AdoptSent(std::move(recording.sent));
  lost_ = std::move(recording.lost);
  lost_.clear();
  if (settings.preset_shifting && !settings.transmitter_stuck) {
    tx_.Accept(*settings.preset_shifting, clock_.now_ps(), line_, fifo_depth());
  }
}

const std::vector<TransmittedByte>& Uart16550::transmitted() const {
  Sync();
  return tx_.sent();
}

UartRecording Uart16550::TakeRecording() { return {tx_.TakeSent(), std::move(lost_)}; }

std::string Uart16550::text() const {
  std::string text;
  text.reserve(transmitted().size());
  for (const TransmittedByte& sent : transmitted()) {
    if (sent.on_line) text.push_back(static_cast<char>(sent.byte));
  }
  return text;
}

uint64_t Uart16550::drained_at_ps() const {
  Sync();
  return tx_.drained_at_ps(line_);
}

size_t Uart16550::fifo_depth() const {
  // Must be tested first: fifo64_ keeps its value while the FIFOs are off.
  if (!fifo_enabled_) return 1;
  return fifo64_ ? 64 : 16;
}

void Uart16550::RecordOdd(uint64_t address, unsigned width, bool write, uint64_t value,
                          UartOddKind kind) {
  odd_.push_back({clock_.now_ps(), address, width, write, value, kind});
}

unsigned Uart16550::Decode(uint64_t address, unsigned width, bool write, uint64_t value) {
  const unsigned reg = RegisterNumberAt(address);
  if (reg == kNoRegister) {
    RecordOdd(address, width, write, value, UartOddKind::kBetweenRegisters);
    return kNoRegister;
  }
  if (width > 8 * stride_) {
    RecordOdd(address, width, write, value, UartOddKind::kTooWide);
    return kNoRegister;
  }
  if (write && (reg == UART_LSR || reg == UART_MSR)) {
    RecordOdd(address, width, write, value, UartOddKind::kReadOnlyRegister);
    return kNoRegister;
  }
  return reg;
}

uint64_t Uart16550::Read(uint64_t address, unsigned width) {
  const unsigned reg = Decode(address, width, false, 0);
  if (reg == kNoRegister) return AllOnes(width);
  Sync();
  const uint8_t modelled = ReadRegister(reg);
  if (read_answer_) {
    if (const std::optional<uint8_t> answer = read_answer_(reg, modelled)) return *answer;
  }
  return modelled;
}

uint64_t Uart16550::ReadStableUntil(uint64_t address, unsigned width) const {
  if (RegisterNumberAt(address) != UART_LSR || width > 8 * stride_) return kNotStable;
  if (read_answer_ && (!answer_pending_ || answer_pending_(UART_LSR))) return kNotStable;
  if (settings_.transmitter_stuck) return kStableForever;
  const uint64_t shift_end = tx_.shift_end_ps();
  if (shift_end <= clock_.now_ps()) return kNotStable;  // idle: LSR stays as it is
  return shift_end;
}

bool Uart16550::ReadFixedUntilWritten(uint64_t address, unsigned width) const {
  // An access that is no register access is recorded as odd each time: repeating it is not
  // without effect.
  const std::optional<unsigned> at = RegisterAt(address);
  if (!at || width > 8 * stride_) return false;
  if (read_answer_ && (!answer_pending_ || answer_pending_(*at))) return false;
  return *at != UART_LSR || settings_.transmitter_stuck || tx_.empty(clock_.now_ps());
}

void Uart16550::Write(uint64_t address, unsigned width, uint64_t value) {
  const unsigned reg = Decode(address, width, true, value);
  if (reg == kNoRegister) return;
  Sync();
  WriteRegister(reg, static_cast<uint8_t>(value));
}

uint8_t Uart16550::ReadRegister(unsigned reg) const {
  switch (reg) {
    case UART_RBR:
      return dlab() ? static_cast<uint8_t>(line_.divisor) : 0;
    case UART_IER:
      return dlab() ? static_cast<uint8_t>(line_.divisor >> 8) : ier_;
    case UART_IIR: {
      uint8_t iir = UART_IIR_NO_INTERRUPT_PENDING;
      if (fifo_enabled_) {
        iir |= settings_.fifo_status_early_part ? UART_IIR_FIFOS_ENABLED_EARLY_PART
                                                : UART_IIR_FIFOS_ENABLED;
        if (fifo64_) iir |= UART_IIR_FIFO64;
      }
      return iir;
    }
    case UART_LCR:
      return line_.lcr;
    case UART_MCR:
      return line_.mcr;
    case UART_LSR: {
      if (settings_.transmitter_stuck) return 0;
      const uint64_t now = clock_.now_ps();
      return (tx_.holding_empty() ? UART_LSR_THRE : 0) | (tx_.empty(now) ? UART_LSR_TEMT : 0);
    }
    case UART_MSR:
      if ((line_.mcr & UART_MCR_LOOP) != 0) {
        uint8_t msr = 0;
        for (const LoopBackWire& wire : kLoopBack) {
          if ((line_.mcr & wire.mcr) != 0) msr |= wire.msr;
        }
        return msr;
      }
      return (cts_ ? UART_MSR_CTS : 0) | (dsr_ ? UART_MSR_DSR : 0);
    default:
      return scr_;
  }
}

void Uart16550::WriteRegister(unsigned reg, uint8_t value) {
  switch (reg) {
    case UART_THR:
      if (dlab()) {
        line_.divisor = static_cast<uint16_t>((line_.divisor & 0xFF00) | value);
        Retime();
      } else if (settings_.transmitter_stuck ||
                 !tx_.Accept(value, clock_.now_ps(), line_, fifo_depth())) {
        lost_.push_back({value, clock_.now_ps(), UartLoss::kOverrun});
      }
      return;
    case UART_IER:
      if (dlab()) {
        line_.divisor = static_cast<uint16_t>((line_.divisor & 0x00FF) | (value << 8));
        Retime();
      } else {
        ier_ = value & kIerMask;
      }
      return;
    case UART_FCR:
      WriteFcr(value);
      return;
    case UART_LCR:
      line_.lcr = value;
      Retime();
      return;
    case UART_MCR:
      line_.mcr = value & kMcrMask;
      return;
    default:
      scr_ = value;
      return;
  }
}

void Uart16550::WriteFcr(uint8_t value) {
  last_fcr_ = value;
  fcr_written_ = true;
  // The 16450 decodes no FCR: the write reaches nothing, and IIR bits 7:6 stay 0.
  if (!settings_.has_fifos) return;
  // The data sheet: with FIFO enable clear the other bits are not programmed, and a change between
  // FIFO and non-FIFO mode clears the FIFOs.
  if ((value & UART_FCR_FIFO_ENABLE) == 0) {
    if (fifo_enabled_) Discard();
    fifo_enabled_ = false;
    return;
  }
  if (!fifo_enabled_ || (value & UART_FCR_XMIT_FIFO_RESET) != 0) Discard();
  fifo_enabled_ = true;
  if (settings_.has_64_byte_fifo && (dlab() || !settings_.fifo64_needs_dlab)) {
    fifo64_ = (value & UART_FCR_FIFO64) != 0;
  }
}

// The byte in the shift register is not touched and still goes out; only waiting bytes are logged
// as lost, all with the current time.
void Uart16550::Discard() {
  for (uint8_t byte : tx_.DiscardQueued()) {
    lost_.push_back({byte, clock_.now_ps(), UartLoss::kFifoReset});
  }
}

}  // namespace emu
