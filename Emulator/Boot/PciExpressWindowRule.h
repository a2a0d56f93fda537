// Which bases the configuration window may have, one rule for the runner, which maps the window,
// and namebuffer-patch, which writes a base into the image for some board to map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

// The highest base: the window must stay below the top of the user address space, where the
// image target maps it.
inline constexpr uint64_t kHighestPciExpressWindow = 0x7F0000000000;

// Why `base` cannot be a window's ("is not a non-zero multiple of 256 MiB (0x10000000)",
// "overlaps SMRAM", ...), to follow the value in a message; empty when it can be.
std::optional<std::string> PciExpressWindowProblem(uint64_t base);

}  // namespace emu
