// A first-fit pool over one range of memory, block for block the emulated platform's: the same
// free-range order, alignment, fill and page rules, so that the addresses it hands out agree.
#ifndef GUEST_POOL_H_
#define GUEST_POOL_H_

#include <Uefi.h>

#define GUEST_POOL_ALIGNMENT  8
#define GUEST_POOL_PAGE_SIZE  4096
#define GUEST_POOL_MAX_RANGES 512
#define GUEST_POOL_MAX_BLOCKS 1024

typedef struct {
  UINT64 Address;
  UINT64 Length;
} GUEST_RANGE;

typedef struct {
  UINT64 Address;
  UINT64 Taken; // bytes removed from the free ranges
  UINT64 Size;  // bytes asked for
  UINT32 Type;
} GUEST_BLOCK;

typedef struct {
  UINT64      Base;
  UINT64      Size;
  UINT8       Fill;
  GUEST_RANGE Free[GUEST_POOL_MAX_RANGES]; // by address, never adjacent
  UINTN       FreeCount;
  GUEST_BLOCK Allocated[GUEST_POOL_MAX_BLOCKS]; // in allocation order
  UINTN       AllocatedCount;
  GUEST_RANGE Reserved[GUEST_POOL_MAX_BLOCKS];
  UINTN       ReservedCount;
  GUEST_RANGE Carved[GUEST_POOL_MAX_RANGES];
  UINTN       CarvedCount;
} GUEST_POOL;

VOID GuestPoolInitialize (GUEST_POOL *Pool, UINT64 Base, UINT64 Size, UINT8 Fill);

// An allocation of Size bytes of memory type Type, filled with the pool's fill byte; 0 when no
// free range holds it. Runtime-services types take whole pages on a page boundary, as UEFI gives
// each page one memory type.
UINT64
GuestPoolAllocate (GUEST_POOL *Pool, UINT32 Type, UINT64 Size);

// Gives back an outstanding allocation; FALSE, and nothing changes, for any other address.
BOOLEAN
GuestPoolFree (GUEST_POOL *Pool, UINT64 Address);

// Zeroed memory for the platform's own structures; NULL when the pool is full.
VOID *GuestPoolTryReserve (GUEST_POOL *Pool, UINT64 Size);

// As GuestPoolTryReserve, for what the platform cannot boot without: the guest fails when the
// pool is full.
VOID *GuestPoolReserve (GUEST_POOL *Pool, UINT64 Size);

BOOLEAN
GuestPoolRelease (GUEST_POOL *Pool, CONST VOID *Reservation);

// Size bytes on an Alignment boundary from the top of the highest free range that holds them;
// 0 when none does.
UINT64
GuestPoolCarveTop (GUEST_POOL *Pool, UINT64 Size, UINT64 Alignment);

// Whole zeroed pages carved from the top, as an SMM core takes them for an image (0 bytes take
// one page); the guest fails when there is no room.
VOID *GuestPoolReservePages (GUEST_POOL *Pool, UINT64 Size);

#endif
