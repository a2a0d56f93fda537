// Service table headers and their checksum.
#include <array>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/TableHeader.h"

namespace emu {
namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = n;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    table[n] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : bytes) crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void SealTable(EFI_TABLE_HEADER* header, uint64_t signature, uint32_t revision, uint32_t size) {
  header->Signature = signature;
  header->Revision = revision;
  header->HeaderSize = size;
  header->Reserved = 0;
  UpdateTableCrc(header);
}

void UpdateTableCrc(EFI_TABLE_HEADER* header) {
  header->CRC32 = 0;
  header->CRC32 = Crc32({reinterpret_cast<const uint8_t*>(header), header->HeaderSize});
}

}  // namespace emu
