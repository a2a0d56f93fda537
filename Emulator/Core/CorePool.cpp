// The pool's books: first fit from the lowest address in whole units, carving from the top,
// merging what is given back with its free neighbours.
#include "Emulator/Core/CorePool.h"

#include "Emulator/Core/CoreMemory.h"

namespace {

UINT64
CoreAlignUp (UINT64 Value, UINT64 Alignment)
{
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// The bytes a block of Size takes from the free ranges (Size at most MAX_UINTN - one unit).
UINT64
CoreBlockSize (UINT64 Size)
{
  UINT64 Rounded = CoreAlignUp (Size, BOARD_POOL_ALIGNMENT);

  return Rounded < BOARD_POOL_ALIGNMENT ? BOARD_POOL_ALIGNMENT : Rounded;
}

BOOLEAN
CoreIsRuntimeType (UINT32 Type)
{
  return (BOOLEAN)(Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData);
}

// Whether Value is a whole number of the pool's units.
BOOLEAN
CoreIsWholeUnits (UINT64 Value)
{
  return (BOOLEAN)((Value & (BOARD_POOL_ALIGNMENT - 1)) == 0);
}

VOID
CoreRangeRemove (CORE_POOL_RANGE *Ranges, UINTN *Count, UINTN Index)
{
  CoreCopyMem (&Ranges[Index], &Ranges[Index + 1], (*Count - Index - 1) * sizeof (CORE_POOL_RANGE));
  (*Count)--;
}

// The caller has checked that the table has room.
VOID
CoreRangeInsert (CORE_POOL_RANGE *Ranges, UINTN *Count, UINTN Index, UINT64 Address, UINT64 Length)
{
  CoreCopyMem (&Ranges[Index + 1], &Ranges[Index], (*Count - Index) * sizeof (CORE_POOL_RANGE));
  Ranges[Index].Address = Address;
  Ranges[Index].Length  = Length;
  (*Count)++;
}

// The index of the range of the table that starts at Address, or Count.
UINTN
CoreRangeFind (CONST CORE_POOL_RANGE *Ranges, UINTN Count, UINT64 Address)
{
  UINTN Index;

  for (Index = 0; Index < Count; Index++) {
    if (Ranges[Index].Address == Address) {
      break;
    }
  }

  return Index;
}

// Removes [Start, Start + Length), which lies inside free range Index, from the free ranges. The
// range keeps its place in the sorted table whatever part of it is cut: it shrinks or moves its
// start up, and only a cut from its middle adds an entry after it, for which the table must have
// room: FALSE, and nothing cut, when it has none.
BOOLEAN
CorePoolCut (CORE_POOL *Pool, UINTN Index, UINT64 Start, UINT64 Length)
{
  CORE_POOL_RANGE *Range = &Pool->Free[Index];
  UINT64           End   = Range->Address + Range->Length;

  if (Start != Range->Address) {
    if (Start + Length != End) {
      if (Pool->FreeCount == Pool->FreeCapacity) {
        return FALSE;
      }

      CoreRangeInsert (Pool->Free, &Pool->FreeCount, Index + 1, Start + Length, End - (Start + Length));
    }

    Range->Length = Start - Range->Address;
  } else if (Start + Length != End) {
    Range->Address = Start + Length;
    Range->Length  = End - (Start + Length);
  } else {
    CoreRangeRemove (Pool->Free, &Pool->FreeCount, Index);
  }

  return TRUE;
}

// First fit of Taken bytes (a whole block size) at an Alignment boundary; 0 when no free range
// holds them.
UINT64
CorePoolTake (CORE_POOL *Pool, UINT64 Taken, UINT64 Alignment)
{
  UINTN Index;

  for (Index = 0; Index < Pool->FreeCount; Index++) {
    UINT64 Begin  = Pool->Free[Index].Address;
    UINT64 Length = Pool->Free[Index].Length;
    UINT64 Start  = CoreAlignUp (Begin, Alignment);

    if ((Start - Begin > Length) || (Length - (Start - Begin) < Taken)) {
      continue;
    }

    if (!CorePoolCut (Pool, Index, Start, Taken)) {
      return 0;
    }

    if (Start + Taken > Pool->HandedEnd) {
      Pool->HandedEnd = Start + Taken;
    }

    return Start;
  }

  return 0;
}

// Puts [Address, Address + Length) back among the free ranges, merged with the neighbours it
// touches.
VOID
CorePoolGive (CORE_POOL *Pool, UINT64 Address, UINT64 Length)
{
  UINTN   Index = 0;
  BOOLEAN MergesBelow;
  BOOLEAN MergesAbove;

  while (Index < Pool->FreeCount && Pool->Free[Index].Address < Address) {
    Index++;
  }

  MergesBelow = (BOOLEAN)(Index > 0 && Pool->Free[Index - 1].Address + Pool->Free[Index - 1].Length == Address);
  MergesAbove = (BOOLEAN)(Index < Pool->FreeCount && Address + Length == Pool->Free[Index].Address);
  if (MergesBelow && MergesAbove) {
    Pool->Free[Index - 1].Length += Length + Pool->Free[Index].Length;
    CoreRangeRemove (Pool->Free, &Pool->FreeCount, Index);
  } else if (MergesBelow) {
    Pool->Free[Index - 1].Length += Length;
  } else if (MergesAbove) {
    Pool->Free[Index].Address = Address;
    Pool->Free[Index].Length += Length;
  } else if (Pool->FreeCount < Pool->FreeCapacity) {
    CoreRangeInsert (Pool->Free, &Pool->FreeCount, Index, Address, Length);
  }
}

// Opens a range for writing through the hooks: TRUE when the pool must write it.
BOOLEAN
CorePoolOpen (CONST CORE_POOL *Pool, CORE_POOL_USE Use, UINT64 Address, UINT64 Length)
{
  if ((Pool->Hooks == NULL) || (Pool->Hooks->Open == NULL)) {
    return TRUE;
  }

  return (BOOLEAN)!Pool->Hooks->Open (Pool->Hooks->Context, Use, Address, Length);
}

VOID
CorePoolClose (CONST CORE_POOL *Pool, UINT64 Address, UINT64 Length)
{
  if ((Pool->Hooks != NULL) && (Pool->Hooks->Close != NULL)) {
    Pool->Hooks->Close (Pool->Hooks->Context, Address, Length);
  }
}

// Carves [Start, Start + Length) out of free range Index.
BOOLEAN
CorePoolCarveFrom (CORE_POOL *Pool, UINTN Index, UINT64 Start, UINT64 Length)
{
  if ((Pool->CarvedCount == Pool->CarvedCapacity) || !CorePoolCut (Pool, Index, Start, Length)) {
    return FALSE;
  }

  CoreRangeInsert (Pool->Carved, &Pool->CarvedCount, Pool->CarvedCount, Start, Length);
  CorePoolOpen (Pool, CorePoolUseCarving, Start, Length);
  return TRUE;
}

} // namespace

VOID
CorePoolInitialize (CORE_POOL               *Pool,
                    CONST CORE_POOL_STORAGE *Storage,
                    UINT64                   Base,
                    UINT64                   Size,
                    UINT8                    Fill,
                    CONST CORE_POOL_HOOKS   *Hooks)
{
  UINT64 Aligned = CoreAlignUp (Base, BOARD_POOL_ALIGNMENT);

  CoreSetMem (Pool, sizeof (*Pool), 0);
  Pool->Base              = Base;
  Pool->Size              = Size;
  Pool->Fill              = Fill;
  Pool->Hooks             = Hooks;
  Pool->HandedEnd         = Base;
  Pool->Free              = Storage->Free;
  Pool->FreeCapacity      = Storage->FreeCapacity;
  Pool->Allocated         = Storage->Allocated;
  Pool->AllocatedCapacity = Storage->AllocatedCapacity;
  Pool->Reserved          = Storage->Reserved;
  Pool->ReservedCapacity  = Storage->ReservedCapacity;
  Pool->Carved            = Storage->Carved;
  Pool->CarvedCapacity    = Storage->CarvedCapacity;
  if ((Size > Aligned - Base) && (Pool->FreeCapacity > 0)) {
    Pool->Free[0].Address = Aligned;
    Pool->Free[0].Length  = (Size - (Aligned - Base)) & ~(BOARD_POOL_ALIGNMENT - 1);
    Pool->FreeCount       = Pool->Free[0].Length != 0 ? 1 : 0;
  }
}

UINT64
CorePoolAllocate (CORE_POOL *Pool, UINT32 Type, UINT64 Size)
{
  BOOLEAN          Runtime = CoreIsRuntimeType (Type);
  UINT64           Lead    = Runtime ? Pool->RuntimeLead : 0;
  UINT64           Taken;
  UINT64           Start;
  UINT64           Address;
  CORE_POOL_BLOCK *Block;

  if ((Size > MAX_UINTN - BOARD_PAGE_SIZE - Lead) || (Pool->AllocatedCount == Pool->AllocatedCapacity)) {
    return 0;
  }

  Taken = CoreBlockSize (Size);
  if (Runtime) {
    Taken = CoreAlignUp (Lead + Taken, BOARD_PAGE_SIZE);
  }

  Start = CorePoolTake (Pool, Taken, Runtime ? BOARD_PAGE_SIZE : BOARD_POOL_ALIGNMENT);
  if (Start == 0) {
    return 0;
  }

  if (CorePoolOpen (Pool, CorePoolUseAllocation, Start, Taken)) {
    CoreSetMem ((VOID *)Start, Taken, Pool->Fill);
  }

  // The lead is the block's as the slack after it is: nobody's to touch.
  Address = Start + Lead;
  if (Lead != 0) {
    CorePoolClose (Pool, Start, Lead);
  }

  CorePoolClose (Pool, Address + Size, Taken - Lead - Size);
  Block          = &Pool->Allocated[Pool->AllocatedCount++];
  Block->Address = Address;
  Block->Taken   = Taken;
  Block->Size    = Size;
  Block->Type    = Type;
  Block->Lead    = (UINT32)Lead;
  return Address;
}

BOOLEAN
CorePoolSetRuntimeLead (CORE_POOL *Pool, UINT64 Lead)
{
  if ((Lead >= BOARD_PAGE_SIZE) || !CoreIsWholeUnits (Lead)) {
    return FALSE;
  }

  Pool->RuntimeLead = Lead;
  return TRUE;
}

BOOLEAN
CorePoolFree (CORE_POOL *Pool, UINT64 Address)
{
  UINTN  Index;
  UINT64 Taken;
  UINT64 Start;

  for (Index = 0; Index < Pool->AllocatedCount; Index++) {
    if (Pool->Allocated[Index].Address == Address) {
      break;
    }
  }

  if (Index == Pool->AllocatedCount) {
    return FALSE;
  }

  Taken = Pool->Allocated[Index].Taken;
  Start = Address - Pool->Allocated[Index].Lead;
  CoreCopyMem (&Pool->Allocated[Index], &Pool->Allocated[Index + 1],
               (Pool->AllocatedCount - Index - 1) * sizeof (CORE_POOL_BLOCK));
  Pool->AllocatedCount--;
  if (CorePoolOpen (Pool, CorePoolUseFreeing, Start, Taken)) {
    CoreSetMem ((VOID *)Start, Taken, Pool->Fill);
  }

  CorePoolGive (Pool, Start, Taken);
  CorePoolClose (Pool, Start, Taken);
  return TRUE;
}

CONST CORE_POOL_BLOCK *
CorePoolFindAllocation (CONST CORE_POOL *Pool, UINT64 Address)
{
  UINTN Index;

  for (Index = 0; Index < Pool->AllocatedCount; Index++) {
    if (Pool->Allocated[Index].Address == Address) {
      return &Pool->Allocated[Index];
    }
  }

  return NULL;
}

VOID *
CorePoolReserve (CORE_POOL *Pool, UINT64 Size)
{
  UINT64 Taken;
  UINT64 Address;

  if ((Size > MAX_UINTN - BOARD_POOL_ALIGNMENT) || (Pool->ReservedCount == Pool->ReservedCapacity)) {
    return NULL;
  }

  Taken   = CoreBlockSize (Size);
  Address = CorePoolTake (Pool, Taken, BOARD_POOL_ALIGNMENT);
  if (Address == 0) {
    return NULL;
  }

  if (CorePoolOpen (Pool, CorePoolUseReservation, Address, Taken)) {
    CoreSetMem ((VOID *)Address, Taken, 0);
  }

  CorePoolClose (Pool, Address + Size, Taken - Size);
  CoreRangeInsert (Pool->Reserved, &Pool->ReservedCount, Pool->ReservedCount, Address, Taken);
  return (VOID *)Address;
}

BOOLEAN
CorePoolRelease (CORE_POOL *Pool, CONST VOID *Reservation)
{
  UINTN  Index = CoreRangeFind (Pool->Reserved, Pool->ReservedCount, (UINT64)Reservation);
  UINT64 Taken;

  if (Index == Pool->ReservedCount) {
    return FALSE;
  }

  Taken = Pool->Reserved[Index].Length;
  CoreRangeRemove (Pool->Reserved, &Pool->ReservedCount, Index);
  CorePoolGive (Pool, (UINT64)Reservation, Taken);
  CorePoolClose (Pool, (UINT64)Reservation, Taken);
  return TRUE;
}

UINT64
CorePoolCarveTop (CORE_POOL *Pool, UINT64 Size, UINT64 Alignment)
{
  UINTN Index;

  if ((Size == 0) || !CoreIsWholeUnits (Size) || (Alignment == 0) || !CoreIsWholeUnits (Alignment) ||
      ((Alignment & (Alignment - 1)) != 0)) {
    return 0;
  }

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

    return CorePoolCarveFrom (Pool, Index, Start, Size) ? Start : 0;
  }

  return 0;
}

VOID *
CorePoolCarvePages (CORE_POOL *Pool, UINT64 Size)
{
  UINT64 Bytes;
  UINT64 Address;

  if (Size > MAX_UINTN - (BOARD_PAGE_SIZE - 1)) {
    return NULL;
  }

  Bytes   = Size == 0 ? BOARD_PAGE_SIZE : CoreAlignUp (Size, BOARD_PAGE_SIZE);
  Address = CorePoolCarveTop (Pool, Bytes, BOARD_PAGE_SIZE);
  if (Address == 0) {
    return NULL;
  }

  // The range may hold what allocations freed there, in the pool's fill.
  CoreSetMem ((VOID *)Address, Bytes, 0);
  return (VOID *)Address;
}

BOOLEAN
CorePoolCarveAt (CORE_POOL *Pool, UINT64 Address, UINT64 Size)
{
  UINTN Index = Pool->FreeCount;

  if ((Size == 0) || !CoreIsWholeUnits (Size) || !CoreIsWholeUnits (Address)) {
    return FALSE;
  }

  // The highest free range that starts at or below Address.
  while (Index > 0 && Pool->Free[Index - 1].Address > Address) {
    Index--;
  }

  if (Index == 0) {
    return FALSE;
  }

  Index--;
  if ((Address - Pool->Free[Index].Address > Pool->Free[Index].Length) ||
      (Pool->Free[Index].Length - (Address - Pool->Free[Index].Address) < Size)) {
    return FALSE;
  }

  return CorePoolCarveFrom (Pool, Index, Address, Size);
}

BOOLEAN
CorePoolReturnCarved (CORE_POOL *Pool, UINT64 Address)
{
  UINTN  Index = CoreRangeFind (Pool->Carved, Pool->CarvedCount, Address);
  UINT64 Length;

  if (Index == Pool->CarvedCount) {
    return FALSE;
  }

  Length = Pool->Carved[Index].Length;
  CoreRangeRemove (Pool->Carved, &Pool->CarvedCount, Index);
  CorePoolGive (Pool, Address, Length);
  CorePoolClose (Pool, Address, Length);
  return TRUE;
}

BOOLEAN
CorePoolForgetCarved (CORE_POOL *Pool, UINT64 Address, UINT64 *Length)
{
  UINTN Index = CoreRangeFind (Pool->Carved, Pool->CarvedCount, Address);

  if (Index == Pool->CarvedCount) {
    return FALSE;
  }

  if (Length != NULL) {
    *Length = Pool->Carved[Index].Length;
  }

  CoreRangeRemove (Pool->Carved, &Pool->CarvedCount, Index);
  return TRUE;
}

UINT64
CorePoolFreeBytes (CONST CORE_POOL *Pool)
{
  UINT64 Total = 0;
  UINTN  Index;

  for (Index = 0; Index < Pool->FreeCount; Index++) {
    Total += Pool->Free[Index].Length;
  }

  return Total;
}

UINTN
CorePoolRuntimeRanges (CONST CORE_POOL *Pool, CORE_POOL_RANGE *Ranges, UINTN Capacity)
{
  UINTN Count = 0;
  UINTN Index;

  for (Index = 0; Index < Pool->AllocatedCount; Index++) {
    CONST CORE_POOL_BLOCK *Block = &Pool->Allocated[Index];

    if (!CoreIsRuntimeType (Block->Type)) {
      continue;
    }

    if (Count < Capacity) {
      Ranges[Count].Address = Block->Address - Block->Lead;
      Ranges[Count].Length  = Block->Taken;
    }

    Count++;
  }

  return Count;
}
