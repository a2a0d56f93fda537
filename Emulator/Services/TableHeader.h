// The CRC32 that UEFI table headers carry (UEFI 2.x, section 4.2), for the host's code and tests
// over a span of bytes: the platform core's, which seals the tables on every target.
#pragma once

#include <cstdint>
#include <span>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Uefi.h>

namespace emu {

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial and final XOR 0xFFFFFFFF), the
// checksum UEFI uses for table headers.
uint32_t Crc32(std::span<const uint8_t> bytes);

}  // namespace emu
