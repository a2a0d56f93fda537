// One PCI function's registers: the header images a configuration describes, and what writes
// change.
#include "Emulator/Devices/PciConfigFunction.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace emu {
namespace {

// An I/O BAR spans 4 to 256 ports, a memory BAR at least 16 bytes (PCI Local Bus 3.0, 6.2.5.1).
constexpr uint32_t kSmallestIoBar = 4;
constexpr uint32_t kLargestIoBar = 256;
constexpr uint32_t kSmallestMemoryBar = 16;
// Only I/O space, memory space and bus master enable are implemented in the command register.
constexpr uint16_t kCommandImplemented =
    PCI_COMMAND_IO_SPACE | PCI_COMMAND_MEMORY_SPACE | PCI_COMMAND_BUS_MASTER;

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument(why); }

// Returns the BAR's initial register value and sets `writable` to its address bits. A 4 KiB memory
// BAR at 0xFEB01234 gets the mask 0xFFFFF000 and the address 0xFEB01000. The type bits lie below
// the smallest size, so they stay read-only, and writing all ones reads back the size mask plus
// the type.
uint32_t BarImage(const PciBar& bar, unsigned index, uint32_t& writable) {
  const std::string name = "BAR " + std::to_string(index);
  // This refuses a size of 0 too, so `bar.size - 1` below cannot wrap.
  if (!std::has_single_bit(bar.size)) Refuse(name + ": size must be a power of two");
  uint32_t type = 0;
  if (bar.kind == PciBar::Kind::kIo) {
    if (bar.size < kSmallestIoBar || bar.size > kLargestIoBar) {
      Refuse(name + ": an I/O BAR spans 4 to 256 ports");
    }
    if (bar.prefetchable) Refuse(name + ": an I/O BAR cannot be prefetchable");
    type = PCI_BAR_IO_SPACE;
  } else {
    if (bar.size < kSmallestMemoryBar) Refuse(name + ": a memory BAR spans at least 16 bytes");
    // Bits 2:1 zero: anywhere in 32-bit space; 10b: anywhere in 64-bit space.
    type = (bar.prefetchable ? PCI_BAR_PREFETCHABLE : 0) |
           (bar.kind == PciBar::Kind::kMemory64 ? PCI_BAR_MEMORY_64 : 0);
  }
  if (bar.kind != PciBar::Kind::kMemory64 && bar.address > UINT32_MAX) {
    Refuse(name + ": only a 64-bit BAR holds an address above 4 GiB");
  }
  // A 64-bit BAR gets only its lower half here; the constructor stores the upper half in the next
  // register.
  writable = ~(bar.size - 1);
  return (static_cast<uint32_t>(bar.address) & writable) | type;
}

uint16_t BarRegister(unsigned index) { return static_cast<uint16_t>(PCI_HEADER_BAR0 + 4 * index); }

}  // namespace

// Returns references into the stored arrays, so assigning through a Cell changes the function
// itself. Merely asking for a byte in the extended space allocates that space, which is why plain
// reads go through ReadByte instead. `reg` must lie below PCI_EXPRESS_CONFIG_SPACE_SIZE.
PciConfigFunction::Cell PciConfigFunction::At(uint16_t reg) {
  if (reg < kHeaderSpace) return {bytes_[reg], writable_[reg]};
  if (!extended_) extended_ = std::make_unique<Extended>();
  return {extended_->bytes[reg - kHeaderSpace], extended_->writable[reg - kHeaderSpace]};
}

// Stores value and write mask together, lowest byte first, ignoring the mask already there. Any
// multiple of 8 bits works, which the 24-bit class code relies on.
void PciConfigFunction::Put(uint16_t reg, unsigned width, uint32_t value, uint32_t writable) {
  for (unsigned i = 0; i < width / 8; ++i) {
    const Cell cell = At(static_cast<uint16_t>(reg + i));
    cell.byte = static_cast<uint8_t>(value >> (8 * i));
    cell.writable = static_cast<uint8_t>(writable >> (8 * i));
  }
}

PciConfigFunction::PciConfigFunction(const PciFunctionConfig& config) {
  if (config.vendor_id == PCI_NO_VENDOR) Refuse("vendor ID 0xFFFF means no function");
  const bool bridge = config.header == PciFunctionConfig::Header::kBridge;
  bridge_ = bridge;
  bars_ = config.bars;

  // Header bytes keep a mask of 0 unless a Put below opens them, so header registers not set here
  // read 0 and ignore writes. This fill has to precede the power-management Puts, which make bytes
  // above the header read-only again.
  std::fill(writable_.begin() + PCI_HEADER_SIZE, writable_.end(), 0xFF);

  Put(PCI_HEADER_VENDOR_ID, 16, config.vendor_id, 0);
  Put(PCI_HEADER_DEVICE_ID, 16, config.device_id, 0);
  Put(PCI_HEADER_COMMAND, 16, config.command & kCommandImplemented, kCommandImplemented);
  // The status bit follows `listed` whatever the configuration says, so it agrees with the
  // capabilities pointer, which is filled in only for a listed capability.
  const bool listed = config.power_management && config.power_management->listed;
  const uint16_t status = listed ? config.status | PCI_STATUS_CAPABILITIES_LIST
                                 : config.status & ~PCI_STATUS_CAPABILITIES_LIST;
  Put(PCI_HEADER_STATUS, 16, status, 0);
  Put(PCI_HEADER_REVISION_ID, 8, config.revision_id, 0);
  Put(PCI_HEADER_CLASS_CODE, 24, config.class_code, 0);
  Put(PCI_HEADER_CACHE_LINE_SIZE, 8, 0, 0xFF);
  Put(PCI_HEADER_TYPE, 8, bridge ? PCI_HEADER_TYPE_BRIDGE : PCI_HEADER_TYPE_DEVICE, 0);
  Put(PCI_HEADER_INTERRUPT_LINE, 8, 0, 0xFF);

  const unsigned bars = bridge ? PCI_BRIDGE_MAX_BARS : PCI_MAX_BARS;
  for (unsigned i = 0; i < config.bars.size(); ++i) {
    const PciBar& bar = config.bars[i];
    if (bar.kind == PciBar::Kind::kUnimplemented) continue;
    if (i >= bars) Refuse("a bridge has only BARs 0 and 1");
    uint32_t writable = 0;
    const uint32_t image = BarImage(bar, i, writable);
    Put(BarRegister(i), 32, image, writable);
    // The upper half must be left kUnimplemented in the configuration, and the extra increment
    // keeps the loop from visiting it. It is writable throughout because a 32-bit size never
    // reaches into it: address 0x400000000 stores 4 there.
    if (bar.kind == PciBar::Kind::kMemory64) {
      if (i + 1 >= bars || config.bars[i + 1].kind != PciBar::Kind::kUnimplemented) {
        Refuse("BAR " + std::to_string(i) + ": a 64-bit BAR needs the next BAR as its upper half");
      }
      ++i;
      Put(BarRegister(i), 32, static_cast<uint32_t>(bar.address >> 32), 0xFFFFFFFF);
    }
  }

  if (bridge) {
    const PciBridgeRegisters& b = config.bridge;
    Put(PCI_BRIDGE_PRIMARY_BUS, 8, b.primary_bus, 0xFF);
    Put(PCI_BRIDGE_SECONDARY_BUS, 8, b.secondary_bus, 0xFF);
    Put(PCI_BRIDGE_SUBORDINATE_BUS, 8, b.subordinate_bus, 0xFF);
    // The decode flag is stored outside the writable mask, so software can move the window but
    // cannot change the decode width.
    const uint8_t decode = b.io_32bit ? PCI_BRIDGE_IO_32BIT_DECODE : 0;
    Put(PCI_BRIDGE_IO_BASE, 8, (b.io_base & PCI_BRIDGE_IO_WINDOW) | decode, PCI_BRIDGE_IO_WINDOW);
    Put(PCI_BRIDGE_IO_LIMIT, 8, (b.io_limit & PCI_BRIDGE_IO_WINDOW) | decode, PCI_BRIDGE_IO_WINDOW);
    Put(PCI_BRIDGE_MEMORY_BASE, 16, b.memory_base & PCI_BRIDGE_MEMORY_WINDOW,
        PCI_BRIDGE_MEMORY_WINDOW);
    Put(PCI_BRIDGE_MEMORY_LIMIT, 16, b.memory_limit & PCI_BRIDGE_MEMORY_WINDOW,
        PCI_BRIDGE_MEMORY_WINDOW);
    if (!b.io_32bit && (b.io_base_upper != 0 || b.io_limit_upper != 0)) {
      Refuse("a bridge decoding 16-bit I/O has no upper I/O base and limit");
    }
    Put(PCI_BRIDGE_IO_BASE_UPPER, 16, b.io_base_upper, b.io_32bit ? 0xFFFF : 0);
    Put(PCI_BRIDGE_IO_LIMIT_UPPER, 16, b.io_limit_upper, b.io_32bit ? 0xFFFF : 0);
    Put(PCI_BRIDGE_CONTROL, 16, 0, PCI_BRIDGE_CONTROL_WRITABLE);
  }

  if (config.power_management) {
    const PciPowerManagement& pm = *config.power_management;
    if (pm.listed && (pm.offset < PCI_CAPABILITY_FIRST || pm.offset > PCI_PM_LAST_CAPABILITY ||
                      pm.offset % PCI_CAPABILITY_ALIGNMENT != 0)) {
      Refuse("the power-management capability must lie at 0x40-0xF8, on a multiple of 4");
    }
    // Only PMCSR has to clear the header here, so an offset of 0x3C is accepted and puts PMCSR at
    // 0x40. An offset of 0xFC puts it at 0x100, in the extended space, which At handles.
    if (!pm.listed && (pm.offset + unsigned{PCI_PM_PMCSR} < PCI_CAPABILITY_FIRST ||
                       pm.offset % PCI_CAPABILITY_ALIGNMENT != 0)) {
      Refuse("a power register outside the capabilities list must lie at 0x40 or above");
    }
    if (pm.power_state > PCI_POWER_STATE_D3_HOT) Refuse("power states are D0 to D3");
    pm_offset_ = pm.offset;
    pm_capabilities_ = pm.capabilities;
    no_soft_reset_ = pm.no_soft_reset;
    if (pm.listed) {
      Put(PCI_HEADER_CAPABILITIES_POINTER, 8, pm.offset, 0);
      Put(pm.offset + PCI_PM_CAPABILITY_ID, 8, PCI_CAPABILITY_ID_POWER_MANAGEMENT, 0);
      Put(pm.offset + PCI_PM_NEXT_POINTER, 8, 0, 0);  // last capability in the list
      Put(pm.offset + PCI_PM_PMC, 16, pm.capabilities, 0);
    }
    // Only the power-state bits accept writes. Put bypasses WriteByte, so a function configured to
    // start in D3hot does so without any reset or recovery time.
    Put(pm.offset + PCI_PM_PMCSR, 16,
        pm.power_state | (pm.no_soft_reset ? PCI_PMCSR_NO_SOFT_RESET : 0), PCI_PMCSR_POWER_STATE);
    Put(pm.offset + PCI_PM_DATA, 16, 0, 0);
  }
}

// Changes the held bytes but not their write masks, so it can set read-only bits and a writable
// register stays writable. A register crossing the end is refused: 32 bits at 0xFFE would need
// 0x1002 bytes.
void PciConfigFunction::SetResetValue(uint16_t reg, unsigned width, uint32_t value) {
  if (width != 8 && width != 16 && width != 32) Refuse("registers are 8, 16 or 32 bits wide");
  if (reg + width / 8 > PCI_EXPRESS_CONFIG_SPACE_SIZE) {
    Refuse("a register must lie inside the 4 KiB of its function");
  }
  for (unsigned i = 0; i < width / 8; ++i) {
    At(static_cast<uint16_t>(reg + i)).byte = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Bytes past the end of the space count as 0. Going through ReadByte keeps this const and leaves
// an untouched extended space unallocated.
uint32_t PciConfigFunction::Register(uint16_t reg, unsigned width) const {
  uint32_t value = 0;
  for (unsigned i = 0; i < width / 8 && reg + i < PCI_EXPRESS_CONFIG_SPACE_SIZE; ++i) {
    value |= uint32_t{ReadByte(static_cast<uint16_t>(reg + i))} << (8 * i);
  }
  return value;
}

// Read from the stored PMCSR each time rather than cached, so a change made through any of the
// setters counts at once.
unsigned PciConfigFunction::power_state() const {
  if (!pm_offset_) return PCI_POWER_STATE_D0;
  return Register(static_cast<uint16_t>(*pm_offset_ + PCI_PM_PMCSR), 16) & PCI_PMCSR_POWER_STATE;
}

// Read-only bits survive, so a BAR keeps its type bits while its address drops to 0. The loop
// stops at the end of the header, so PMCSR keeps the D0 just written.
void PciConfigFunction::SoftReset() {
  for (unsigned reg = PCI_HEADER_COMMAND; reg < PCI_HEADER_SIZE; ++reg) {
    bytes_[reg] = static_cast<uint8_t>(bytes_[reg] & ~writable_[reg]);
  }
}

void PciConfigFunction::WriteByte(uint16_t reg, uint8_t value, uint64_t now_ps) {
  if (pm_offset_ && reg == *pm_offset_ + PCI_PM_PMCSR) {
    // A write of a state the function does not support completes but changes nothing
    // (PCI Power Management 1.2, PMCSR PowerState).
    const unsigned state = value & PCI_PMCSR_POWER_STATE;
    // Substituting the current state bits makes the write a no-op for the state: writing 1 (D1) in
    // D3hot without D1 support stores 3 again, and no recovery starts.
    if ((state == PCI_POWER_STATE_D1 && !(pm_capabilities_ & PCI_PMC_D1_SUPPORT)) ||
        (state == PCI_POWER_STATE_D2 && !(pm_capabilities_ & PCI_PMC_D2_SUPPORT))) {
      value = static_cast<uint8_t>((value & ~PCI_PMCSR_POWER_STATE) |
                                   (ReadByte(reg) & PCI_PMCSR_POWER_STATE));
    }
  }
  // The old state must be taken before the byte is stored, since both calls read the same
  // register.
  const unsigned before = power_state();
  const Cell cell = At(reg);
  cell.byte = static_cast<uint8_t>((cell.byte & ~cell.writable) | (value & cell.writable));
  // Only a direct step from D3hot to D0 counts. The recovery time runs even when no_soft_reset_
  // spares the registers; a write at 5 ms keeps the function recovering until 15 ms.
  if (before == PCI_POWER_STATE_D3_HOT && power_state() == PCI_POWER_STATE_D0) {
    if (!no_soft_reset_) SoftReset();
    recovered_at_ps_ = now_ps + kD3HotRecoveryPs;
  }
}

// Stores the byte without WriteByte's power-state handling. With its mask at 0, a header byte
// fixed this way also survives SoftReset.
void PciConfigFunction::SetReadOnlyByte(uint16_t reg, uint8_t value) {
  const Cell cell = At(reg);
  cell.byte = value;
  cell.writable = 0;
}

}  // namespace emu
