// The table-header CRC32, eight bytes a step from tables of the polynomial built when compiling.
#include "Emulator/Core/CoreCrc32.h"

namespace {

// Slicing by eight: Entries[Slice][Byte] is the CRC of Byte followed by Slice zero bytes, so that
// eight table look-ups, independent of each other, advance the CRC by eight bytes. A platform's
// build seals its tables and updates a CRC for each configuration table entry; byte by byte that
// was most of the build.
struct CRC32_TABLES {
  UINT32 Entries[8][256];
};

constexpr CRC32_TABLES
BuildCrc32Tables ()
{
  CRC32_TABLES Tables = {};

  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32 Value = Index;
    for (UINTN Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) != 0 ? (Value >> 1) ^ 0xEDB88320U : Value >> 1;
    }

    Tables.Entries[0][Index] = Value;
  }

  for (UINT32 Index = 0; Index < 256; Index++) {
    for (UINTN Slice = 1; Slice < 8; Slice++) {
      CONST UINT32 Previous        = Tables.Entries[Slice - 1][Index];
      Tables.Entries[Slice][Index] = (Previous >> 8) ^ Tables.Entries[0][Previous & 0xFF];
    }
  }

  return Tables;
}

constexpr CRC32_TABLES mCrc32Tables = BuildCrc32Tables ();

// Entry 1 of the reflected table of the IEEE 802.3 polynomial, as every CRC32 reference lists it.
static_assert (mCrc32Tables.Entries[0][1] == 0x77073096U, "CRC32 table");

} // namespace

UINT32
CoreCrc32 (CONST VOID *Data, UINTN Size)
{
  CONST UINT8 *Bytes = (CONST UINT8 *)Data;
  UINT32       Crc   = 0xFFFFFFFFU;

  for (; Size >= 8; Size -= 8, Bytes += 8) {
    CONST UINT32 Low =
        Crc ^ ((UINT32)Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16 | (UINT32)Bytes[3] << 24);

    Crc = mCrc32Tables.Entries[7][Low & 0xFF] ^ mCrc32Tables.Entries[6][(Low >> 8) & 0xFF] ^
          mCrc32Tables.Entries[5][(Low >> 16) & 0xFF] ^ mCrc32Tables.Entries[4][Low >> 24] ^
          mCrc32Tables.Entries[3][Bytes[4]] ^ mCrc32Tables.Entries[2][Bytes[5]] ^ mCrc32Tables.Entries[1][Bytes[6]] ^
          mCrc32Tables.Entries[0][Bytes[7]];
  }

  for (; Size > 0; Size--, Bytes++) {
    Crc = mCrc32Tables.Entries[0][(Crc ^ *Bytes) & 0xFF] ^ (Crc >> 8);
  }

  return Crc ^ 0xFFFFFFFFU;
}

VOID
CoreUpdateTableCrc (EFI_TABLE_HEADER *Header)
{
  Header->CRC32 = 0;
  Header->CRC32 = CoreCrc32 (Header, Header->HeaderSize);
}
