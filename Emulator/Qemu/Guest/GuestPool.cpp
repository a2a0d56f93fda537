// The guest's pools bound to their storage, and the stop when building the platform finds no room.
#include "GuestPool.h"

#include "GuestSupport.h"

VOID
GuestPoolInitialize (GUEST_POOL *Pool, UINT64 Base, UINT64 Size, UINT8 Fill)
{
  CORE_POOL_STORAGE Storage = {Pool->FreeStorage,     GUEST_POOL_MAX_RANGES, Pool->AllocatedStorage,
                               GUEST_POOL_MAX_BLOCKS, Pool->ReservedStorage, GUEST_POOL_MAX_BLOCKS,
                               Pool->CarvedStorage,   GUEST_POOL_MAX_CARVED};

  CorePoolInitialize (&Pool->Core, &Storage, Base, Size, Fill, NULL);
}

VOID *
GuestPoolReserve (GUEST_POOL *Pool, UINT64 Size)
{
  VOID *Reservation = CorePoolReserve (&Pool->Core, Size);

  if (Reservation == NULL) {
    GuestFail ("the platform's memory is full");
  }

  return Reservation;
}

VOID *
GuestPoolReservePages (GUEST_POOL *Pool, UINT64 Size)
{
  VOID *Pages = CorePoolCarvePages (&Pool->Core, Size);

  if (Pages == NULL) {
    GuestFail ("no room left in SMRAM for the pages asked");
  }

  return Pages;
}
