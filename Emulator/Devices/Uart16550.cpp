// The 16550 UART model: register decoding, FIFO control and transmit timing.
#include "Emulator/Devices/Uart16550.h"

#include <algorithm>

namespace emu {

namespace {

// Bits the 16550 implements; the others read as zero.
constexpr uint8_t kIerMask = 0x0F;
constexpr uint8_t kMcrMask = 0x1F;

constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrTxReset = 0x04;
constexpr uint8_t kFcr64Byte = 0x20;

constexpr uint8_t kIirNoInterrupt = 0x01;
constexpr uint8_t kIirFifo64 = 0x20;
constexpr uint8_t kIirFifosOn = 0xC0;
constexpr uint8_t kIirFifosOnEarlyPart = 0x80;

}  // namespace

uint64_t Uart16550::CharacterTimePs(uint16_t divisor, uint8_t lcr) {
  const uint64_t clocks_per_bit = 16 * (divisor == 0 ? uint64_t{65536} : divisor);
  const unsigned data_bits = 5 + (lcr & 0x03);
  const unsigned parity_bits = (lcr & 0x08) != 0 ? 1 : 0;
  // Stop bits in halves: 1, or with LCR bit 2 two, except 1.5 for 5-bit characters.
  const unsigned stop_halves = (lcr & 0x04) == 0 ? 2 : (data_bits == 5 ? 3 : 4);
  const unsigned halves = 2 * (1 + data_bits + parity_bits) + stop_halves;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(clocks_per_bit) * halves *
                               VirtualClock::kPicosecondsPerSecond / (2 * kReferenceHz));
}

void UartTransmitter::Start(uint8_t byte, uint64_t start_ps, const UartLine& line) {
  shift_end_ps_ = start_ps + Uart16550::CharacterTimePs(line.divisor, line.lcr);
  sent_.push_back({byte, start_ps, shift_end_ps_, line.divisor, line.lcr, line.on_line()});
}

void UartTransmitter::CatchUp(uint64_t now_ps, const UartLine& line) {
  // A queued byte was accepted while the shift register was busy, so it starts exactly when the
  // shift register frees up.
  while (!queue_.empty() && shift_end_ps_ <= now_ps) {
    Start(queue_.front(), shift_end_ps_, line);
    queue_.pop_front();
  }
}

bool UartTransmitter::Accept(uint8_t byte, uint64_t now_ps, const UartLine& line, size_t depth) {
  if (empty(now_ps)) {
    Start(byte, now_ps, line);
    return true;
  }
  if (queue_.size() >= depth) return false;
  queue_.push_back(byte);
  return true;
}

std::vector<uint8_t> UartTransmitter::DiscardQueued() {
  std::vector<uint8_t> discarded(queue_.begin(), queue_.end());
  queue_.clear();
  return discarded;
}

uint64_t UartTransmitter::drained_at_ps(const UartLine& line) const {
  return shift_end_ps_ + queue_.size() * Uart16550::CharacterTimePs(line.divisor, line.lcr);
}

Uart16550::Uart16550(const VirtualClock& clock, Settings settings)
    : clock_(clock),
      settings_(settings),
      stride_(std::max<uint32_t>(settings.stride, 1)),
      line_{settings.preset_divisor, settings.preset_lcr,
            static_cast<uint8_t>(settings.preset_mcr & kMcrMask)},
      ier_(settings.preset_ier & kIerMask),
      scr_(settings.preset_scr),
      last_fcr_(settings.preset_fifo_on ? kFcrEnable : 0),
      fifo_enabled_(settings.preset_fifo_on),
      cts_(settings.cts),
      dsr_(settings.dsr) {}

bool Uart16550::Claims(uint64_t address) const {
  return address >= settings_.base && address - settings_.base < window_size();
}

const std::vector<TransmittedByte>& Uart16550::transmitted() const {
  Sync();
  return tx_.sent();
}

std::string Uart16550::text() const {
  std::string text;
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
  if (!fifo_enabled_) return 1;
  return fifo64_ ? 64 : 16;
}

void Uart16550::RecordOdd(uint64_t address, unsigned width, bool write, uint64_t value,
                          UartOddKind kind) {
  odd_.push_back({clock_.now_ps(), address, width, write, value, kind});
}

std::optional<unsigned> Uart16550::Decode(uint64_t address, unsigned width, bool write,
                                          uint64_t value) {
  const uint64_t offset = address - settings_.base;
  if (!Claims(address) || offset % stride_ != 0) {
    RecordOdd(address, width, write, value, UartOddKind::kBetweenRegisters);
    return std::nullopt;
  }
  if (width > 8 * stride_) {
    RecordOdd(address, width, write, value, UartOddKind::kTooWide);
    return std::nullopt;
  }
  const auto reg = static_cast<unsigned>(offset / stride_);
  if (write && (reg == kLsr || reg == kMsr)) {
    RecordOdd(address, width, write, value, UartOddKind::kReadOnlyRegister);
    return std::nullopt;
  }
  return reg;
}

uint64_t Uart16550::Read(uint64_t address, unsigned width) {
  const std::optional<unsigned> reg = Decode(address, width, false, 0);
  if (!reg) return AllOnes(width);
  Sync();
  return ReadRegister(*reg);
}

void Uart16550::Write(uint64_t address, unsigned width, uint64_t value) {
  const std::optional<unsigned> reg = Decode(address, width, true, value);
  if (!reg) return;
  Sync();
  WriteRegister(*reg, static_cast<uint8_t>(value));
}

uint8_t Uart16550::ReadRegister(unsigned reg) const {
  switch (reg) {
    case kRbr:
      return dlab() ? static_cast<uint8_t>(line_.divisor) : 0;
    case kIer:
      return dlab() ? static_cast<uint8_t>(line_.divisor >> 8) : ier_;
    case kIir: {
      uint8_t iir = kIirNoInterrupt;
      if (fifo_enabled_) {
        iir |= settings_.fifo_status_early_part ? kIirFifosOnEarlyPart : kIirFifosOn;
        if (fifo64_) iir |= kIirFifo64;
      }
      return iir;
    }
    case kLcr:
      return line_.lcr;
    case kMcr:
      return line_.mcr;
    case kLsr: {
      const uint64_t now = clock_.now_ps();
      return (tx_.holding_empty() ? kLsrThre : 0) | (tx_.empty(now) ? kLsrTemt : 0);
    }
    case kMsr:
      if ((line_.mcr & 0x10) != 0) {
        // Loop-back: DTR, RTS, OUT1 and OUT2 come back as DSR, CTS, RI and DCD.
        const uint8_t m = line_.mcr;
        return static_cast<uint8_t>(((m & 0x02) << 3) | ((m & 0x01) << 5) | ((m & 0x04) << 4) |
                                    ((m & 0x08) << 4));
      }
      return (cts_ ? kMsrCts : 0) | (dsr_ ? kMsrDsr : 0);
    default:
      return scr_;
  }
}

void Uart16550::WriteRegister(unsigned reg, uint8_t value) {
  switch (reg) {
    case kThr:
      if (dlab()) {
        line_.divisor = static_cast<uint16_t>((line_.divisor & 0xFF00) | value);
      } else if (!tx_.Accept(value, clock_.now_ps(), line_, fifo_depth())) {
        lost_.push_back({value, clock_.now_ps(), UartLoss::kOverrun});
      }
      return;
    case kIer:
      if (dlab()) {
        line_.divisor = static_cast<uint16_t>((line_.divisor & 0x00FF) | (value << 8));
      } else {
        ier_ = value & kIerMask;
      }
      return;
    case kFcr:
      WriteFcr(value);
      return;
    case kLcr:
      line_.lcr = value;
      return;
    case kMcr:
      line_.mcr = value & kMcrMask;
      return;
    default:
      scr_ = value;
      return;
  }
}

void Uart16550::WriteFcr(uint8_t value) {
  last_fcr_ = value;
  // The data sheet: with bit 0 clear the other bits are not programmed, and a change between
  // FIFO and non-FIFO mode clears the FIFOs.
  if ((value & kFcrEnable) == 0) {
    if (fifo_enabled_) Discard();
    fifo_enabled_ = false;
    return;
  }
  if (!fifo_enabled_ || (value & kFcrTxReset) != 0) Discard();
  fifo_enabled_ = true;
  if (settings_.has_64_byte_fifo && (dlab() || !settings_.fifo64_needs_dlab)) {
    fifo64_ = (value & kFcr64Byte) != 0;
  }
}

void Uart16550::Discard() {
  for (uint8_t byte : tx_.DiscardQueued()) {
    lost_.push_back({byte, clock_.now_ps(), UartLoss::kFifoReset});
  }
}

}  // namespace emu
