// The table-header CRC32 over a span, as the platform core computes it.
#include "Emulator/Services/TableHeader.h"

#include "Emulator/Core/CoreCrc32.h"

namespace emu {

uint32_t Crc32(std::span<const uint8_t> bytes) { return CoreCrc32(bytes.data(), bytes.size()); }

}  // namespace emu
