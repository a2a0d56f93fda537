// The board's registers by name for the lines of a trace: "COM1 LSR", "CMOS data (0x6F)",
// "PCIe 00:1C.0+0x018".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Emulator/Core/Board.h"
#include "Emulator/Machine/AccessLog.h"

namespace runner {

// What an access reaches depends on accesses before it (a UART's DLAB, the CMOS and Super I/O
// index registers, PCI CONFIG_ADDRESS), so the namer reads a trace in order and keeps that state.
class RegisterNamer {
 public:
  explicit RegisterNamer(uint64_t pcie_window = BOARD_DEFAULT_PCIE_WINDOW)
      : pcie_window_(pcie_window) {}

  // The register `access` reaches, given the accesses named before it; empty where the board has
  // nothing of its own.
  std::string Name(const emu::Access& access);

 private:
  std::string PortName(const emu::Access& access);
  std::string UartName(size_t console, const emu::Access& access);

  uint64_t pcie_window_;
  // The UART starts with DLAB clear, as after a reset.
  std::array<bool, BOARD_LEGACY_CONSOLE_COUNT> dlab_ = {};
  std::optional<uint8_t> cmos_index_;
  std::optional<uint8_t> superio_index_;
  std::optional<uint8_t> superio_device_;
  std::optional<uint32_t> config_address_;
};

}  // namespace runner
