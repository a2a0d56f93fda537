// The guest's view of memory while the image runs: only what the emulated platform maps answers
// (the guest and its modules, the boot arena, SMRAM, the PCI Express window, the local APIC), so
// that a stray pointer faults here as it faults there; page 0 and the page under the image's
// stack are unmapped as well. Two such maps: the guest's own, which its entry code built, and the
// one SMM runs on, whose tables lie in SMRAM.
#ifndef GUEST_PAGING_H_
#define GUEST_PAGING_H_

#include <Uefi.h>

#include "Emulator/Core/CorePool.h"

typedef struct {
  UINT64 Base;
  UINT64 Size;
} GUEST_MAPPED_RANGE;

#define GUEST_PAGE_DIRECTORIES 4 // 2 MiB pages for the first 4 GiB
#define GUEST_SMALL_TABLES     2 // page 0 and the stack's guard page
#define GUEST_FENCE_TABLES     4 // runtime pool left open in the fenced boot arena

typedef UINT64 GUEST_PAGE_TABLE[512];

// One identity map of the first 4 GiB and the tables it may split pages into.
typedef struct {
  UINT64           *Directories; // GUEST_PAGE_DIRECTORIES tables, one after the other
  GUEST_PAGE_TABLE *SmallTables; // GUEST_SMALL_TABLES
  UINTN             SmallTablesUsed;
  GUEST_PAGE_TABLE *FenceTables; // GUEST_FENCE_TABLES
} GUEST_PAGE_MAP;

// The map the guest runs on outside SMM.
extern GUEST_PAGE_MAP gGuestPageMap;

// The pages a map built by GuestBuildPageMap takes: the top table, the directory pointers, the
// directories and the small and fence tables, in that order.
#define GUEST_PAGE_MAP_PAGES (2 + GUEST_PAGE_DIRECTORIES + GUEST_SMALL_TABLES + GUEST_FENCE_TABLES)

// Builds the identity map of the first 4 GiB (the top GiB uncached, as the entry code maps it)
// in GUEST_PAGE_MAP_PAGES pages at Pages, page-aligned; answers the top table's address for CR3.
UINT64
GuestBuildPageMap (GUEST_PAGE_MAP *Map, UINT64 Pages);

// Leaves mapped the 2 MiB pages that hold any of Ranges (the first 2 MiB always, but for page 0),
// unmaps every other page of the first 4 GiB, and unmaps the 4 KiB page at GuardPage.
VOID GuestRestrictMemory (GUEST_PAGE_MAP *Map, CONST GUEST_MAPPED_RANGE *Ranges, UINTN Count, UINT64 GuardPage);

// Unmaps [Base, Base + Size) (2 MiB aligned) but for the 4 KiB pages of the Open ranges, as
// boot-time memory is fenced off from SMM after End of DXE; GuestUnfence maps it all again. Both
// act on the map the processor runs on.
VOID GuestFence (GUEST_PAGE_MAP *Map, UINT64 Base, UINT64 Size, CONST CORE_POOL_RANGE *Open, UINTN OpenCount);

VOID GuestUnfence (GUEST_PAGE_MAP *Map, UINT64 Base, UINT64 Size);

#endif
