// The board's two legacy serial consoles, the one place that says where each UART decodes and
// which Super I/O logical device and interrupt serve it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace emu {

struct LegacyConsole {
  std::string_view name;   // as the board and the run's report call the port
  uint16_t base;           // I/O port of its first register
  uint8_t logical_device;  // the Super I/O logical device that decodes it at that base
  uint8_t irq;             // the interrupt that logical device is routed to
};

inline constexpr std::array<LegacyConsole, 2> kLegacyConsoles = {{
    {"COM1", 0x3F8, 3, 4},
    {"COM2", 0x2F8, 2, 3},
}};

inline constexpr const LegacyConsole& kCom1 = kLegacyConsoles[0];
inline constexpr const LegacyConsole& kCom2 = kLegacyConsoles[1];

}  // namespace emu
