// The EFI_TABLE_HEADER of a service table: its checksum and the rest of its fields (UEFI 2.x,
// section 4.2).
#pragma once

#include <cstdint>
#include <span>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Uefi.h>

namespace emu {

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial and final XOR 0xFFFFFFFF), the
// checksum UEFI uses for table headers.
uint32_t Crc32(std::span<const uint8_t> bytes);

// Fills the header of the table that begins with it, `size` bytes in all, and computes its CRC32
// over those bytes with the CRC32 field taken as 0.
void SealTable(EFI_TABLE_HEADER* header, uint64_t signature, uint32_t revision, uint32_t size);

// Recomputes the CRC32 after a change to the table's contents.
void UpdateTableCrc(EFI_TABLE_HEADER* header);

}  // namespace emu
