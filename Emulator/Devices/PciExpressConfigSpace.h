// PCI Express configuration space behind the enhanced configuration access mechanism (ECAM): a
// memory window in which function (bus, device, function) of a segment has 4 KiB at
//   base + segment << 28 | bus << 20 | device << 15 | function << 12.
// Two segments are decoded, the second directly above the first. Each function's registers are a
// PciConfigFunction; the bridge routing below is defined in PciBridgeRouting.cpp.
//
// Bus numbers route configuration requests as PCI-to-PCI Bridge 1.2 routes them once the space is
// told to: bus 0 of each segment is the root bus, and a request for any other bus reaches it only
// through the bridges whose secondary to subordinate bus range covers it. I/O and memory requests
// reach a BAR only through bridges that forward them (see Decodes).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Devices/PciConfigFunction.h"
#include "Emulator/Machine/Bus.h"
#include "Emulator/Machine/VirtualClock.h"

namespace emu {

struct PciFunction {
  uint8_t bus = 0;
  uint8_t device = 0;    // 0-31
  uint8_t function = 0;  // 0-7
  uint8_t segment = 0;   // 0 or 1
  auto operator<=>(const PciFunction&) const = default;
};

class PciExpressConfigSpace : public BusDevice {
 public:
  static constexpr uint64_t kSegmentWindowSize = PCI_ECAM_SEGMENT_SIZE;
  static constexpr unsigned kSegments = 2;
  static constexpr uint64_t kWindowSize = kSegments * kSegmentWindowSize;
  static constexpr uint16_t kPlatformMarkerRegister = BOARD_PLATFORM_MARKER_REGISTER;
  // The host bridge at bus 0, device 0, function 0 that every board has.
  static constexpr PciFunction kHostBridge{};
  static constexpr uint16_t kHostBridgeVendorId = BOARD_PCI_VENDOR_ID;
  static constexpr uint16_t kHostBridgeDeviceId = BOARD_HOST_BRIDGE_DEVICE_ID;

  // `base` must be a multiple of 256 MiB (std::invalid_argument otherwise).
  explicit PciExpressConfigSpace(uint64_t base = BOARD_DEFAULT_PCIE_WINDOW);

  // kEveryBusAtTheRoot: every bus number answers directly, as if each were a root bus.
  // kThroughBridges: only bus 0 of each segment does; other buses are reached through bridges.
  enum class BusRouting { kEveryBusAtTheRoot, kThroughBridges };
  void set_bus_routing(BusRouting routing) { routing_ = routing; }

  // The time a function's recovery from D3hot is counted in; without a clock none recovers late.
  void set_clock(const VirtualClock* clock) { clock_ = clock; }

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
  // the address, the function is in D0 (and recovered) with the space's enable bit set in its
  // command register, and every bridge above it is in D0, has the same enable bit, and has a window
  // of that space (I/O, or non-prefetchable memory below 4 GiB) holding the address.
  bool Decodes(const PciFunction& function, unsigned index, Space space, uint64_t address) const;
  // Whether some function is still recovering from D3hot: what it and the bridges above it decode
  // changes with time alone then.
  bool AnyRecovering() const;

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

  // Bridge routing (PciBridgeRouting.cpp).
  // Whether a configuration request reaches `function`'s bus, by the routing in force.
  bool Reaches(const PciFunction& function) const;
  // Whether `bridge` passes an access of `space` at `address` to its secondary bus.
  bool Forwards(const PciConfigFunction& bridge, Space space, uint64_t address) const;

  // Whether `function` is still recovering from D3hot, and so answers nothing.
  bool Recovering(const PciConfigFunction& function) const {
    return clock_ != nullptr && function.Recovering(clock_->now_ps());
  }

  uint64_t base_;
  const VirtualClock* clock_ = nullptr;
  BusRouting routing_ = BusRouting::kEveryBusAtTheRoot;
  uint8_t marker_ = 0;
  std::map<PciFunction, PciConfigFunction> functions_;
};

}  // namespace emu
