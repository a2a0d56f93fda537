// The guest's view of memory while the image runs: only what the emulated platform maps answers
// (the guest and its modules, the boot arena, SMRAM, the PCI Express window, the local APIC), so
// that a stray pointer faults here as it faults there; page 0 and the page under the image's
// stack are unmapped as well.
#ifndef GUEST_PAGING_H_
#define GUEST_PAGING_H_

#include <Uefi.h>

#include "Emulator/Core/CorePool.h"

typedef struct {
  UINT64 Base;
  UINT64 Size;
} GUEST_MAPPED_RANGE;

// Leaves mapped the 2 MiB pages that hold any of Ranges (the first 2 MiB always, but for page 0),
// unmaps every other page of the first 4 GiB, and unmaps the 4 KiB page at GuardPage.
VOID GuestRestrictMemory (CONST GUEST_MAPPED_RANGE *Ranges, UINTN Count, UINT64 GuardPage);

// Unmaps [Base, Base + Size) (2 MiB aligned) but for the 4 KiB pages of the Open ranges, as
// boot-time memory is fenced off from SMM after End of DXE; GuestUnfence maps it all again.
VOID GuestFence (UINT64 Base, UINT64 Size, CONST CORE_POOL_RANGE *Open, UINTN OpenCount);

VOID GuestUnfence (UINT64 Base, UINT64 Size);

#endif
