// PCI Express configuration space behind the enhanced configuration access mechanism (ECAM): a
// memory window in which function (bus, device, function) of a segment has 4 KiB at
//   base + segment << 28 | bus << 20 | device << 15 | function << 12.
// Two segments are decoded, the second directly above the first. The fields modelled here behave
// as PCI Local Bus 3.0, PCI-to-PCI Bridge 1.2, PCI Power Management 1.2 and PCI Express Base
// define them; everything else from 0x40 up is plain storage.
//
// Bus numbers route configuration requests as PCI-to-PCI Bridge 1.2 routes them once the space is
// told to: bus 0 of each segment is the root bus, and a request for any other bus reaches it only
// through the bridges whose secondary to subordinate bus range covers it. I/O and memory requests
// reach a BAR only through bridges that forward them (see Decodes).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Emulator/Machine/Bus.h"

namespace emu {

struct PciFunction {
  uint8_t bus = 0;
  uint8_t device = 0;    // 0-31
  uint8_t function = 0;  // 0-7
  uint8_t segment = 0;   // 0 or 1
  auto operator<=>(const PciFunction&) const = default;
};

struct PciBar {
  // kMemory64 takes the next BAR as its upper half (PCI Local Bus 3.0, 6.2.5.1).
  enum class Kind { kUnimplemented, kIo, kMemory32, kMemory64 };
  Kind kind = Kind::kUnimplemented;
  uint32_t size = 0;          // a power of two: 4 to 256 for I/O, at least 16 for memory
  bool prefetchable = false;  // memory only
  uint64_t address = 0;       // what earlier firmware programmed; masked to the size
};

struct PciPowerManagement {
  uint8_t offset = 0x40;           // capability offset: 0x40-0xF8, a multiple of 4
  uint16_t capabilities = 0x0003;  // PMC, read-only: version 3, no D1 or D2
  uint8_t power_state = 0;         // D0-D3 at the start
  // PMCSR bit 3: leaving D3hot keeps the function's configuration and state. The model performs
  // no soft reset either way; a function whose context a test relies on says so here.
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
};

struct PciFunctionConfig {
  enum class Header { kEndpoint, kBridge };  // header type 0 or 1
  Header header = Header::kEndpoint;
  uint16_t vendor_id = 0;  // 0xFFFF is refused: it reads as no function at all
  uint16_t device_id = 0;
  uint8_t revision_id = 0;
  uint32_t class_code = 0;       // base class << 16 | subclass << 8 | programming interface
  uint16_t command = 0;          // only bits 2:0 are kept
  uint16_t status = 0;           // bit 4 follows from `power_management`
  std::array<PciBar, 6> bars{};  // a bridge has BARs 0 and 1 only
  std::optional<PciPowerManagement> power_management;
  PciBridgeRegisters bridge{};  // bridges only
};

// The 4 KiB configuration space of one function: what each byte holds and which of its bits a
// write may change.
class PciConfigFunction {
 public:
  static constexpr unsigned kSize = 4096;

  // Throws std::invalid_argument for a configuration no device could have.
  explicit PciConfigFunction(const PciFunctionConfig& config);

  uint8_t ReadByte(uint16_t reg) const {
    if (reg < kHeaderSpace) return bytes_[reg];
    return extended_ ? extended_->bytes[reg - kHeaderSpace] : 0;
  }
  void WriteByte(uint16_t reg, uint8_t value);
  // Fixes a byte to `value`, read-only from then on.
  void SetReadOnlyByte(uint16_t reg, uint8_t value);
  // Sets a register as the function holds it at reset, whatever software may write to it.
  void SetResetValue(uint16_t reg, unsigned width, uint32_t value);
  std::optional<uint8_t> power_management_offset() const { return pm_offset_; }
  // The power state in PMCSR: 0 (D0) for a function without power management.
  unsigned power_state() const;
  bool bridge() const { return bridge_; }
  const std::array<PciBar, 6>& bars() const { return bars_; }
  // `width` bits from `reg` up, little-endian.
  uint32_t Register(uint16_t reg, unsigned width) const;

 private:
  // Offsets 0x00-0xFF (the header and the capabilities list) are held in place, the extended
  // space from 0x100 up only once something writes or sets a byte there: until then it reads 0
  // and is all writable. A board is built for every boot, and little software looks past 0xFF.
  static constexpr unsigned kHeaderSpace = 0x100;
  struct Extended {
    std::array<uint8_t, kSize - kHeaderSpace> bytes{};
    std::array<uint8_t, kSize - kHeaderSpace> writable;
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
  std::optional<uint8_t> pm_offset_;
  uint16_t pm_capabilities_ = 0;
  bool bridge_ = false;
  std::array<PciBar, 6> bars_{};
};

class PciExpressConfigSpace : public BusDevice {
 public:
  static constexpr uint64_t kDefaultBase = 0x80000000;
  static constexpr uint64_t kSegmentWindowSize = uint64_t{256} << 20;
  static constexpr unsigned kSegments = 2;
  static constexpr uint64_t kWindowSize = kSegments * kSegmentWindowSize;
  static constexpr uint16_t kPlatformMarkerRegister = 0xFC;
  // The host bridge at bus 0, device 0, function 0 that every board has.
  static constexpr PciFunction kHostBridge{};
  static constexpr uint16_t kHostBridgeVendorId = 0x5A5A;
  static constexpr uint16_t kHostBridgeDeviceId = 0x0001;

  // Register offsets of the standard header.
  static constexpr uint16_t kVendorId = 0x00;
  static constexpr uint16_t kCommand = 0x04;
  static constexpr uint16_t kStatus = 0x06;
  static constexpr uint16_t kHeaderType = 0x0E;
  static constexpr uint16_t kBar0 = 0x10;
  static constexpr uint16_t kCapabilitiesPointer = 0x34;

  // `base` must be a multiple of 256 MiB (std::invalid_argument otherwise).
  explicit PciExpressConfigSpace(uint64_t base = kDefaultBase);

  // kEveryBusAtTheRoot: every bus number answers directly, as if each were a root bus.
  // kThroughBridges: only bus 0 of each segment does; other buses are reached through bridges.
  enum class BusRouting { kEveryBusAtTheRoot, kThroughBridges };
  void set_bus_routing(BusRouting routing) { routing_ = routing; }

  uint64_t base() const { return base_; }
  // Maps the whole window, both segments, onto a memory bus.
  void MapOnto(Bus& mmio) { mmio.Map(base_, kWindowSize, *this); }

  // Adds `function`, replacing whatever was there (the host bridge too). Throws
  // std::invalid_argument for an address outside the window or a configuration no device could
  // have.
  void AddFunction(const PciFunction& function, const PciFunctionConfig& config);
  bool HasFunction(const PciFunction& function) const;

  // The byte at register 0xFC of the host bridge: read-only to software.
  void SetPlatformMarker(uint8_t value);
  uint8_t platform_marker() const { return marker_; }

  // What software reads at `reg` of `function` (all ones for an absent function), without an
  // access on the bus.
  uint64_t ConfigRead(const PciFunction& function, uint16_t reg, unsigned width) const;
  // Registers of a present function as it holds them, wherever the routing lets requests reach
  // (std::out_of_range for an absent function; pmcsr also for one without power management).
  uint16_t command(const PciFunction& function) const;
  uint32_t bar(const PciFunction& function, unsigned index) const;
  uint16_t pmcsr(const PciFunction& function) const;
  // The configuration space of a present function (std::out_of_range otherwise).
  PciConfigFunction& Function(const PciFunction& function);
  const PciConfigFunction& Function(const PciFunction& function) const { return Present(function); }

  // The bridges a configuration request for `function`'s bus passes, from the root bus down
  // (empty on a root bus); none when no chain of bridges forwards it there. A bridge forwards a
  // bus number inside its secondary to subordinate range, only downwards (secondary above its own
  // bus) and only in D0, since a bridge in D3hot forwards nothing to its secondary bus.
  std::optional<std::vector<PciFunction>> BridgesAbove(const PciFunction& function) const;

  // Where BAR `index` of a present function decodes: empty for an unimplemented BAR and for the
  // upper half of a 64-bit one.
  struct BarRange {
    Space space;
    uint64_t base;
    uint64_t size;
  };
  std::optional<BarRange> BarRangeOf(const PciFunction& function, unsigned index) const;

  // Whether an access of `space` at `address` reaches BAR `index` of `function`: the BAR holds
  // the address, the function is in D0 with the space's enable bit set in its command register,
  // and every bridge above it is in D0, has the same enable bit, and has a window of that space
  // (I/O, or non-prefetchable memory below 4 GiB) holding the address.
  bool Decodes(const PciFunction& function, unsigned index, Space space, uint64_t address) const;

  uint64_t Read(uint64_t address, unsigned width) override;
  void Write(uint64_t address, unsigned width, uint64_t value) override;

 private:
  struct Located {
    PciFunction function;
    uint16_t reg;
  };
  // `offset` is relative to the window's base.
  std::optional<Located> Locate(uint64_t offset) const;
  uint8_t ReadWindowByte(uint64_t offset) const;
  void WriteWindowByte(uint64_t offset, uint8_t value);
  const PciConfigFunction& Present(const PciFunction& function) const;

  // Whether a configuration request reaches `function`'s bus, by the routing in force.
  bool Reaches(const PciFunction& function) const;
  // Whether `bridge` passes an access of `space` at `address` to its secondary bus.
  bool Forwards(const PciConfigFunction& bridge, Space space, uint64_t address) const;

  uint64_t base_;
  BusRouting routing_ = BusRouting::kEveryBusAtTheRoot;
  uint8_t marker_ = 0;
  std::map<PciFunction, PciConfigFunction> functions_;
};

}  // namespace emu
