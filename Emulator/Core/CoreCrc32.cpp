// The table-header CRC32, from a table of the polynomial built when compiling.
#include "Emulator/Core/CoreCrc32.h"

namespace {

struct CRC32_TABLE {
  UINT32 Entries[256];
};

constexpr CRC32_TABLE
BuildCrc32Table ()
{
  CRC32_TABLE Table = {};

  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32 Value = Index;
    for (UINTN Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) != 0 ? (Value >> 1) ^ 0xEDB88320U : Value >> 1;
    }

    Table.Entries[Index] = Value;
  }

  return Table;
}

constexpr CRC32_TABLE mCrc32Table = BuildCrc32Table ();

// Entry 1 of the reflected table of the IEEE 802.3 polynomial, as every CRC32 reference lists it.
static_assert (mCrc32Table.Entries[1] == 0x77073096U, "CRC32 table");

} // namespace

UINT32
CoreCrc32 (CONST VOID *Data, UINTN Size)
{
  CONST UINT8 *Bytes = (CONST UINT8 *)Data;
  UINT32       Crc   = 0xFFFFFFFFU;

  for (UINTN Index = 0; Index < Size; Index++) {
    Crc = mCrc32Table.Entries[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }

  return Crc ^ 0xFFFFFFFFU;
}

VOID
CoreUpdateTableCrc (EFI_TABLE_HEADER *Header)
{
  Header->CRC32 = 0;
  Header->CRC32 = CoreCrc32 (Header, Header->HeaderSize);
}
