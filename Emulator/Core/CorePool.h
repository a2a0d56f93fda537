// The books of a first-fit pool over one range of the board's memory (the boot arena or SMRAM),
// for every environment the platform runs in: which ranges are free, allocated, reserved and
// carved, and the order allocations were made in, over storage the caller hands in.
#ifndef EMULATOR_CORE_CORE_POOL_H_
#define EMULATOR_CORE_CORE_POOL_H_

#include <Uefi.h>

// The pool's units: BOARD_POOL_ALIGNMENT for every block, whole BOARD_PAGE_SIZE pages for runtime
// types and carved pages.
#include "Emulator/Core/Board.h"

typedef struct {
  UINT64 Address;
  UINT64 Length;
} CORE_POOL_RANGE;

static_assert (sizeof (CORE_POOL_RANGE) == 16, "a pool range is two addresses");

// An allocation made through a pool service, as the platform's report lists it.
typedef struct {
  UINT64 Address;
  // Bytes removed from the free ranges, from Address - Lead on: whole units, or whole pages for
  // runtime types.
  UINT64 Taken;
  UINT64 Size; // bytes asked for
  UINT32 Type; // EFI_MEMORY_TYPE
  UINT32 Lead; // bytes taken before Address: the pool's runtime lead for runtime types, else 0
} CORE_POOL_BLOCK;

static_assert (sizeof (CORE_POOL_BLOCK) == 32, "a pool block is four words");

// What the pool is about to write over a range it opens (see CORE_POOL_HOOKS).
typedef enum {
  CorePoolUseAllocation  = 0, // a new allocation, about to be filled
  CorePoolUseReservation = 1, // a new reservation, about to be zeroed
  CorePoolUseFreeing     = 2, // an allocation given back, about to be filled
  CorePoolUseCarving     = 3  // a carved range, which the pool does not write
} CORE_POOL_USE;

// What only some environments have: a checker of the memory the pool does not hand out (the
// host's AddressSanitizer) and knowledge of what the memory holds already. Either hook may be
// NULL.
typedef struct {
  VOID *Context; // handed to every hook
  // [Address, Address + Length) is about to become writable for Use, before the pool writes it.
  // TRUE when its bytes hold what the pool would write already, so that it writes nothing.
  BOOLEAN (*Open) (VOID *Context, CORE_POOL_USE Use, UINT64 Address, UINT64 Length);
  // Nobody may touch [Address, Address + Length) any more: the slack after a block's last asked
  // byte, or a range given back to the free ones.
  VOID (*Close) (VOID *Context, UINT64 Address, UINT64 Length);
} CORE_POOL_HOOKS;

// The caller's storage for a pool's tables. A full table makes the call that needs one more
// entry fail as a full pool does. A range given back that merges with no free neighbour needs a
// free entry: with Free holding at least as many entries as the other three tables together, plus
// one, that entry is always there (otherwise the range stays out of the pool, never handed out
// twice).
typedef struct {
  CORE_POOL_RANGE *Free;
  UINTN            FreeCapacity;
  CORE_POOL_BLOCK *Allocated;
  UINTN            AllocatedCapacity;
  CORE_POOL_RANGE *Reserved;
  UINTN            ReservedCapacity;
  CORE_POOL_RANGE *Carved;
  UINTN            CarvedCapacity;
} CORE_POOL_STORAGE;

// The pool's books. Its memory never lies at address 0, which the calls answer for "none".
typedef struct {
  UINT64                 Base;
  UINT64                 Size;
  UINT8                  Fill;  // written over every allocation when it is made and when it is freed
  CONST CORE_POOL_HOOKS *Hooks; // NULL: none
  // Where a runtime block starts past its first page's boundary (see CorePoolSetRuntimeLead).
  UINT64 RuntimeLead;
  // The end of the highest allocation or reservation made since initialisation (Base before any):
  // what the pool's blocks wrote lies below it.
  UINT64           HandedEnd;
  CORE_POOL_RANGE *Free; // by address, never adjacent (merged on give-back)
  UINTN            FreeCount;
  UINTN            FreeCapacity;
  CORE_POOL_BLOCK *Allocated; // in the order they were made
  UINTN            AllocatedCount;
  UINTN            AllocatedCapacity;
  CORE_POOL_RANGE *Reserved;
  UINTN            ReservedCount;
  UINTN            ReservedCapacity;
  CORE_POOL_RANGE *Carved; // in the order they were carved
  UINTN            CarvedCount;
  UINTN            CarvedCapacity;
} CORE_POOL;

// A pool over [Base, Base + Size), all of it free but for what lies outside whole aligned units.
// Its memory is left as it is.
VOID CorePoolInitialize (CORE_POOL               *Pool,
                         CONST CORE_POOL_STORAGE *Storage,
                         UINT64                   Base,
                         UINT64                   Size,
                         UINT8                    Fill,
                         CONST CORE_POOL_HOOKS   *Hooks);

// An allocation of Size bytes of memory type Type, filled with the pool's fill byte, from the
// lowest free range that holds it; at least one unit is taken, so that even 0 bytes have an
// address of their own. 0 when no free range holds it or a table is full.
// UEFI gives each page one memory type (UEFI 2.x, section 7.2: the memory map describes memory by
// pages): runtime-services types take whole pages of their own on a page boundary, so that
// boot-time memory, which the operating system takes back, can be fenced off from SMM after End
// of DXE by whole pages with runtime buffers left reachable.
UINT64
CorePoolAllocate (CORE_POOL *Pool, UINT32 Type, UINT64 Size);

// Makes runtime blocks start Lead bytes past a page boundary (0, as initialised: on it), still on
// pages of their own: AllocatePool promises 8-byte alignment only (UEFI 2.x, section 7.2), so a
// platform whose runtime buffers are not page-aligned shows a caller that counts on more. Lead is
// whole units below a page; FALSE, and nothing changes, for any other.
BOOLEAN
CorePoolSetRuntimeLead (CORE_POOL *Pool, UINT64 Lead);

// Gives back an outstanding allocation, writing the fill over it; FALSE, and nothing changes, for
// any other address.
BOOLEAN
CorePoolFree (CORE_POOL *Pool, UINT64 Address);

// The outstanding allocation at Address, or NULL.
CONST CORE_POOL_BLOCK *CorePoolFindAllocation (CONST CORE_POOL *Pool, UINT64 Address);

// Zeroed memory for the platform's own structures (tables, handles, registrations), which the
// report does not list; NULL when no free range holds it or the table is full.
VOID *CorePoolReserve (CORE_POOL *Pool, UINT64 Size);

// Gives back a reservation, untouched; FALSE for any other address.
BOOLEAN
CorePoolRelease (CORE_POOL *Pool, CONST VOID *Reservation);

// Takes Size bytes on an Alignment boundary (both whole units, the alignment a power of two) from
// the top of the highest free range that holds them, for memory the pool neither lists nor hands
// out while it is carved; its bytes are left as they are. Allocations and reservations take the
// lowest free range first, so carving leaves their addresses as they would be without it for as
// long as the pool is not nearly full. 0 when no free range holds them, a table is full or the
// units are not the pool's.
UINT64
CorePoolCarveTop (CORE_POOL *Pool, UINT64 Size, UINT64 Alignment);

// Whole zeroed pages carved from the top on a page boundary, as an SMM core takes them for an
// image (0 bytes take one page, so that every range has an address of its own); NULL when no free
// range holds them.
VOID *CorePoolCarvePages (CORE_POOL *Pool, UINT64 Size);

// Carves exactly [Address, Address + Size) (whole units inside one free range); FALSE, and nothing
// carved, when that range is not all free or a table is full.
BOOLEAN
CorePoolCarveAt (CORE_POOL *Pool, UINT64 Address, UINT64 Size);

// Gives back a carved range, untouched; FALSE for any other address.
BOOLEAN
CorePoolReturnCarved (CORE_POOL *Pool, UINT64 Address);

// Lets go of a carved range for good, neither carved nor free again, for an owner that keeps it
// beyond this pool; its length in *Length (when not NULL). FALSE for any other address.
BOOLEAN
CorePoolForgetCarved (CORE_POOL *Pool, UINT64 Address, UINT64 *Length);

// The bytes of all free ranges.
UINT64
CorePoolFreeBytes (CONST CORE_POOL *Pool);

// What SMM may still reach of this pool once DXE has ended: each outstanding runtime-services
// allocation (code or data), on the whole pages it took of its own (its lead included), in
// allocation order. Writes
// at most Capacity ranges into Ranges and answers how many there are.
UINTN
CorePoolRuntimeRanges (CONST CORE_POOL *Pool, CORE_POOL_RANGE *Ranges, UINTN Capacity);

#endif
