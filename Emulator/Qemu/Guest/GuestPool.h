// The guest's two pools: the platform core's books (CorePool.h) in storage of the guest's own, and
// the reservations the platform's building cannot do without.
#ifndef GUEST_POOL_H_
#define GUEST_POOL_H_

#include <Uefi.h>

#include "Emulator/Core/CorePool.h"

// Room for a boot's few dozen blocks many times over; Free has an entry for every block that can
// be given back merged with nothing (see CORE_POOL_STORAGE).
#define GUEST_POOL_MAX_BLOCKS 1024
#define GUEST_POOL_MAX_CARVED 512
#define GUEST_POOL_MAX_RANGES (2 * GUEST_POOL_MAX_BLOCKS + GUEST_POOL_MAX_CARVED + 1)

typedef struct {
  CORE_POOL       Core;
  CORE_POOL_RANGE FreeStorage[GUEST_POOL_MAX_RANGES];
  CORE_POOL_BLOCK AllocatedStorage[GUEST_POOL_MAX_BLOCKS];
  CORE_POOL_RANGE ReservedStorage[GUEST_POOL_MAX_BLOCKS];
  CORE_POOL_RANGE CarvedStorage[GUEST_POOL_MAX_CARVED];
} GUEST_POOL;

VOID GuestPoolInitialize (GUEST_POOL *Pool, UINT64 Base, UINT64 Size, UINT8 Fill);

// Reservations for the platform's own structures, and pages for the image and its stack: as the
// emulated platform's Reserve throws when its pool is full, the guest stops, since the building
// has no caller to answer. (The pool itself answers NULL; a service that can answer
// EFI_OUT_OF_RESOURCES calls CorePoolReserve.)
VOID *GuestPoolReserve (GUEST_POOL *Pool, UINT64 Size);
VOID *GuestPoolReservePages (GUEST_POOL *Pool, UINT64 Size);

#endif
