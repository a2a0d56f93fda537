// Service table headers and their checksum.
#include <array>
#include <cstring>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/TableHeader.h"

namespace emu {
namespace {

// Slicing by eight (the reflected CRC-32 of IEEE 802.3 that UEFI's table headers use, eight
// bytes a step): every boot seals its tables and updates a CRC for each configuration table entry.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = n;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    tables[0][n] = value;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (size_t slice = 1; slice < tables.size(); ++slice) {
      const uint32_t previous = tables[slice - 1][n];
      tables[slice][n] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* next = bytes.data();
  size_t left = bytes.size();
  for (; left >= 8; left -= 8, next += 8) {
    const uint32_t low = crc ^ (next[0] | uint32_t{next[1]} << 8 | uint32_t{next[2]} << 16 |
                                uint32_t{next[3]} << 24);
    crc = kCrcTables[7][low & 0xFF] ^ kCrcTables[6][(low >> 8) & 0xFF] ^
          kCrcTables[5][(low >> 16) & 0xFF] ^ kCrcTables[4][low >> 24] ^ kCrcTables[3][next[4]] ^
          kCrcTables[2][next[5]] ^ kCrcTables[1][next[6]] ^ kCrcTables[0][next[7]];
  }
  for (; left > 0; --left) crc = kCrcTables[0][(crc ^ *next++) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void SealTable(EFI_TABLE_HEADER* header, uint64_t signature, uint32_t revision, uint32_t size) {
  header->Signature = signature;
  header->Revision = revision;
  header->HeaderSize = size;
  header->Reserved = 0;
  UpdateTableCrc(header);
}

namespace {

// The last tables sealed, with their CRCs: every platform builds the same tables at the same
// addresses, so a boot mostly seals bytes that an earlier one already summed.
struct SealedTable {
  std::vector<uint8_t> bytes;
  uint32_t crc;
};

uint32_t RememberedCrc(std::span<const uint8_t> bytes) {
  constexpr size_t kRemembered = 8;
  thread_local std::array<SealedTable, kRemembered> remembered;
  thread_local size_t next = 0;
  for (const SealedTable& table : remembered) {
    if (table.bytes.size() == bytes.size() &&
        std::memcmp(table.bytes.data(), bytes.data(), bytes.size()) == 0) {
      return table.crc;
    }
  }
  SealedTable& table = remembered[next];
  next = (next + 1) % kRemembered;
  table.bytes.assign(bytes.begin(), bytes.end());
  table.crc = Crc32(bytes);
  return table.crc;
}

}  // namespace

void UpdateTableCrc(EFI_TABLE_HEADER* header) {
  header->CRC32 = 0;
  header->CRC32 = RememberedCrc({reinterpret_cast<const uint8_t*>(header), header->HeaderSize});
}

}  // namespace emu
