// Bridge routing: which chain of PCI-to-PCI bridges carries a configuration request to a bus, and
// whether I/O and memory requests reach a BAR through the bridges' windows (PCI-to-PCI Bridge 1.2).
#include <vector>

#include "Emulator/Devices/PciExpressConfigSpace.h"

namespace emu {
namespace {

// I/O base and limit bits 7:4 are address bits 15:12, the upper registers bits 31:16; memory
// base and limit bits 15:4 are address bits 31:20. A limit covers the whole granule it names.
constexpr unsigned kIoWindowShift = 8;
constexpr unsigned kIoUpperShift = 16;
constexpr uint64_t kIoWindowGranuleEnd = PCI_BRIDGE_IO_GRANULE - 1;
constexpr unsigned kMemoryWindowShift = 16;
constexpr uint64_t kMemoryWindowGranuleEnd = PCI_BRIDGE_MEMORY_GRANULE - 1;

}  // namespace

std::optional<std::vector<PciFunction>> PciExpressConfigSpace::BridgesAbove(
    const PciFunction& function) const {
  std::vector<PciFunction> path;
  if (routing_ == BusRouting::kEveryBusAtTheRoot) return path;
  unsigned bus = 0;
  while (bus != function.bus) {
    const PciFunction* next = nullptr;
    for (const auto& [at, space] : functions_) {
      if (at.segment != function.segment || at.bus != bus || !space.bridge()) continue;
      const unsigned secondary = space.Register(PCI_BRIDGE_SECONDARY_BUS, 8);
      const unsigned subordinate = space.Register(PCI_BRIDGE_SUBORDINATE_BUS, 8);
      if (secondary > bus && secondary <= function.bus && function.bus <= subordinate &&
          space.power_state() == PCI_POWER_STATE_D0 && !Recovering(space)) {
        next = &at;
        break;
      }
    }
    if (next == nullptr) return std::nullopt;
    path.push_back(*next);
    bus = functions_.at(*next).Register(PCI_BRIDGE_SECONDARY_BUS, 8);
  }
  return path;
}

bool PciExpressConfigSpace::Reaches(const PciFunction& function) const {
  return function.bus == 0 || BridgesAbove(function).has_value();
}

std::optional<PciExpressConfigSpace::BarRange> PciExpressConfigSpace::BarRangeOf(
    const PciFunction& function, unsigned index) const {
  const PciConfigFunction& space = Present(function);
  if (index >= space.bars().size()) return std::nullopt;
  const PciBar& bar = space.bars()[index];
  const auto reg = static_cast<uint16_t>(PCI_HEADER_BAR0 + 4 * index);
  switch (bar.kind) {
    case PciBar::Kind::kUnimplemented:
      return std::nullopt;
    case PciBar::Kind::kIo:
      return BarRange{Space::kIo, space.Register(reg, 32) & ~uint64_t{bar.size - 1}, bar.size};
    case PciBar::Kind::kMemory32:
      return BarRange{Space::kMmio, space.Register(reg, 32) & ~uint64_t{bar.size - 1}, bar.size};
    case PciBar::Kind::kMemory64: {
      const uint64_t address = uint64_t{space.Register(reg + 4, 32)} << 32 |
                               (space.Register(reg, 32) & ~uint32_t{bar.size - 1});
      return BarRange{Space::kMmio, address, bar.size};
    }
  }
  return std::nullopt;
}

bool PciExpressConfigSpace::Forwards(const PciConfigFunction& bridge, Space space,
                                     uint64_t address) const {
  const uint16_t command = static_cast<uint16_t>(bridge.Register(PCI_HEADER_COMMAND, 16));
  if (bridge.power_state() != PCI_POWER_STATE_D0 || Recovering(bridge)) return false;
  if (space == Space::kIo) {
    if ((command & PCI_COMMAND_IO_SPACE) == 0) return false;
    // I/O base and limit: address bits 15:12 in bits 7:4, bits 31:16 in the upper registers
    // when the low nibble says 32-bit decode (PCI-to-PCI Bridge 1.2, 3.2.5.6).
    const uint8_t base_low = static_cast<uint8_t>(bridge.Register(PCI_BRIDGE_IO_BASE, 8));
    const uint8_t limit_low = static_cast<uint8_t>(bridge.Register(PCI_BRIDGE_IO_LIMIT, 8));
    uint64_t base = uint64_t{base_low & PCI_BRIDGE_IO_WINDOW} << kIoWindowShift;
    uint64_t limit =
        (uint64_t{limit_low & PCI_BRIDGE_IO_WINDOW} << kIoWindowShift) | kIoWindowGranuleEnd;
    if ((base_low & PCI_BRIDGE_IO_32BIT_DECODE) != 0) {
      base |= uint64_t{bridge.Register(PCI_BRIDGE_IO_BASE_UPPER, 16)} << kIoUpperShift;
    }
    if ((limit_low & PCI_BRIDGE_IO_32BIT_DECODE) != 0) {
      limit |= uint64_t{bridge.Register(PCI_BRIDGE_IO_LIMIT_UPPER, 16)} << kIoUpperShift;
    }
    return address >= base && address <= limit;
  }
  if ((command & PCI_COMMAND_MEMORY_SPACE) == 0) return false;
  // Memory base and limit: address bits 31:20 in bits 15:4 (PCI-to-PCI Bridge 1.2, 3.2.5.8).
  const uint64_t base =
      uint64_t{bridge.Register(PCI_BRIDGE_MEMORY_BASE, 16) & PCI_BRIDGE_MEMORY_WINDOW}
      << kMemoryWindowShift;
  const uint64_t limit =
      (uint64_t{bridge.Register(PCI_BRIDGE_MEMORY_LIMIT, 16) & PCI_BRIDGE_MEMORY_WINDOW}
       << kMemoryWindowShift) |
      kMemoryWindowGranuleEnd;
  return address >= base && address <= limit;
}

bool PciExpressConfigSpace::Decodes(const PciFunction& function, unsigned index, Space space,
                                    uint64_t address) const {
  auto it = functions_.find(function);
  if (it == functions_.end()) return false;
  const std::optional<BarRange> bar = BarRangeOf(function, index);
  if (!bar || bar->space != space || address < bar->base || address - bar->base >= bar->size) {
    return false;
  }
  const PciConfigFunction& target = it->second;
  const uint16_t enable = space == Space::kIo ? PCI_COMMAND_IO_SPACE : PCI_COMMAND_MEMORY_SPACE;
  // A function outside D0 answers configuration requests only (PCI Power Management 1.2, 5.3).
  if ((target.Register(PCI_HEADER_COMMAND, 16) & enable) == 0 ||
      target.power_state() != PCI_POWER_STATE_D0 || Recovering(target))
    return false;
  const std::optional<std::vector<PciFunction>> bridges = BridgesAbove(function);
  if (!bridges) return false;
  for (const PciFunction& bridge : *bridges) {
    if (!Forwards(functions_.at(bridge), space, address)) return false;
  }
  return true;
}

}  // namespace emu
