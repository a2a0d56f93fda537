// The scenario's PCI functions built into the configuration space, and their UARTs wired to the
// buses.
#include "Emulator/Platform/PciTopology.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace emu {
namespace {

// Builds the described PCI functions into the configuration space and gives each one that has a
// UART a 16550 model and a decoder on the port or memory bus. The constructor takes the functions
// in order through AddFunction, which checks the address, has ConfigOf turn the description into a
// configuration, sets register reset values and connects the UART. Entry i of uarts_ belongs to
// entry i of functions_, which Report relies on. Refusals begin as std::invalid_argument and leave
// the constructor as PciFunctionError with the function's index.
constexpr uint64_t kPortSpace = uint64_t{1} << 16;   // 16-bit port numbers
constexpr uint16_t kVendorId = BOARD_PCI_VENDOR_ID;  // the board's own parts, as the host bridge's
constexpr uint16_t kBridgeDeviceId = 0x0002;
constexpr uint16_t kUartDeviceId = 0x0003;
constexpr uint16_t kOtherDeviceId = 0x0004;
constexpr uint32_t kClassPciBridge = 0x060400;
constexpr uint32_t kClassSerial16550 = 0x070002;
constexpr uint32_t kClassUnclassified = 0x000000;
// The last register a scenario may name as PMCSR: the last dword of the PCI configuration space.
constexpr uint16_t kLastPmcsr = PCI_CONFIG_SPACE_SIZE - 4;

// Hexadecimal, with only the device padded: bus 0, device 0x1F, function 3 gives "0:1F.3".
std::string Name(const PciFunction& function) {
  char text[16];
  std::snprintf(text, sizeof text, "%X:%02X.%X", function.bus, function.device, function.function);
  return text;
}

// AddFunction recognises messages made here by their opening words "PCI function", so the two must
// change together.
[[noreturn]] void Refuse(const PciFunction& function, const std::string& why) {
  throw std::invalid_argument("PCI function " + Name(function) + ": " + why);
}

// Bus numbers and windows exist only in the type 1 header.
bool IsBridgeRegister(uint16_t reg) {
  return (reg >= PCI_BRIDGE_PRIMARY_BUS && reg <= PCI_BRIDGE_SUBORDINATE_BUS) ||
         reg == PCI_BRIDGE_IO_BASE || reg == PCI_BRIDGE_IO_LIMIT ||
         (reg >= PCI_BRIDGE_MEMORY_BASE && reg <= PCI_BRIDGE_PREFETCHABLE_UPPER_LIMIT + 3) ||
         (reg >= PCI_BRIDGE_IO_BASE_UPPER && reg <= PCI_BRIDGE_IO_LIMIT_UPPER + 1);
}

// No field says that a function is a bridge; its registers do. Either a header type with the
// bridge layout or one register that only bridges have is enough, and a function that names no
// registers is not a bridge.
bool IsBridge(const PciFunctionSpec& described) {
  for (const auto& [reg, value] : described.registers) {
    if ((reg == PCI_HEADER_TYPE && (value & PCI_HEADER_TYPE_LAYOUT) == PCI_HEADER_TYPE_BRIDGE) ||
        IsBridgeRegister(reg))
      return true;
  }
  return false;
}

// The width follows from the value, not from the register: 0x12 is set as 8 bits, 0x1234 as 16 and
// 0x12345 as 32.
unsigned WidthOf(uint32_t value) {
  if (value <= 0xFF) return 8;
  if (value <= 0xFFFF) return 16;
  return 32;
}

PciBar BarOf(const PciBarSpec& described) {
  PciBar bar;
  switch (described.kind) {
    case PciBarSpec::Kind::kIo:
      bar.kind = PciBar::Kind::kIo;
      break;
    case PciBarSpec::Kind::kMemory:
      bar.kind = PciBar::Kind::kMemory32;
      break;
    case PciBarSpec::Kind::kMemory64:
      bar.kind = PciBar::Kind::kMemory64;
      break;
  }
  bar.size = described.size;
  bar.address = described.value;
  return bar;
}

// Checks the description while translating it and throws at the first contradiction, before
// AddFunction has put anything into the configuration space.
PciFunctionConfig ConfigOf(const PciFunctionSpec& described) {
  PciFunctionConfig config;
  config.vendor_id = kVendorId;
  if (described.io_decode != 16 && described.io_decode != 32) {
    Refuse(described.address, "a bridge decodes 16-bit or 32-bit I/O addresses");
  }
  if (IsBridge(described)) {
    config.header = PciFunctionConfig::Header::kBridge;
    config.device_id = kBridgeDeviceId;
    config.class_code = kClassPciBridge;
    config.bridge.io_32bit = described.io_decode == 32;
    if (!config.bridge.io_32bit) {
      // The registers are set as the function holds them: none may say what the bridge lacks.
      for (const auto& [reg, value] : described.registers) {
        // Zero is accepted in the upper I/O registers, since it claims nothing the bridge lacks.
        if ((reg >= PCI_BRIDGE_IO_BASE_UPPER && reg <= PCI_BRIDGE_IO_LIMIT_UPPER + 1 &&
             value != 0) ||
            ((reg == PCI_BRIDGE_IO_BASE || reg == PCI_BRIDGE_IO_LIMIT) &&
             (value & ~uint32_t{PCI_BRIDGE_IO_WINDOW}) != 0)) {
          Refuse(described.address,
                 "a bridge decoding 16-bit I/O has no upper I/O registers and reads 0 in the low "
                 "nibble of its I/O base and limit");
        }
      }
    }
  } else if (described.io_decode != 32) {
    // A function that is not a bridge has to carry the value 32, so 16 here is refused as a
    // setting that could have no effect.
    Refuse(described.address, "only a bridge has an I/O window");
  } else {
    config.device_id = described.uart ? kUartDeviceId : kOtherDeviceId;
    config.class_code = described.uart ? kClassSerial16550 : kClassUnclassified;
  }
  for (const PciBarSpec& bar : described.bars) {
    // The index is checked before it is used on the array. A slot that is no longer kUnimplemented
    // was filled by an earlier entry, which would otherwise be overwritten silently.
    if (bar.index >= config.bars.size()) Refuse(described.address, "BARs are numbered 0 to 5");
    if (config.bars[bar.index].kind != PciBar::Kind::kUnimplemented) {
      Refuse(described.address, "BAR " + std::to_string(bar.index) + " is described twice");
    }
    config.bars[bar.index] = BarOf(bar);
  }
  if (described.power_management) {
    const uint16_t pmcsr = *described.power_management;
    if (pmcsr < PCI_CAPABILITY_FIRST || pmcsr > kLastPmcsr ||
        pmcsr % PCI_CAPABILITY_ALIGNMENT != 0) {
      Refuse(described.address,
             "its power-management register must lie at 0x40-0xFC, on a multiple of 4");
    }
    if (described.power_state > PCI_POWER_STATE_D3_HOT)
      Refuse(described.address, "power states are D0 to D3");
    PciPowerManagement pm;
    // The description names the PMCSR, while the configuration wants the start of the capability
    // around it. A PMCSR at 0x44 puts the start at 0x40, which can be listed; one at 0x40 puts it
    // at 0x3C, which cannot.
    pm.offset = static_cast<uint8_t>(pmcsr - PCI_PM_PMCSR);
    pm.capabilities = PCI_PMC_VERSION_3;
    pm.power_state = described.power_state;
    pm.no_soft_reset = described.no_soft_reset;
    // Capabilities start at 0x40 (PCI Local Bus 3.0, 6.7): a register at 0x40 has no room for
    // the capability header in front of it.
    pm.listed = pm.offset >= PCI_CAPABILITY_FIRST;
    config.power_management = pm;
  } else if (described.power_state != 0) {
    Refuse(described.address, "a power state needs a power-management register");
  } else if (!described.no_soft_reset) {
    // Without a power-management register, the description must keep power_state at 0 and
    // no_soft_reset true; anything else would be lost without a word.
    Refuse(described.address, "No_Soft_Reset is a bit of the power-management register");
  }
  return config;
}

}  // namespace

PciTopology::PciTopology(const std::vector<PciFunctionSpec>& functions, PciExpressConfigSpace& pci,
                         Machine& machine)
    : functions_(functions), pci_(pci) {
  if (!functions_.empty()) {
    // First, so that a UART's decoder mapped over the same range is asked before it.
    machine.mmio().Map(kLegacyConsolesInMemoryBase,
                       kLegacyConsolesInMemoryEnd - kLegacyConsolesInMemoryBase, unclaimed_);
    machine.mmio().Map(kMemoryHoleBase, kMemoryHoleEnd - kMemoryHoleBase, unclaimed_);
  }
  std::set<PciFunction> seen;
  // Sized before the loop so that each function has an entry; those without a UART keep null
  // pointers, which Report tests for.
  uarts_.resize(functions_.size());
  for (size_t i = 0; i < functions_.size(); ++i) {
    try {
      AddFunction(i, pci, machine, seen);
    } catch (const PciFunctionError&) {
      // An error that already carries its function's index passes unchanged instead of being
      // wrapped again.
      throw;
    } catch (const std::invalid_argument& error) {
      throw PciFunctionError(i, error.what());
    }
  }
}

void PciTopology::AddFunction(size_t i, PciExpressConfigSpace& pci, Machine& machine,
                              std::set<PciFunction>& seen) {
  const PciFunctionSpec& described = functions_[i];
  if (described.address.segment != 0) Refuse(described.address, "the board has segment 0 only");
  if (described.address == PciExpressConfigSpace::kHostBridge) {
    Refuse(described.address, "0:00.0 is the board's host bridge");
  }
  // The set is shared by all calls from the constructor, so a second description of the same
  // address is caught here, before the configuration space is touched.
  if (!seen.insert(described.address).second) Refuse(described.address, "described twice");
  try {
    pci.AddFunction(described.address, ConfigOf(described));
    // Register values can be set only once the function exists, hence after AddFunction, and they
    // are applied in the order described.
    for (const auto& [reg, value] : described.registers) {
      pci.Function(described.address).SetResetValue(reg, WidthOf(value), value);
    }
  } catch (const std::invalid_argument& error) {
    // Refusals from ConfigOf already name the function; other messages get the name added here.
    if (std::string(error.what()).starts_with("PCI function")) throw;
    Refuse(described.address, error.what());
  }
  if (!described.uart) return;
  // Asked only after the function has been added, since the answer comes from its configuration.
  // The space it reports decides which bus the UART goes on.
  const std::optional<PciExpressConfigSpace::BarRange> bar =
      pci.BarRangeOf(described.address, *described.uart);
  if (!bar)
    Refuse(described.address, "its UART's BAR " + std::to_string(*described.uart) + " is no BAR");
  if (described.uart_stride == 0) Refuse(described.address, "its UART's register stride is 0");
  Uart16550Settings settings = Uart16550Settings::AtReset(0);
  settings.stride = described.uart_stride;
  PciUart& uart = uarts_[i];
  // The UART is created first because its decoder is built from it.
  uart.uart = std::make_unique<Uart16550>(machine.clock(), settings);
  uart.decoder = std::make_unique<BehindPciBar>(pci, described.address, *described.uart, bar->space,
                                                *uart.uart);
  if (bar->space == Space::kIo) {
    // The mapping spans all ports, 0 to 0xFFFF, rather than the BAR's range, so it does not depend
    // on where the BAR points now. The memory case does the same with the whole hole.
    machine.io().Map(0, kPortSpace, *uart.decoder);
  } else {
    machine.mmio().Map(kMemoryHoleBase, kMemoryHoleEnd - kMemoryHoleBase, *uart.decoder);
  }
}

// Reads the configuration space at the time of the call, so the result shows what the registers
// hold now, in the order the functions were described.
std::vector<PciFunctionState> PciTopology::Report() const {
  std::vector<PciFunctionState> states;
  for (size_t i = 0; i < functions_.size(); ++i) {
    const PciFunction& at = functions_[i].address;
    const PciConfigFunction& space = pci_.Function(at);
    PciFunctionState state{};
    state.bus = at.bus;
    state.device = at.device;
    state.function = at.function;
    state.command = static_cast<uint16_t>(space.Register(PCI_HEADER_COMMAND, 16));
    for (unsigned bar = 0; bar < state.bars.size(); ++bar) {
      // BARs are consecutive dwords: BAR 2 is read at PCI_HEADER_BAR0 + 8.
      state.bars[bar] = space.Register(static_cast<uint16_t>(PCI_HEADER_BAR0 + 4 * bar), 32);
    }
    state.power_state = static_cast<uint8_t>(space.power_state());
    // The FCR of a 16550 cannot be read back, so the value comes from the model's record of the
    // last write. Without a UART or a write, the field keeps its initial value.
    if (uarts_[i].uart && uarts_[i].uart->fcr_written()) state.fcr = uarts_[i].uart->last_fcr();
    states.push_back(state);
  }
  return states;
}

}  // namespace emu
