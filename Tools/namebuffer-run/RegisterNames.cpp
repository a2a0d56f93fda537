// Names follow the 16550 data sheet, the PCI Local Bus specification (configuration mechanism #1
// and the enhanced configuration window of PCI Express) and ACPI's PM timer.
#include "Tools/namebuffer-run/RegisterNames.h"

#include <cstdio>

#include "Emulator/Core/Registers.h"

namespace runner {
namespace {

// CONFIG_ADDRESS: bit 31 enables the data port; bus 23:16, device 15:11, function 10:8,
// register 7:2.
constexpr uint32_t kConfigEnable = 0x80000000U;
// CONFIG_DATA covers four ports, 0xCFC to 0xCFF, one for each byte of the register that
// CONFIG_ADDRESS selects.
constexpr uint64_t kConfigAddressPort = 0xCF8;
constexpr uint64_t kConfigDataPort = 0xCFC;

// The mask holds the text to four characters, which the buffer relies on.
std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value & 0xFF);
  return text;
}

// "00:1C.0+0x018": the form lspci gives a function, with the register's offset.
std::string FunctionAndOffset(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  // The masks bound every field, so the longest text is "FF:1F.7+0xFFF", 13 characters and the
  // terminator.
  char text[32];
  std::snprintf(text, sizeof(text), "%02X:%02X.%u+0x%03X", bus & 0xFF, device & 0x1F,
                function & 0x7, offset & 0xFFF);
  return text;
}

}  // namespace

// Call it once for each access, in trace order: naming a write to an index or control register
// also records it for later names.
std::string RegisterNamer::Name(const emu::Access& access) {
  if (access.space == emu::Space::kIo) return PortName(access);
  // The lower bound is tested first so that the subtraction cannot wrap. Comparing the difference
  // also avoids an overflow of window plus size.
  if (access.address >= pcie_window_ && access.address - pcie_window_ < PCI_ECAM_SEGMENT_SIZE) {
    const uint64_t offset = access.address - pcie_window_;
    // The offset into the window encodes the function: 0xE0018 is bus 0, device 0x1C (0xE0000 >>
    // 15), function 0 and register 0x018, named "PCIe 00:1C.0+0x018".
    return "PCIe " +
           FunctionAndOffset(
               static_cast<unsigned>(offset >> PCI_ECAM_BUS_SHIFT) & PCI_ECAM_BUS_MASK,
               static_cast<unsigned>(offset >> PCI_ECAM_DEVICE_SHIFT) & PCI_ECAM_DEVICE_MASK,
               static_cast<unsigned>(offset >> PCI_ECAM_FUNCTION_SHIFT) & PCI_ECAM_FUNCTION_MASK,
               static_cast<unsigned>(offset & PCI_EXPRESS_CONFIG_OFFSET_MASK));
  }
  return {};
}

// PortName has already matched the address to this console, so the subtraction stays within its
// registers.
std::string RegisterNamer::UartName(size_t console, const emu::Access& access) {
  const uint64_t reg = access.address - gBoardLegacyConsoles[console].Base;
  const bool dlab = dlab_[console];
  const char* name = "";
  switch (reg) {
    case UART_THR:
      // One offset serves three registers: the divisor's low byte while DLAB is set, otherwise THR
      // for a write and RBR for a read.
      name = dlab ? "DLL" : access.write ? "THR" : "RBR";
      break;
    case UART_IER:
      name = dlab ? "DLM" : "IER";
      break;
    case UART_IIR:
      name = access.write ? "FCR" : "IIR";
      break;
    case UART_LCR:
      name = "LCR";
      // Affects the accesses after this one. Writing 0x83 sets DLAB, so the next access at offset
      // 0 is named DLL; writing 0x03 brings back THR and RBR.
      if (access.write) dlab_[console] = (access.value & UART_LCR_DLAB) != 0;
      break;
    case UART_MCR:
      name = "MCR";
      break;
    case UART_LSR:
      name = "LSR";
      break;
    case UART_MSR:
      name = "MSR";
      break;
    case UART_SCR:
      name = "SCR";
      break;
  }
  return std::string(gBoardLegacyConsoles[console].Name) + " " + name;
}

std::string RegisterNamer::PortName(const emu::Access& access) {
  const uint64_t port = access.address;
  for (size_t console = 0; console < BOARD_LEGACY_CONSOLE_COUNT; ++console) {
    const uint64_t base = gBoardLegacyConsoles[console].Base;
    if (port >= base && port < base + UART_REGISTER_COUNT) return UartName(console, access);
  }
  switch (port) {
    case CMOS_INDEX_PORT:
      // Only a write selects a register. The index is kept without the bits outside the mask,
      // which are not part of it.
      if (access.write) cmos_index_ = static_cast<uint8_t>(access.value & CMOS_INDEX_MASK);
      return "CMOS index";
    case CMOS_DATA_PORT:
      // Until the trace has shown an index write, the register is unknown and the name leaves it
      // out.
      return cmos_index_ ? "CMOS data (" + Hex2(*cmos_index_) + ")" : "CMOS data";
    case SUPER_IO_INDEX_PORT:
      if (access.write) superio_index_ = static_cast<uint8_t>(access.value);
      return "Super I/O index";
    case SUPER_IO_DATA_PORT: {
      if (!superio_index_) return "Super I/O data";
      // A data write while the select register is indexed changes the logical device, which stays
      // in force for later accesses: after 3 is written, index 0x30 reads "Super I/O data (0x30 of
      // LD3)".
      if (*superio_index_ == SUPER_IO_LOGICAL_DEVICE_SELECT && access.write) {
        superio_device_ = static_cast<uint8_t>(access.value);
      }
      std::string name = "Super I/O data (" + Hex2(*superio_index_);
      // Registers from 0x30 on belong to the logical device selected.
      if (*superio_index_ >= SUPER_IO_FIRST_DEVICE_REGISTER && superio_device_) {
        name += " of LD" + std::to_string(*superio_device_);
      }
      return name + ")";
    }
    case ACPI_PM_TIMER_PORT:
      return "PM timer";
    case PROGRESS_CODE_PORT:
      return "progress code";
    case IO_DELAY_PORT:
      return "I/O delay";
    default:
      break;
  }
  if (port >= DEAD_LOOP_SIGNAL_PORT && port < DEAD_LOOP_SIGNAL_PORT + 4) return "dead-loop signal";
  // Configuration mechanism #1 takes the address only as a full 32-bit access; a narrower one here
  // gets no name and leaves the stored address alone.
  if (port == kConfigAddressPort && access.width == 32) {
    if (access.write) config_address_ = static_cast<uint32_t>(access.value);
    return "PCI CONFIG_ADDRESS";
  }
  if (port >= kConfigDataPort && port < kConfigDataPort + 4) {
    std::string name = "PCI CONFIG_DATA";
    // With bit 31 clear the data port does not reach configuration space, so no function is named.
    if (config_address_ && (*config_address_ & kConfigEnable) != 0) {
      // With 0x8000E018 stored, an access at 0xCFE is bus 0, device 0x1C, function 0 and register
      // 0x18 + 2, giving "PCI CONFIG_DATA 00:1C.0+0x01A".
      const uint32_t address = *config_address_;
      name += " " + FunctionAndOffset(
                        (address >> 16) & 0xFF, (address >> 11) & 0x1F, (address >> 8) & 0x7,
                        (address & 0xFC) + static_cast<unsigned>(port - kConfigDataPort));
    }
    return name;
  }
  return {};
}

}  // namespace runner
