// The PI hand-off block lists the emulated PEI phase leaves for DXE (PI 1.x, volume 3, chapter 5),
// written once for every target: the default list (a phase hand-off HOB, GUID-extension HOBs, the
// end-of-list HOB), lists described HOB by HOB (damaged ones included), and both placed under the
// UEFI and SMM configuration tables.
#ifndef EMULATOR_CORE_CORE_HOB_LIST_H_
#define EMULATOR_CORE_CORE_HOB_LIST_H_

#include <Pi/PiHob.h>
#include <Uefi.h>

#include "Emulator/Core/CorePlatformMemory.h"
#include "Emulator/Core/CoreTables.h"

// EFI_HOB_HANDOFF_INFO_TABLE, the first HOB of every default list (PI 1.x, volume 3, section 5.3).
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32                 Version;
  UINT32                 BootMode;
  EFI_PHYSICAL_ADDRESS   EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS   EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS   EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS   EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS   EfiEndOfHobList;
} CORE_HOB_HANDOFF_INFO_TABLE;

static_assert (sizeof (CORE_HOB_HANDOFF_INFO_TABLE) == 56, "EFI_HOB_HANDOFF_INFO_TABLE");
static_assert (OFFSET_OF (CORE_HOB_HANDOFF_INFO_TABLE, Version) == 0x08, "Version");
static_assert (OFFSET_OF (CORE_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 0x10, "EfiMemoryTop");
static_assert (OFFSET_OF (CORE_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 0x28, "EfiFreeMemoryBottom");
static_assert (OFFSET_OF (CORE_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 0x30, "EfiEndOfHobList");
static_assert (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");
static_assert (sizeof (EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE");

#define CORE_HOB_HANDOFF_TABLE_VERSION 0x0009U
#define CORE_BOOT_WITH_FULL_CONFIG     0x00U
// HOBs start on 8-byte boundaries; the longest HobLength that keeps the next one there.
#define CORE_HOB_ALIGNMENT 8U
#define CORE_LONGEST_HOB   0xFFF8U
// How far one HOB can reach past its start: HobLength is 16 bits.
#define CORE_FURTHEST_HOB_STEP 0x10000U

// A GUID-extension HOB of the default list: DataSize bytes at Data, padded with zeros to a
// multiple of 8.
typedef struct {
  CONST EFI_GUID *Name;
  CONST VOID     *Data;
  UINTN           DataSize;
} CORE_GUID_HOB;

// What the default list holds: the memory the hand-off HOB describes and the GUID HOBs in order.
typedef struct {
  UINT64               MemoryBottom;
  UINT64               MemoryTop;
  CONST CORE_GUID_HOB *GuidHobs;
  UINTN                GuidHobCount;
} CORE_HOB_LIST_CONTENTS;

// One HOB of a list described HOB by HOB.
typedef struct {
  UINT16 Type;
  // HobLength as written when HasLength; otherwise the header, the name and the data, padded to a
  // multiple of 8.
  BOOLEAN         HasLength;
  UINT16          Length;
  CONST EFI_GUID *Name; // written right after the header when not NULL, as a GUID HOB's Name
  CONST UINT8    *Data; // after the header and the name
  UINTN           DataSize;
} CORE_HOB_SPEC;

// The bytes of the default list: EFI_BAD_BUFFER_SIZE when a GUID HOB's data would not fit
// HobLength.
EFI_STATUS
CoreHobListSize (CONST CORE_HOB_LIST_CONTENTS *Contents, UINTN *Size);

// Writes the default list as it is to lie at Address (the hand-off HOB holds absolute addresses)
// into the Size bytes at Buffer, which CoreHobListSize gave. Every HobLength is a multiple of 8.
EFI_STATUS
CoreWriteHobList (CONST CORE_HOB_LIST_CONTENTS *Contents, UINT64 Address, VOID *Buffer, UINTN Size);

// The bytes of described HOBs back to back: a HOB takes its HobLength, or what it holds when that
// is more (a damaged HOB). EFI_BAD_BUFFER_SIZE when the HobLength worked out for a HOB would not
// fit its 16 bits.
EFI_STATUS
CoreDescribedHobsSize (CONST CORE_HOB_SPEC *Hobs, UINTN Count, UINTN *Size);

// Writes the described HOBs and nothing else (no hand-off HOB, no end-of-list HOB unless one is
// described) into the Size bytes at Buffer, which CoreDescribedHobsSize gave; where each HOB
// begins goes to Offsets[Index] when Offsets is not NULL.
EFI_STATUS
CoreWriteDescribedHobs (CONST CORE_HOB_SPEC *Hobs, UINTN Count, VOID *Buffer, UINTN Size, UINTN *Offsets OPTIONAL);

// Where a list lies and how many bytes it has (a reservation may reach further).
typedef struct {
  UINT64 Address;
  UINTN  Size;
} CORE_HOB_LIST_RANGE;

// The list of one world: the default one, or one described HOB by HOB in its place.
typedef struct {
  BOOLEAN              Described;
  CONST CORE_HOB_SPEC *Hobs;
  UINTN                HobCount;
} CORE_HOB_LIST_SOURCE;

typedef struct {
  CONST CORE_HOB_LIST_CONTENTS *Contents; // the default lists' contents
  CORE_HOB_LIST_SOURCE          Boot;
  CORE_HOB_LIST_SOURCE          Smm;
  BOOLEAN                       InConfigurationTable;    // the boot list under EFI_HOB_LIST_GUID
  BOOLEAN                       InSmmConfigurationTable; // SMRAM copies under the SMST's
  UINT32                        SmmEntries;              // how many SMST entries name a copy of its own
} CORE_HOB_LISTS;

// Places a list in Pool. A walk reads a header at the list's start even when it holds no HOB, and
// a damaged list (no end HOB, a last HobLength that jumps past its bytes) is walked beyond its end:
// a described list is followed by zeroed memory as far as one HOB can reach, so that such a walk
// reads a HOB of length 0, which ends it as damaged, on every target alike, and not whatever lies
// next in the pool.
EFI_STATUS
CorePlaceHobList (CONST CORE_PLATFORM_MEMORY   *Memory,
                  CORE_POOL_ID                  Pool,
                  CONST CORE_HOB_LIST_CONTENTS *Contents,
                  CONST CORE_HOB_LIST_SOURCE   *Source,
                  CORE_HOB_LIST_RANGE          *Range);

// Places the boot-time list in the boot pool (whether or not SystemTable's configuration table
// names it), then, with InSmmConfigurationTable, SmmEntries copies in SMRAM, each under an SMST entry of its
// own in order, so that which one a consumer took shows. SmmRanges has room for SmmEntries.
EFI_STATUS
CoreBuildHobLists (CONST CORE_PLATFORM_MEMORY *Memory,
                   EFI_SYSTEM_TABLE           *SystemTable,
                   EFI_SMM_SYSTEM_TABLE2      *Smst,
                   CONST CORE_HOB_LISTS       *Lists,
                   CORE_HOB_LIST_RANGE        *BootRange,
                   CORE_HOB_LIST_RANGE        *SmmRanges);

#endif
