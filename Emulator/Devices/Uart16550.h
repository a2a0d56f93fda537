// A 16550-compatible UART as the console firmware sees it: the register file of the 16550 data
// sheet, a transmit FIFO and shift register timed by the divisor latch and the line format, and a
// record of every byte that went out. There is no receiver: RBR reads 0 and LSR never shows data.
//
// Time is the machine's virtual clock. Nothing runs in the background: the transmitter catches
// up with the clock whenever the UART is accessed or observed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Machine/Bus.h"
#include "Emulator/Machine/VirtualClock.h"

namespace emu {

// The line settings a character is sent with: what the peer must match to read it.
struct UartLine {
  uint16_t divisor = 0;  // divisor latch; 0 is taken as 65536, as the data sheet's counter does
  uint8_t lcr = 0;       // line control register
  uint8_t mcr = 0;       // modem control register (its loop bit keeps characters off the line)
  // One character's time on this line (Uart16550::CharacterTimePs of divisor and lcr), worked out
  // again by the UART whenever it takes a new divisor or line control value: it is asked for
  // every byte sent, and its 128-bit division costs more than the rest of sending one.
  uint64_t character_ps = 0;

  // Whether a character sent now reaches the serial output: not while a break holds the line
  // and not in loop-back mode, where the output stays marking.
  bool on_line() const;
};

// One character, captured when it moved into the shift register (the start bit's time).
struct TransmittedByte {
  uint8_t byte;
  uint64_t time_ps;  // start of the start bit
  uint64_t end_ps;   // end of the last stop bit
  uint16_t divisor;  // as in the divisor latch (0 means 65536)
  uint8_t lcr;
  bool on_line;  // false: sent during a break or in loop-back mode, so no peer received it
};

enum class UartLoss {
  kOverrun,    // written to THR while the holding register or FIFO was full
  kFifoReset,  // queued, then discarded by an FCR transmit FIFO reset or a FIFO mode change
};

struct LostByte {
  uint8_t byte;
  uint64_t time_ps;
  UartLoss reason;
};

enum class UartOddKind {
  kTooWide,           // wider than the register's window (e.g. a 16-bit access at stride 1)
  kBetweenRegisters,  // inside the window but not at a register (stride above 1)
  kReadOnlyRegister,  // a write to LSR or MSR, which the data sheet reserves for reading
};

// An access the UART did not serve as a register access: reads of it return all ones and
// writes have no effect.
struct OddAccess {
  uint64_t time_ps;
  uint64_t address;
  unsigned width;
  bool write;
  uint64_t value;
  UartOddKind kind;
};

// Where a UART records the bytes it sent and lost. A run of boots hands each new UART the storage
// the last one left (Uart16550::TakeRecording), so that recording a console's bytes grows no
// buffer once the first boots have sized it: the UART clears it and keeps its capacity.
struct UartRecording {
  std::vector<TransmittedByte> sent;
  std::vector<LostByte> lost;
};

// The variant of the part and the state it is in when the machine starts. Defaults: a 16550 at
// COM1's base straight out of reset.
struct Uart16550Settings {
  uint64_t base = gBoardLegacyConsoles[BOARD_COM1].Base;
  uint32_t stride = 1;  // bytes between registers (4 for a typical memory-mapped UART)

  bool has_64_byte_fifo = false;        // FCR's FIFO64 bit selects 64-byte FIFOs (16750-style)
  bool fifo64_needs_dlab = false;       // ...and, as on the 16750, only in a write with DLAB set
  bool fifo_status_early_part = false;  // IIR shows FIFOs on in bit 7 only (16550 before A)
  bool has_fifos = true;                // false: a 16450, whose FCR is no register at all
  // A transmitter that never empties (a part held in reset, a line stuck): THRE and TEMT stay
  // clear and nothing written leaves.
  bool transmitter_stuck = false;

  // Register contents at start; all zero is the data sheet's reset state, with the divisor
  // latch (undefined at reset on many parts) taken as never programmed.
  uint16_t preset_divisor = 0;
  uint8_t preset_lcr = 0;
  bool preset_fifo_on = false;  // as if FCR had been written with FIFO enable alone
  uint8_t preset_ier = 0;
  uint8_t preset_mcr = 0;
  uint8_t preset_scr = 0;
  // The last byte earlier firmware wrote, still in the shift register when the machine starts
  // (its start bit at that time) behind an empty holding register: THRE set, TEMT clear until its
  // stop bit has gone. It goes out at the preset divisor and line format, so give it a divisor.
  std::optional<uint8_t> preset_shifting;

  bool cts = false;  // modem status inputs, read in MSR's CTS and DSR
  bool dsr = false;

  static Uart16550Settings AtReset(uint64_t base) {
    Uart16550Settings settings;
    settings.base = base;
    return settings;
  }
  // As earlier firmware leaves a console it programmed: rate, line format and FIFOs set.
  static Uart16550Settings LeftByFirmware(uint64_t base, uint16_t divisor, uint8_t lcr,
                                          bool fifo_on = true) {
    Uart16550Settings settings = AtReset(base);
    settings.preset_divisor = divisor;
    settings.preset_lcr = lcr;
    settings.preset_fifo_on = fifo_on;
    return settings;
  }
};

// The holding register or FIFO and the shift register behind it. A byte moves into the shift
// register as soon as it is free, and leaves it one character time later.
class UartTransmitter {
 public:
  // Starts every queued byte whose turn came by `now_ps`; `line` has been in force since the
  // previous call, as every change of it is made through an access that calls this first.
  void CatchUp(uint64_t now_ps, const UartLine& line);
  // Takes a byte written at `now_ps` (after CatchUp); false when `depth` bytes are queued.
  bool Accept(uint8_t byte, uint64_t now_ps, const UartLine& line, size_t depth);
  // Empties the holding register or FIFO; the byte in the shift register goes on.
  std::vector<uint8_t> DiscardQueued();

  bool holding_empty() const { return queue_.empty(); }
  bool empty(uint64_t now_ps) const { return queue_.empty() && shift_end_ps_ <= now_ps; }
  // When the byte in the shift register (the last one started) has gone out.
  uint64_t shift_end_ps() const { return shift_end_ps_; }
  // When the last byte accepted so far will have gone out, if `line` stays as it is.
  uint64_t drained_at_ps(const UartLine& line) const;
  const std::vector<TransmittedByte>& sent() const { return sent_; }
  // The storage of sent(): cleared, its capacity kept, when handed in.
  void AdoptSent(std::vector<TransmittedByte>&& storage) {
    sent_ = std::move(storage);
    sent_.clear();
  }
  std::vector<TransmittedByte> TakeSent() { return std::move(sent_); }

 private:
  void Start(uint8_t byte, uint64_t start_ps, const UartLine& line);

  // The holding register or FIFO: at most 64 bytes, the deepest FIFO a 16550-family part has.
  class Fifo {
   public:
    static constexpr size_t kCapacity = 64;
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    uint8_t front() const { return bytes_[head_]; }
    void pop_front() {
      head_ = (head_ + 1) % kCapacity;
      --count_;
    }
    // The caller keeps at most kCapacity bytes queued (Accept's depth).
    void push_back(uint8_t byte) { bytes_[(head_ + count_++) % kCapacity] = byte; }
    void clear() { head_ = count_ = 0; }
    std::vector<uint8_t> contents() const {
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < count_; ++i) bytes.push_back(bytes_[(head_ + i) % kCapacity]);
      return bytes;
    }

   private:
    std::array<uint8_t, kCapacity> bytes_{};
    size_t head_ = 0;
    size_t count_ = 0;
  };
  Fifo queue_;
  uint64_t shift_end_ps_ = 0;
  std::vector<TransmittedByte> sent_;
};

class Uart16550 final : public BusDevice {
 public:
  using Settings = Uart16550Settings;

  // The character that a line control value frames: its data bits, and its stop bits in halves
  // (2, 3 or 4), so that 1.5 stop bits need no fraction.
  static constexpr unsigned DataBits(uint8_t lcr) { return 5 + (lcr & UART_LCR_WLS); }
  static constexpr unsigned StopBitHalves(uint8_t lcr) {
    if ((lcr & UART_LCR_STB) == 0) return 2;
    return DataBits(lcr) == 5 ? 3 : 4;
  }

  // Start bit, data bits, parity and stop bits at the divisor's rate, in picoseconds (rounded
  // down). A divisor of 0 counts as 65536.
  static uint64_t CharacterTimePs(uint16_t divisor, uint8_t lcr);

  // `recording`: storage for the record of the bytes, whatever it holds (see UartRecording).
  explicit Uart16550(const VirtualClock& clock, Settings settings = {},
                     UartRecording recording = {});

  // The eight registers' window, [base, base + 8 * stride).
  bool Claims(uint64_t address) const override {
    return address >= settings_.base && address - settings_.base < window_size();
  }
  // LSR changes when the byte in the shift register has gone (its THRE and TEMT bits follow the
  // transmitter and nothing else); every other register only when it is written.
  uint64_t ReadStableUntil(uint64_t address, unsigned width) const override;
  // A register read answers what the last writes to the UART left, but for LSR while a byte is
  // shifting out and for a register that answers set by SetReadAnswer still decide.
  bool ReadFixedUntilWritten(uint64_t address, unsigned width) const override;
  uint64_t Read(uint64_t address, unsigned width) override;
  void Write(uint64_t address, unsigned width, uint64_t value) override;

  void SetModemStatus(bool cts, bool dsr) {
    cts_ = cts;
    dsr_ = dsr;
  }

  // A part that reads back other than this model (a clone, a glitching line, a fuzzer's answers):
  // `answer` is asked at each register read with the register number and the modelled value, and
  // what it answers, when it answers, is what the read returns. The model's state goes on as its
  // own. No poll is leaped over while an answer is set, unless `pending` is given too and says
  // that no answer is left for the line status (from then on the model answers it).
  using ReadAnswer = std::function<std::optional<uint8_t>(unsigned reg, uint8_t modelled)>;
  using AnswerPending = std::function<bool(unsigned reg)>;
  void SetReadAnswer(ReadAnswer answer, AnswerPending pending = {}) {
    read_answer_ = std::move(answer);
    answer_pending_ = std::move(pending);
  }

  uint64_t base() const { return settings_.base; }
  uint64_t window_size() const { return uint64_t{UART_REGISTER_COUNT} * stride_; }
  // The register at `address`; empty outside the window or between registers.
  std::optional<unsigned> RegisterAt(uint64_t address) const {
    const unsigned reg = RegisterNumberAt(address);
    if (reg == kNoRegister) return std::nullopt;
    return reg;
  }

  // Bytes that started transmission by now, in order.
  const std::vector<TransmittedByte>& transmitted() const;
  // The bytes among them that went out on the line (see UartLine::on_line).
  std::string text() const;
  const std::vector<LostByte>& lost_bytes() const { return lost_; }
  // The record's storage, for the next UART of a run of boots: this UART's record is empty after.
  UartRecording TakeRecording();
  const std::vector<OddAccess>& odd_accesses() const { return odd_; }
  // When every byte accepted so far will have gone out: advance the clock there before
  // reading text() to see the whole output.
  uint64_t drained_at_ps() const;

  uint16_t divisor() const { return line_.divisor; }
  uint8_t lcr() const { return line_.lcr; }
  uint8_t ier() const { return ier_; }
  uint8_t mcr() const { return line_.mcr; }
  uint8_t scr() const { return scr_; }
  uint8_t last_fcr() const { return last_fcr_; }     // FCR itself cannot be read back
  bool fcr_written() const { return fcr_written_; }  // since the machine started
  bool fifo_enabled() const { return fifo_enabled_; }
  size_t fifo_depth() const;  // 1 (holding register only), 16 or 64
  uint32_t baud() const { return UartBaudOf(line_.divisor); }

 private:
  // What RegisterNumberAt and Decode answer where no register is. Each access asks both, and a
  // plain number comes back in a register where an optional one went through memory.
  static constexpr unsigned kNoRegister = ~0u;
  unsigned RegisterNumberAt(uint64_t address) const {
    if (!Claims(address)) return kNoRegister;
    const uint64_t offset = address - settings_.base;
    // Most UARTs sit at stride 1, and a division costs more than the rest.
    if (stride_ == 1) return static_cast<unsigned>(offset);
    if (offset % stride_ != 0) return kNoRegister;
    return static_cast<unsigned>(offset / stride_);
  }

  bool dlab() const { return (line_.lcr & UART_LCR_DLAB) != 0; }
  void Sync() const { tx_.CatchUp(clock_.now_ps(), line_); }
  void RecordOdd(uint64_t address, unsigned width, bool write, uint64_t value, UartOddKind kind);
  // The register number at `address`, or kNoRegister (recorded as odd) when the access is not
  // one.
  unsigned Decode(uint64_t address, unsigned width, bool write, uint64_t value);
  uint8_t ReadRegister(unsigned reg) const;
  void WriteRegister(unsigned reg, uint8_t value);
  void WriteFcr(uint8_t value);
  void Discard();
  // The divisor latch or LCR took a new value: the line's character time follows.
  void Retime() { line_.character_ps = CharacterTimePs(line_.divisor, line_.lcr); }

  const VirtualClock& clock_;
  Settings settings_;
  uint32_t stride_;
  UartLine line_;
  uint8_t ier_;
  uint8_t scr_;
  uint8_t last_fcr_;
  bool fcr_written_ = false;
  bool fifo_enabled_;
  bool fifo64_ = false;
  bool cts_;
  bool dsr_;
  mutable UartTransmitter tx_;  // caught up lazily, also by the const observers
  std::vector<LostByte> lost_;
  std::vector<OddAccess> odd_;
  ReadAnswer read_answer_;
  AnswerPending answer_pending_;
};

inline bool UartLine::on_line() const {
  return (lcr & UART_LCR_SET_BREAK) == 0 && (mcr & UART_MCR_LOOP) == 0;
}

}  // namespace emu
