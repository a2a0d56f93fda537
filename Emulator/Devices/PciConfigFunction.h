// The configuration space of one PCI function: the 4 KiB that software reads and writes, which
// of their bits a write may change, and the fields that PCI Local Bus 3.0, PCI-to-PCI Bridge 1.2
// and PCI Power Management 1.2 give a meaning (everything else from 0x40 up is plain storage).
// Where the function sits in the configuration window is PciExpressConfigSpace's business.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "Emulator/Core/Registers.h"

namespace emu {

struct PciBar {
  // kMemory64 takes the next BAR as its upper half (PCI Local Bus 3.0, 6.2.5.1).
  enum class Kind { kUnimplemented, kIo, kMemory32, kMemory64 };
  Kind kind = Kind::kUnimplemented;
  uint32_t size = 0;          // a power of two: 4 to 256 for I/O, at least 16 for memory
  bool prefetchable = false;  // memory only
  uint64_t address = 0;       // what earlier firmware programmed; masked to the size
};

struct PciPowerManagement {
  uint8_t offset = PCI_CAPABILITY_FIRST;      // capability offset: 0x40-0xF8, a multiple of 4
  uint16_t capabilities = PCI_PMC_VERSION_3;  // PMC, read-only: no D1 or D2
  uint8_t power_state = 0;                    // D0-D3 at the start
  // PMCSR bit 3: leaving D3hot keeps the function's configuration and state. Clear, the change to
  // D0 is a soft reset: every writable bit of the header (command, BARs, a bridge's bus numbers
  // and windows) returns to 0, the function being "D0 uninitialized".
  bool no_soft_reset = false;
  // Whether the capability is in the capabilities list. A device-specific power register of the
  // same layout may sit where no capability header fits: then only PMCSR (at offset + 4, from
  // 0x40 up) and the word after it exist.
  bool listed = true;
};

// Register images of a PCI-to-PCI bridge, as earlier firmware left them. The read-only low
// nibbles of the I/O and memory base and limit registers are supplied by the model.
struct PciBridgeRegisters {
  uint8_t primary_bus = 0;
  uint8_t secondary_bus = 0;
  uint8_t subordinate_bus = 0;
  uint8_t io_base = 0;          // 0x1C, bits 7:4: address bits 15:12
  uint8_t io_limit = 0;         // 0x1D
  uint16_t memory_base = 0;     // 0x20, bits 15:4: address bits 31:20
  uint16_t memory_limit = 0;    // 0x22
  uint16_t io_base_upper = 0;   // 0x30: address bits 31:16
  uint16_t io_limit_upper = 0;  // 0x32
  // Whether the I/O window decodes 32-bit addresses: the low nibble of 0x1C/0x1D reads 1 and
  // 0x30/0x32 hold bits 31:16. Without, the nibble reads 0 and the upper registers are
  // read-only 0 (PCI-to-PCI Bridge 1.2, 3.2.5.6).
  bool io_32bit = true;
};

struct PciFunctionConfig {
  enum class Header { kEndpoint, kBridge };  // header type 0 or 1
  Header header = Header::kEndpoint;
  uint16_t vendor_id = 0;  // 0xFFFF is refused: it reads as no function at all
  uint16_t device_id = 0;
  uint8_t revision_id = 0;
  uint32_t class_code = 0;  // base class << 16 | subclass << 8 | programming interface
  uint16_t command = 0;     // only bits 2:0 are kept
  uint16_t status = 0;      // bit 4 follows from `power_management`
  std::array<PciBar, PCI_MAX_BARS> bars{};  // a bridge has BARs 0 and 1 only
  std::optional<PciPowerManagement> power_management;
  PciBridgeRegisters bridge{};  // bridges only
};

// The 4 KiB configuration space of one function: what each byte holds and which of its bits a
// write may change.
class PciConfigFunction {
 public:
  // Throws std::invalid_argument for a configuration no device could have.
  explicit PciConfigFunction(const PciFunctionConfig& config);

  uint8_t ReadByte(uint16_t reg) const {
    if (reg < kHeaderSpace) return bytes_[reg];
    return extended_ ? extended_->bytes[reg - kHeaderSpace] : 0;
  }
  // `now_ps` is the virtual time of the write: a change from D3hot to D0 starts the recovery time.
  void WriteByte(uint16_t reg, uint8_t value, uint64_t now_ps = 0);
  // A function that left D3hot answers no request for 10 ms (PCI Power Management 1.2, 5.6.1):
  // configuration reads see all ones, writes are dropped, and its BARs decode nothing.
  static constexpr uint64_t kD3HotRecoveryPs = 10'000'000'000;
  bool Recovering(uint64_t now_ps) const { return now_ps < recovered_at_ps_; }
  // Fixes a byte to `value`, read-only from then on.
  void SetReadOnlyByte(uint16_t reg, uint8_t value);
  // Sets a register as the function holds it at reset, whatever software may write to it.
  void SetResetValue(uint16_t reg, unsigned width, uint32_t value);
  std::optional<uint8_t> power_management_offset() const { return pm_offset_; }
  // The power state in PMCSR: 0 (D0) for a function without power management.
  unsigned power_state() const;
  bool bridge() const { return bridge_; }
  const std::array<PciBar, PCI_MAX_BARS>& bars() const { return bars_; }
  // `width` bits from `reg` up, little-endian.
  uint32_t Register(uint16_t reg, unsigned width) const;

 private:
  // Offsets 0x00-0xFF (the header and the capabilities list) are held in place, the extended
  // space from 0x100 up only once something writes or sets a byte there: until then it reads 0
  // and is all writable. A board is built for every boot, and little software looks past 0xFF.
  static constexpr unsigned kHeaderSpace = PCI_CONFIG_SPACE_SIZE;
  struct Extended {
    std::array<uint8_t, PCI_EXPRESS_CONFIG_SPACE_SIZE - kHeaderSpace> bytes{};
    std::array<uint8_t, PCI_EXPRESS_CONFIG_SPACE_SIZE - kHeaderSpace> writable;
    Extended() { writable.fill(0xFF); }
  };
  struct Cell {
    uint8_t& byte;
    uint8_t& writable;
  };
  // The byte at `reg` and its writable bits, the extended space made for it when it lies there.
  Cell At(uint16_t reg);
  void Put(uint16_t reg, unsigned width, uint32_t value, uint32_t writable);

  std::array<uint8_t, kHeaderSpace> bytes_{};
  std::array<uint8_t, kHeaderSpace> writable_{};
  std::unique_ptr<Extended> extended_;
  // Clears every writable bit of the header, as a soft reset on leaving D3hot does.
  void SoftReset();

  std::optional<uint8_t> pm_offset_;
  uint16_t pm_capabilities_ = 0;
  bool no_soft_reset_ = false;
  uint64_t recovered_at_ps_ = 0;
  bool bridge_ = false;
  std::array<PciBar, PCI_MAX_BARS> bars_{};
};

}  // namespace emu
