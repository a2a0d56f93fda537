// The pool's free-range bookkeeping: first fit from the lowest address, merging on give-back.
#include "GuestPool.h"

#include "GuestSupport.h"

static UINT64
GuestBlockSize (UINT64 Size)
{
  UINT64 Rounded = (Size + GUEST_POOL_ALIGNMENT - 1) & ~(UINT64)(GUEST_POOL_ALIGNMENT - 1);

  return Rounded < GUEST_POOL_ALIGNMENT ? GUEST_POOL_ALIGNMENT : Rounded;
}

static VOID
GuestRangeRemove (GUEST_RANGE *Ranges, UINTN *Count, UINTN Index)
{
  GuestCopy (&Ranges[Index], &Ranges[Index + 1], (*Count - Index - 1) * sizeof (GUEST_RANGE));
  (*Count)--;
}

static VOID
GuestRangeInsert (GUEST_RANGE *Ranges, UINTN *Count, UINTN Capacity, UINTN Index, UINT64 Address, UINT64 Length)
{
  if (*Count == Capacity) {
    GuestFail ("the pool's range table is full");
  }

  GuestCopy (&Ranges[Index + 1], &Ranges[Index], (*Count - Index) * sizeof (GUEST_RANGE));
  Ranges[Index].Address = Address;
  Ranges[Index].Length  = Length;
  (*Count)++;
}

// Replaces free range Index by what is left of it around [Start, Start + Taken).
static VOID
GuestPoolSplit (GUEST_POOL *Pool, UINTN Index, UINT64 Start, UINT64 Taken)
{
  UINT64 Begin = Pool->Free[Index].Address;
  UINT64 End   = Begin + Pool->Free[Index].Length;

  GuestRangeRemove (Pool->Free, &Pool->FreeCount, Index);
  if (Start + Taken != End) {
    GuestRangeInsert (Pool->Free, &Pool->FreeCount, GUEST_POOL_MAX_RANGES, Index, Start + Taken, End - (Start + Taken));
  }

  if (Start != Begin) {
    GuestRangeInsert (Pool->Free, &Pool->FreeCount, GUEST_POOL_MAX_RANGES, Index, Begin, Start - Begin);
  }
}

static UINT64
GuestPoolTake (GUEST_POOL *Pool, UINT64 Taken, UINT64 Alignment)
{
  UINTN Index;

  for (Index = 0; Index < Pool->FreeCount; Index++) {
    UINT64 Begin  = Pool->Free[Index].Address;
    UINT64 Length = Pool->Free[Index].Length;
    UINT64 Start  = (Begin + Alignment - 1) & ~(Alignment - 1);

    if ((Start - Begin > Length) || (Length - (Start - Begin) < Taken)) {
      continue;
    }

    GuestPoolSplit (Pool, Index, Start, Taken);
    return Start;
  }

  return 0;
}

static VOID
GuestPoolGive (GUEST_POOL *Pool, UINT64 Address, UINT64 Size)
{
  UINTN Index = 0;

  while (Index < Pool->FreeCount && Pool->Free[Index].Address < Address) {
    Index++;
  }

  GuestRangeInsert (Pool->Free, &Pool->FreeCount, GUEST_POOL_MAX_RANGES, Index, Address, Size);
  if ((Index + 1 < Pool->FreeCount) && (Address + Size == Pool->Free[Index + 1].Address)) {
    Pool->Free[Index].Length += Pool->Free[Index + 1].Length;
    GuestRangeRemove (Pool->Free, &Pool->FreeCount, Index + 1);
  }

  if ((Index > 0) && (Pool->Free[Index - 1].Address + Pool->Free[Index - 1].Length == Address)) {
    Pool->Free[Index - 1].Length += Pool->Free[Index].Length;
    GuestRangeRemove (Pool->Free, &Pool->FreeCount, Index);
  }
}

VOID
GuestPoolInitialize (GUEST_POOL *Pool, UINT64 Base, UINT64 Size, UINT8 Fill)
{
  UINT64 Aligned = (Base + GUEST_POOL_ALIGNMENT - 1) & ~(UINT64)(GUEST_POOL_ALIGNMENT - 1);

  GuestFill (Pool, 0, sizeof (*Pool));
  Pool->Base = Base;
  Pool->Size = Size;
  Pool->Fill = Fill;
  if (Size > Aligned - Base) {
    Pool->Free[0].Address = Aligned;
    Pool->Free[0].Length  = (Size - (Aligned - Base)) & ~(UINT64)(GUEST_POOL_ALIGNMENT - 1);
    Pool->FreeCount       = 1;
  }
}

UINT64
GuestPoolAllocate (GUEST_POOL *Pool, UINT32 Type, UINT64 Size)
{
  BOOLEAN Runtime;
  UINT64  Taken;
  UINT64  Address;

  if (Size > MAX_UINTN - GUEST_POOL_PAGE_SIZE) {
    return 0;
  }

  Runtime = (BOOLEAN)(Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData);
  Taken   = GuestBlockSize (Size);
  if (Runtime) {
    Taken = (Taken + GUEST_POOL_PAGE_SIZE - 1) & ~(UINT64)(GUEST_POOL_PAGE_SIZE - 1);
  }

  Address = GuestPoolTake (Pool, Taken, Runtime ? GUEST_POOL_PAGE_SIZE : GUEST_POOL_ALIGNMENT);
  if (Address == 0) {
    return 0;
  }

  if (Pool->AllocatedCount == GUEST_POOL_MAX_BLOCKS) {
    GuestFail ("the pool's block table is full");
  }

  GuestFill ((VOID *)Address, Pool->Fill, Taken);
  Pool->Allocated[Pool->AllocatedCount].Address = Address;
  Pool->Allocated[Pool->AllocatedCount].Taken   = Taken;
  Pool->Allocated[Pool->AllocatedCount].Size    = Size;
  Pool->Allocated[Pool->AllocatedCount].Type    = Type;
  Pool->AllocatedCount++;
  return Address;
}

BOOLEAN
GuestPoolFree (GUEST_POOL *Pool, UINT64 Address)
{
  UINTN  Index;
  UINT64 Taken;

  for (Index = 0; Index < Pool->AllocatedCount; Index++) {
    if (Pool->Allocated[Index].Address == Address) {
      break;
    }
  }

  if (Index == Pool->AllocatedCount) {
    return FALSE;
  }

  Taken = Pool->Allocated[Index].Taken;
  GuestCopy (&Pool->Allocated[Index], &Pool->Allocated[Index + 1],
             (Pool->AllocatedCount - Index - 1) * sizeof (GUEST_BLOCK));
  Pool->AllocatedCount--;
  GuestFill ((VOID *)Address, Pool->Fill, Taken);
  GuestPoolGive (Pool, Address, Taken);
  return TRUE;
}

VOID *
GuestPoolTryReserve (GUEST_POOL *Pool, UINT64 Size)
{
  UINT64 Taken;
  UINT64 Address;

  if (Size > MAX_UINTN - GUEST_POOL_ALIGNMENT) {
    return NULL;
  }

  Taken   = GuestBlockSize (Size);
  Address = GuestPoolTake (Pool, Taken, GUEST_POOL_ALIGNMENT);
  if (Address == 0) {
    return NULL;
  }

  GuestFill ((VOID *)Address, 0, Taken);
  GuestRangeInsert (Pool->Reserved, &Pool->ReservedCount, GUEST_POOL_MAX_BLOCKS, Pool->ReservedCount, Address, Taken);
  return (VOID *)Address;
}

VOID *
GuestPoolReserve (GUEST_POOL *Pool, UINT64 Size)
{
  VOID *Reservation = GuestPoolTryReserve (Pool, Size);

  if (Reservation == NULL) {
    GuestFail ("the platform's memory is full");
  }

  return Reservation;
}

BOOLEAN
GuestPoolRelease (GUEST_POOL *Pool, CONST VOID *Reservation)
{
  UINTN  Index;
  UINT64 Address;
  UINT64 Taken;

  for (Index = 0; Index < Pool->ReservedCount; Index++) {
    if (Pool->Reserved[Index].Address == (UINT64)Reservation) {
      Address = Pool->Reserved[Index].Address;
      Taken   = Pool->Reserved[Index].Length;
      GuestRangeRemove (Pool->Reserved, &Pool->ReservedCount, Index);
      GuestPoolGive (Pool, Address, Taken);
      return TRUE;
    }
  }

  return FALSE;
}

UINT64
GuestPoolCarveTop (GUEST_POOL *Pool, UINT64 Size, UINT64 Alignment)
{
  UINTN Index;

  for (Index = Pool->FreeCount; Index-- > 0;) {
    UINT64 Begin  = Pool->Free[Index].Address;
    UINT64 Length = Pool->Free[Index].Length;
    UINT64 Start;

    if (Length < Size) {
      continue;
    }

    Start = (Begin + Length - Size) & ~(Alignment - 1);
    if (Start < Begin) {
      continue;
    }

    GuestPoolSplit (Pool, Index, Start, Size);
    GuestRangeInsert (Pool->Carved, &Pool->CarvedCount, GUEST_POOL_MAX_RANGES, Pool->CarvedCount, Start, Size);
    return Start;
  }

  return 0;
}

VOID *
GuestPoolReservePages (GUEST_POOL *Pool, UINT64 Size)
{
  UINT64 Bytes;
  UINT64 Address;

  Bytes   = Size == 0 ? GUEST_POOL_PAGE_SIZE : (Size + GUEST_POOL_PAGE_SIZE - 1) & ~(UINT64)(GUEST_POOL_PAGE_SIZE - 1);
  Address = GuestPoolCarveTop (Pool, Bytes, GUEST_POOL_PAGE_SIZE);
  if (Address == 0) {
    GuestFail ("no room left in SMRAM for the pages asked");
  }

  GuestFill ((VOID *)Address, 0, Bytes);
  return (VOID *)Address;
}
