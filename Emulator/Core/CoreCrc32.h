// The CRC32 that UEFI table headers carry (UEFI 2.x, section 4.2: the IEEE 802.3 polynomial,
// reflected, over the header with its CRC32 field zero).
#ifndef EMULATOR_CORE_CORE_CRC32_H_
#define EMULATOR_CORE_CORE_CRC32_H_

#include <Uefi.h>

// The CRC32 of Size bytes at Data, as the boot service CalculateCrc32 answers it.
UINT32
CoreCrc32 (CONST VOID *Data, UINTN Size);

// Sets Header->CRC32 for the HeaderSize bytes of the table that Header starts.
VOID CoreUpdateTableCrc (EFI_TABLE_HEADER *Header);

#endif
