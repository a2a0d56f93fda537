// PCI Express configuration space through the ECAM window.
#include "Emulator/Devices/PciExpressConfigSpace.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace emu {
namespace {

constexpr uint16_t kPmcD1Support = 0x0200;
constexpr uint16_t kPmcD2Support = 0x0400;
constexpr uint16_t kStatusCapabilitiesList = 0x0010;
constexpr uint8_t kMultiFunction = 0x80;
constexpr uint8_t kPowerManagementCapabilityId = 0x01;
constexpr unsigned kFirstDeviceSpecificRegister = 0x40;

// Offsets of the type 1 (PCI-to-PCI bridge) header.
constexpr uint16_t kPrimaryBus = 0x18;
constexpr uint16_t kSecondaryBus = 0x19;
constexpr uint16_t kSubordinateBus = 0x1A;
constexpr uint16_t kIoBase = 0x1C;
constexpr uint16_t kIoLimit = 0x1D;
constexpr uint16_t kMemoryBase = 0x20;
constexpr uint16_t kMemoryLimit = 0x22;
constexpr uint16_t kIoBaseUpper = 0x30;
constexpr uint16_t kIoLimitUpper = 0x32;
constexpr uint16_t kBridgeControl = 0x3E;
constexpr uint16_t kInterruptLine = 0x3C;
constexpr uint16_t kCacheLineSize = 0x0C;

// The low nibble of the bridge's I/O base and limit: 32-bit I/O addressing.
constexpr uint8_t kIo32BitDecode = 0x01;

constexpr uint16_t kCommandIoSpace = 0x0001;
constexpr uint16_t kCommandMemorySpace = 0x0002;
constexpr uint16_t kPmcsrPowerState = 0x0003;
constexpr uint16_t kPmcsrNoSoftReset = 0x0008;
constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint32_t kBarMemory64 = 0x4;
constexpr uint32_t kBarPrefetchable = 0x8;

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument(why); }

// Builds the BAR's reset value and hands back through writable the address bits software may
// change. The fixed low bits make sizing work: an I/O BAR of 256 ports at 0x3000 gives mask
// 0xFFFFFF00 and image 0x3001, and after a write of 0xFFFFFFFF it reads 0xFFFFFF01, from which
// software derives 256.
uint32_t BarImage(const PciBar& bar, unsigned index, uint32_t& writable) {
  const std::string name = "BAR " + std::to_string(index);
  if (!std::has_single_bit(bar.size)) Refuse(name + ": size must be a power of two");
  uint32_t type = 0;
  if (bar.kind == PciBar::Kind::kIo) {
    if (bar.size < 4 || bar.size > 256) Refuse(name + ": an I/O BAR spans 4 to 256 ports");
    if (bar.prefetchable) Refuse(name + ": an I/O BAR cannot be prefetchable");
    type = kBarIoSpace;
  } else {
    if (bar.size < 16) Refuse(name + ": a memory BAR spans at least 16 bytes");
    // Bits 2:1 zero: anywhere in 32-bit space; 10b: anywhere in 64-bit space.
    type = (bar.prefetchable ? kBarPrefetchable : 0) |
           (bar.kind == PciBar::Kind::kMemory64 ? kBarMemory64 : 0);
  }
  if (bar.kind != PciBar::Kind::kMemory64 && bar.address > 0xFFFFFFFF) {
    Refuse(name + ": only a 64-bit BAR holds an address above 4 GiB");
  }
  writable = ~(bar.size - 1);
  return (static_cast<uint32_t>(bar.address) & writable) | type;
}

}  // namespace

// Gives the value byte and its write mask together as references, so assigning through the cell
// changes the stored arrays. Registers from kHeaderSpace up get their storage on first touch here,
// which spares functions that leave them alone the allocation.
PciConfigFunction::Cell PciConfigFunction::At(uint16_t reg) {
  if (reg < kHeaderSpace) return {bytes_[reg], writable_[reg]};
  if (!extended_) extended_ = std::make_unique<Extended>();
  return {extended_->bytes[reg - kHeaderSpace], extended_->writable[reg - kHeaderSpace]};
}

// Sets the value and the write mask, least significant byte first, whatever the old mask allowed.
// Later calls override earlier ones, which lets the constructor first open the device-specific
// area and then close single registers in it.
void PciConfigFunction::Put(uint16_t reg, unsigned width, uint32_t value, uint32_t writable) {
  for (unsigned i = 0; i < width / 8; ++i) {
    const Cell cell = At(static_cast<uint16_t>(reg + i));
    cell.byte = static_cast<uint8_t>(value >> (8 * i));
    cell.writable = static_cast<uint8_t>(writable >> (8 * i));
  }
}

PciConfigFunction::PciConfigFunction(const PciFunctionConfig& config) {
  if (config.vendor_id == 0xFFFF) Refuse("vendor ID 0xFFFF means no function");
  const bool bridge = config.header == PciFunctionConfig::Header::kBridge;
  bridge_ = bridge;
  bars_ = config.bars;

  std::fill(writable_.begin() + kFirstDeviceSpecificRegister, writable_.end(), 0xFF);

  Put(PciExpressConfigSpace::kVendorId, 16, config.vendor_id, 0);
  Put(0x02, 16, config.device_id, 0);
  // Only I/O space, memory space and bus master enable are implemented.
  Put(PciExpressConfigSpace::kCommand, 16, config.command & 0x0007, 0x0007);
  const bool listed = config.power_management && config.power_management->listed;
  const uint16_t status =
      listed ? config.status | kStatusCapabilitiesList : config.status & ~kStatusCapabilitiesList;
  Put(PciExpressConfigSpace::kStatus, 16, status, 0);
  Put(0x08, 8, config.revision_id, 0);
  Put(0x09, 24, config.class_code, 0);
  Put(kCacheLineSize, 8, 0, 0xFF);
  Put(PciExpressConfigSpace::kHeaderType, 8, bridge ? 0x01 : 0x00, 0);
  Put(kInterruptLine, 8, 0, 0xFF);

  const unsigned bars = bridge ? 2 : 6;
  for (unsigned i = 0; i < config.bars.size(); ++i) {
    const PciBar& bar = config.bars[i];
    if (bar.kind == PciBar::Kind::kUnimplemented) continue;
    if (i >= bars) Refuse("a bridge has only BARs 0 and 1");
    uint32_t writable = 0;
    const uint32_t image = BarImage(bar, i, writable);
    Put(static_cast<uint16_t>(PciExpressConfigSpace::kBar0 + 4 * i), 32, image, writable);
    if (bar.kind == PciBar::Kind::kMemory64) {
      // The pair takes two slots, so the second one must exist and be left unimplemented: a 64-bit
      // BAR at index 5, or at index 1 of a bridge, is refused.
      if (i + 1 >= bars || config.bars[i + 1].kind != PciBar::Kind::kUnimplemented) {
        Refuse("BAR " + std::to_string(i) + ": a 64-bit BAR needs the next BAR as its upper half");
      }
      ++i;
      Put(static_cast<uint16_t>(PciExpressConfigSpace::kBar0 + 4 * i), 32,
          static_cast<uint32_t>(bar.address >> 32), 0xFFFFFFFF);
    }
  }

  if (bridge) {
    const PciBridgeRegisters& b = config.bridge;
    Put(kPrimaryBus, 8, b.primary_bus, 0xFF);
    Put(kSecondaryBus, 8, b.secondary_bus, 0xFF);
    Put(kSubordinateBus, 8, b.subordinate_bus, 0xFF);
    Put(kIoBase, 8, (b.io_base & 0xF0) | kIo32BitDecode, 0xF0);
    Put(kIoLimit, 8, (b.io_limit & 0xF0) | kIo32BitDecode, 0xF0);
    Put(kMemoryBase, 16, b.memory_base & 0xFFF0, 0xFFF0);
    Put(kMemoryLimit, 16, b.memory_limit & 0xFFF0, 0xFFF0);
    Put(kIoBaseUpper, 16, b.io_base_upper, 0xFFFF);
    Put(kIoLimitUpper, 16, b.io_limit_upper, 0xFFFF);
    Put(kBridgeControl, 16, 0, 0x0FFF);
  }

  if (config.power_management) {
    const PciPowerManagement& pm = *config.power_management;
    if (pm.listed &&
        (pm.offset < kFirstDeviceSpecificRegister || pm.offset > 0xF8 || pm.offset % 4 != 0)) {
      Refuse("the power-management capability must lie at 0x40-0xF8, on a multiple of 4");
    }
    // Outside the list only the registers from offset + 4 on are placed, so the offset itself may
    // lie below 0x40: 0x3C is accepted and puts the PMCSR at 0x40.
    if (!pm.listed && (pm.offset + 4u < kFirstDeviceSpecificRegister || pm.offset % 4 != 0)) {
      Refuse("a power register outside the capabilities list must lie at 0x40 or above");
    }
    if (pm.power_state > 3) Refuse("power states are D0 to D3");
    pm_offset_ = pm.offset;
    pm_capabilities_ = pm.capabilities;
    if (pm.listed) {
      Put(PciExpressConfigSpace::kCapabilitiesPointer, 8, pm.offset, 0);
      Put(pm.offset, 8, kPowerManagementCapabilityId, 0);
      Put(pm.offset + 1, 8, 0, 0);  // last capability in the list
      Put(pm.offset + 2, 16, pm.capabilities, 0);
    }
    // The state is set directly, without the support check that WriteByte makes, so a function can
    // start in D1 even if its capabilities do not offer it.
    Put(pm.offset + 4, 16, pm.power_state | (pm.no_soft_reset ? kPmcsrNoSoftReset : 0),
        kPmcsrPowerState);
    Put(pm.offset + 6, 16, 0, 0);
  }
}

// Changes the value but leaves the write mask alone, so a read-only register stays read-only with
// its new contents. The limit allows a register that ends exactly at 4 KiB: 32 bits at 0xFFC pass,
// at 0xFFD they do not.
void PciConfigFunction::SetResetValue(uint16_t reg, unsigned width, uint32_t value) {
  if (width != 8 && width != 16 && width != 32) Refuse("registers are 8, 16 or 32 bits wide");
  if (reg + width / 8 > kSize) Refuse("a register must lie inside the 4 KiB of its function");
  for (unsigned i = 0; i < width / 8; ++i) {
    At(static_cast<uint16_t>(reg + i)).byte = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Bytes past the function's end count as zero: 32 bits at 0xFFE give only the low half. This reads
// the stored bytes directly, without the routing check and the multi-function bit that
// ReadWindowByte adds.
uint32_t PciConfigFunction::Register(uint16_t reg, unsigned width) const {
  uint32_t value = 0;
  for (unsigned i = 0; i < width / 8 && reg + i < kSize; ++i) {
    value |= uint32_t{ReadByte(static_cast<uint16_t>(reg + i))} << (8 * i);
  }
  return value;
}

unsigned PciConfigFunction::power_state() const {
  if (!pm_offset_) return 0;
  return Register(static_cast<uint16_t>(*pm_offset_ + 4), 16) & kPmcsrPowerState;
}

void PciConfigFunction::WriteByte(uint16_t reg, uint8_t value) {
  if (pm_offset_ && reg == *pm_offset_ + 4) {
    // A write of a state the function does not support completes but changes nothing
    // (PCI Power Management 1.2, PMCSR PowerState).
    const unsigned state = value & 0x3;
    // Only D1 and D2 are optional, so D0 and D3 go through. Without D2 support, a write of 0x02 in
    // D0 becomes 0x00: the old state bits replace the new ones, and the rest of the byte goes on
    // to the mask below.
    if ((state == 1 && !(pm_capabilities_ & kPmcD1Support)) ||
        (state == 2 && !(pm_capabilities_ & kPmcD2Support))) {
      value = static_cast<uint8_t>((value & ~0x3) | (ReadByte(reg) & 0x3));
    }
  }
  const Cell cell = At(reg);
  // Read-only bits keep their value and writable ones take the new one: the command register's low
  // byte has mask 0x07, so writing 0xFF over 0x00 leaves 0x07.
  cell.byte = static_cast<uint8_t>((cell.byte & ~cell.writable) | (value & cell.writable));
}

void PciConfigFunction::SetReadOnlyByte(uint16_t reg, uint8_t value) {
  const Cell cell = At(reg);
  cell.byte = value;
  cell.writable = 0;
}

PciExpressConfigSpace::PciExpressConfigSpace(uint64_t base) : base_(base) {
  if (base % kSegmentWindowSize != 0) Refuse("the ECAM window must lie on a 256 MiB boundary");
  PciFunctionConfig host_bridge;
  host_bridge.vendor_id = kHostBridgeVendorId;
  host_bridge.device_id = kHostBridgeDeviceId;
  host_bridge.class_code = 0x060000;  // bridge device, host bridge
  AddFunction(kHostBridge, host_bridge);
}

namespace {

void CheckAddress(const PciFunction& function) {
  if (function.device > 31 || function.function > 7 ||
      function.segment >= PciExpressConfigSpace::kSegments) {
    Refuse("no such function in the window: segment " + std::to_string(function.segment) +
           ", device " + std::to_string(function.device) + ", function " +
           std::to_string(function.function));
  }
}

// Lays the address out as ECAM does, 4 KiB per function; Locate takes it apart again. Bus 1,
// device 2, function 3, register 0x10 gives 0x100000 + 0x10000 + 0x3000 + 0x10 = 0x113010 in
// segment 0.
uint64_t WindowOffset(const PciFunction& function, uint16_t reg) {
  return uint64_t{function.segment} << 28 | uint64_t{function.bus} << 20 |
         uint64_t{function.device} << 15 | uint64_t{function.function} << 12 | reg;
}

}  // namespace

void PciExpressConfigSpace::AddFunction(const PciFunction& function,
                                        const PciFunctionConfig& config) {
  CheckAddress(function);
  // Built where it stays: a function's space is two 4 KiB arrays, and every platform adds one.
  auto previous = functions_.extract(function);
  // try_emplace leaves an entry that is already there untouched, so the old one has to be taken
  // out first for a second call to replace it.
  PciConfigFunction& space = functions_.try_emplace(function, config).first->second;
  if (function == kHostBridge) {
    const std::optional<uint8_t> pm = space.power_management_offset();
    // The capability covers eight bytes from its offset. Writing the marker into them would break
    // the power registers, so such a host bridge is taken out again and the one it replaced, if
    // there was one, goes back.
    if (pm && kPlatformMarkerRegister >= *pm && kPlatformMarkerRegister < *pm + 8) {
      functions_.erase(function);
      if (previous) functions_.insert(std::move(previous));
      Refuse("the host bridge's power-management capability covers the platform marker");
    }
    space.SetReadOnlyByte(kPlatformMarkerRegister, marker_);
  }
}

bool PciExpressConfigSpace::HasFunction(const PciFunction& function) const {
  return functions_.contains(function);
}

void PciExpressConfigSpace::SetPlatformMarker(uint8_t value) {
  marker_ = value;
  auto it = functions_.find(kHostBridge);
  if (it != functions_.end()) it->second.SetReadOnlyByte(kPlatformMarkerRegister, value);
}

std::optional<PciExpressConfigSpace::Located> PciExpressConfigSpace::Locate(uint64_t offset) const {
  if (offset >= kWindowSize) return std::nullopt;
  // Narrowing to eight bits drops the segment from the bus number: offset 0x10100000 splits into
  // segment 1, bus 1.
  return Located{{.bus = static_cast<uint8_t>(offset >> 20),
                  .device = static_cast<uint8_t>((offset >> 15) & 0x1F),
                  .function = static_cast<uint8_t>((offset >> 12) & 0x7),
                  .segment = static_cast<uint8_t>(offset >> 28)},
                 static_cast<uint16_t>(offset & 0xFFF)};
}

uint8_t PciExpressConfigSpace::ReadWindowByte(uint64_t offset) const {
  const std::optional<Located> at = Locate(offset);
  // An absent function, one behind a closed bridge and an offset outside the window all read 0xFF,
  // as on a bus nobody answers. A vendor ID of 0xFFFF therefore tells software that nothing is
  // there, which is why the constructor refuses it for a real function.
  if (!at || !Reaches(at->function)) return 0xFF;
  auto it = functions_.find(at->function);
  if (it == functions_.end()) return 0xFF;
  uint8_t value = it->second.ReadByte(at->reg);
  if (at->reg == kHeaderType) {
    // Every function of a device with more than one function says so.
    for (uint8_t f = 0; f < 8; ++f) {
      // Worked out at each read, so the bit follows functions added later: a lone bridge reads
      // 0x01, and 0x81 once a sibling exists. Even a sibling other than function 0 sets it.
      PciFunction sibling = at->function;
      sibling.function = f;
      if (f != at->function.function && functions_.contains(sibling)) {
        value |= kMultiFunction;
        break;
      }
    }
  }
  return value;
}

void PciExpressConfigSpace::WriteWindowByte(uint64_t offset, uint8_t value) {
  const std::optional<Located> at = Locate(offset);
  if (!at || !Reaches(at->function)) return;
  auto it = functions_.find(at->function);
  // The byte takes effect at once: BridgesAbove and BarRangeOf read the registers afresh, so a new
  // bus number or BAR address already counts for the next access.
  if (it != functions_.end()) it->second.WriteByte(at->reg, value);
}

// Wider accesses are served byte by byte, so a misaligned one (which the machine flags) still
// reads the bytes it covers, even across a function's end.
uint64_t PciExpressConfigSpace::Read(uint64_t address, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    value |= uint64_t{ReadWindowByte(address - base_ + i)} << (8 * i);
  }
  return value;
}

void PciExpressConfigSpace::Write(uint64_t address, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width / 8; ++i) {
    WriteWindowByte(address - base_ + i, static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Sees what software would see through the window, all ones for an unreachable function included,
// while command, bar and pmcsr look at the stored registers whatever the bridges do.
uint64_t PciExpressConfigSpace::ConfigRead(const PciFunction& function, uint16_t reg,
                                           unsigned width) const {
  CheckAddress(function);
  const uint64_t offset = WindowOffset(function, reg);
  uint64_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    value |= uint64_t{ReadWindowByte(offset + i)} << (8 * i);
  }
  return value;
}

const PciConfigFunction& PciExpressConfigSpace::Present(const PciFunction& function) const {
  auto it = functions_.find(function);
  if (it == functions_.end()) throw std::out_of_range("no function there");
  return it->second;
}

uint16_t PciExpressConfigSpace::command(const PciFunction& function) const {
  return static_cast<uint16_t>(Present(function).Register(kCommand, 16));
}

uint32_t PciExpressConfigSpace::bar(const PciFunction& function, unsigned index) const {
  const PciConfigFunction& space = Present(function);
  if (index >= 6) throw std::out_of_range("BARs are numbered 0 to 5");
  return space.Register(static_cast<uint16_t>(kBar0 + 4 * index), 32);
}

uint16_t PciExpressConfigSpace::pmcsr(const PciFunction& function) const {
  const PciConfigFunction& space = Present(function);
  const std::optional<uint8_t> pm = space.power_management_offset();
  if (!pm) throw std::out_of_range("the function has no power-management capability");
  return static_cast<uint16_t>(space.Register(static_cast<uint16_t>(*pm + 4), 16));
}

}  // namespace emu

namespace emu {

PciConfigFunction& PciExpressConfigSpace::Function(const PciFunction& function) {
  auto it = functions_.find(function);
  if (it == functions_.end()) throw std::out_of_range("no function there");
  return it->second;
}

// Follows the bus numbers from the root down to the function's bus. An empty path means that no
// bridge is in the way; no value means that the bus cannot be reached now, so callers must keep
// the two apart. With kEveryBusAtTheRoot the path is always empty and bridges play no part in
// routing.
std::optional<std::vector<PciFunction>> PciExpressConfigSpace::BridgesAbove(
    const PciFunction& function) const {
  std::vector<PciFunction> path;
  if (routing_ == BusRouting::kEveryBusAtTheRoot) return path;
  unsigned bus = 0;
  while (bus != function.bus) {
    const PciFunction* next = nullptr;
    for (const auto& [at, space] : functions_) {
      if (at.segment != function.segment || at.bus != bus || !space.bridge()) continue;
      const unsigned secondary = space.Register(kSecondaryBus, 8);
      const unsigned subordinate = space.Register(kSubordinateBus, 8);
      // The secondary bus must lie above the current one, which makes each step go deeper and ends
      // the loop even with nonsense bus numbers. For bus 3, a bridge on bus 0 with secondary 1 and
      // subordinate 4 fits and leads to bus 1; there one with secondary and subordinate 3 ends the
      // walk. A bridge outside D0 hides what lies below it.
      if (secondary > bus && secondary <= function.bus && function.bus <= subordinate &&
          space.power_state() == 0) {
        next = &at;
        break;
      }
    }
    if (next == nullptr) return std::nullopt;
    path.push_back(*next);
    bus = functions_.at(*next).Register(kSecondaryBus, 8);
  }
  return path;
}

bool PciExpressConfigSpace::Reaches(const PciFunction& function) const {
  return function.bus == 0 || BridgesAbove(function).has_value();
}

// Kind and size come from the configuration, the address from the registers as they stand now.
// Decodes and BehindPciBar rely on the base being free of type bits. The upper half of a 64-bit
// BAR has no range of its own.
std::optional<PciExpressConfigSpace::BarRange> PciExpressConfigSpace::BarRangeOf(
    const PciFunction& function, unsigned index) const {
  const PciConfigFunction& space = Present(function);
  if (index >= space.bars().size()) return std::nullopt;
  const PciBar& bar = space.bars()[index];
  const auto reg = static_cast<uint16_t>(kBar0 + 4 * index);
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
  const uint16_t command = static_cast<uint16_t>(bridge.Register(kCommand, 16));
  if (bridge.power_state() != 0) return false;
  if (space == Space::kIo) {
    if ((command & kCommandIoSpace) == 0) return false;
    // I/O base and limit: address bits 15:12 in bits 7:4, bits 31:16 in the upper registers
    // when the low nibble says 32-bit decode (PCI-to-PCI Bridge 1.2, 3.2.5.6).
    const uint8_t base_low = static_cast<uint8_t>(bridge.Register(kIoBase, 8));
    const uint8_t limit_low = static_cast<uint8_t>(bridge.Register(kIoLimit, 8));
    uint64_t base = uint64_t{base_low & 0xF0u} << 8;
    // The limit names the last 4 KiB block, so its low 12 bits are ones: base 0x20 and limit 0x30,
    // with zero upper registers, forward 0x2000 to 0x3FFF. A base above the limit forwards
    // nothing.
    uint64_t limit = (uint64_t{limit_low & 0xF0u} << 8) | 0xFFF;
    if ((base_low & kIo32BitDecode) != 0) base |= uint64_t{bridge.Register(kIoBaseUpper, 16)} << 16;
    if ((limit_low & kIo32BitDecode) != 0) {
      limit |= uint64_t{bridge.Register(kIoLimitUpper, 16)} << 16;
    }
    return address >= base && address <= limit;
  }
  if ((command & kCommandMemorySpace) == 0) return false;
  // Memory base and limit: address bits 31:20 in bits 15:4 (PCI-to-PCI Bridge 1.2, 3.2.5.8).
  const uint64_t base = uint64_t{bridge.Register(kMemoryBase, 16) & 0xFFF0u} << 16;
  // Blocks are 1 MiB here: base 0xFE00 and limit 0xFE10 forward 0xFE000000 to 0xFE1FFFFF. The
  // limit cannot exceed 0xFFFFFFFF, so no bridge forwards a memory address above 4 GiB.
  const uint64_t limit = (uint64_t{bridge.Register(kMemoryLimit, 16) & 0xFFF0u} << 16) | 0xFFFFF;
  return address >= base && address <= limit;
}

bool PciExpressConfigSpace::Decodes(const PciFunction& function, unsigned index, Space space,
                                    uint64_t address) const {
  auto it = functions_.find(function);
  if (it == functions_.end()) return false;
  const std::optional<BarRange> bar = BarRangeOf(function, index);
  // Comparing the distance from the base avoids base + size, which could overflow for a 64-bit BAR
  // at the top of the address space.
  if (!bar || bar->space != space || address < bar->base || address - bar->base >= bar->size) {
    return false;
  }
  const PciConfigFunction& target = it->second;
  const uint16_t enable = space == Space::kIo ? kCommandIoSpace : kCommandMemorySpace;
  // A function outside D0 answers configuration requests only (PCI Power Management 1.2, 5.3).
  if ((target.Register(kCommand, 16) & enable) == 0 || target.power_state() != 0) return false;
  const std::optional<std::vector<PciFunction>> bridges = BridgesAbove(function);
  if (!bridges) return false;
  // Each bridge on the path has its own windows and enables, so one that does not pass the address
  // is enough to cut the device off, even while its configuration space still answers.
  for (const PciFunction& bridge : *bridges) {
    if (!Forwards(functions_.at(bridge), space, address)) return false;
  }
  return true;
}

}  // namespace emu
