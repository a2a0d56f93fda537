// The HOB lists written into caller memory, and placed in the board's pools under the
// configuration tables.
#include "Emulator/Core/CoreHobList.h"

#include <Guid/HobList.h>

#include "Emulator/Core/CoreMemory.h"

// Sizes, writes and places HOB lists in two forms: a default list built from its contents, and a
// list described HOB by HOB whose stated lengths are kept even when they disagree with the data.
// For each form a size method runs first, and the writer must use the same length arithmetic, as
// the buffer is reserved from that size. CorePlaceHobList joins both steps around a pool
// reservation; CoreBuildHobLists calls it for the boot list and then for the SMM copies.
static CONST EFI_GUID mHobListGuid = EFI_HOB_LIST_GUID;

// Adds 7 and clears the low three bits: 5 gives 8, 8 stays 8, 29 gives 32. The mask is widened to
// UINTN before it is inverted, as a 32-bit mask would clear the upper half of a 64-bit size.
static UINTN
CoreHobAligned (UINTN Size)
{
  return (Size + CORE_HOB_ALIGNMENT - 1) & ~(UINTN)(CORE_HOB_ALIGNMENT - 1);
}

// Builds the header in a local and copies it out, so that At need not be aligned: a described HOB
// of odd size can leave the next one at any offset.
static VOID
CoreWriteHobHeader (UINT8 *At, UINT16 Type, UINT16 Length)
{
  EFI_HOB_GENERIC_HEADER Header;

  Header.HobType   = Type;
  Header.HobLength = Length;
  Header.Reserved  = 0;
  CoreCopyMem (At, &Header, sizeof (Header));
}

// What a described HOB holds (header, name, data), and the HobLength it carries.
static EFI_STATUS
CoreDescribedHobLength (CONST CORE_HOB_SPEC *Hob, UINTN *Held, UINTN *Length)
{
  *Held = sizeof (EFI_HOB_GENERIC_HEADER) + (Hob->Name != NULL ? sizeof (EFI_GUID) : 0) + Hob->DataSize;
  // A stated length is passed on without being compared with Held; only a length worked out here
  // is held to the limit. A name and 5 data bytes hold 8 + 16 + 5 = 29 bytes, and the length
  // becomes 32.
  if (Hob->HasLength) {
    *Length = Hob->Length;
    return EFI_SUCCESS;
  }

  *Length = CoreHobAligned (*Held);
  return *Length > CORE_LONGEST_HOB ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
}

EFI_STATUS
CoreDescribedHobsSize (CONST CORE_HOB_SPEC *Hobs, UINTN Count, UINTN *Size)
{
  UINTN Total = 0;

  if (((Hobs == NULL) && (Count != 0)) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    UINTN      Held;
    UINTN      Length;
    EFI_STATUS Status = CoreDescribedHobLength (&Hobs[Index], &Held, &Length);

    if (EFI_ERROR (Status)) {
      return Status;
    }

    // The larger of the two, so a HOB with a stated length of 0 still takes its 8 header bytes and
    // the next HOB does not overwrite its data.
    Total += Length > Held ? Length : Held;
  }

  *Size = Total;
  return EFI_SUCCESS;
}

// Room is checked HOB by HOB, so on an error the HOBs before the failing one are already in Buffer
// and Offsets.
EFI_STATUS
CoreWriteDescribedHobs (CONST CORE_HOB_SPEC *Hobs, UINTN Count, VOID *Buffer, UINTN Size, UINTN *Offsets OPTIONAL)
{
  UINT8 *Bytes = (UINT8 *)Buffer;
  UINTN  Start = 0;

  if (((Hobs == NULL) && (Count != 0)) || ((Buffer == NULL) && (Size != 0))) {
    return EFI_INVALID_PARAMETER;
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    CONST CORE_HOB_SPEC *Hob = &Hobs[Index];
    UINTN                Held;
    UINTN                Length;
    UINTN                Taken;
    UINTN                At;
    EFI_STATUS           Status = CoreDescribedHobLength (Hob, &Held, &Length);

    if (EFI_ERROR (Status)) {
      return Status;
    }

    Taken = Length > Held ? Length : Held;
    if (Taken > Size - Start) {
      return EFI_BUFFER_TOO_SMALL;
    }

    if (Offsets != NULL) {
      Offsets[Index] = Start;
    }

    CoreWriteHobHeader (Bytes + Start, Hob->Type, (UINT16)Length);
    At = Start + sizeof (EFI_HOB_GENERIC_HEADER);
    if (Hob->Name != NULL) {
      CoreCopyMem (Bytes + At, Hob->Name, sizeof (EFI_GUID));
      At += sizeof (EFI_GUID);
    }

    CoreCopyMem (Bytes + At, Hob->Data, Hob->DataSize);
    At += Hob->DataSize;
    // Clears the padding of a computed length or the reach of a stated one past its data: 3 bytes
    // for 29 held and 32 taken, none when the stated length is below Held.
    CoreSetMem (Bytes + At, Start + Taken - At, 0);
    Start += Taken;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
CoreHobListSize (CONST CORE_HOB_LIST_CONTENTS *Contents, UINTN *Size)
{
  UINTN Total = sizeof (CORE_HOB_HANDOFF_INFO_TABLE) + sizeof (EFI_HOB_GENERIC_HEADER);

  if ((Contents == NULL) || ((Contents->GuidHobs == NULL) && (Contents->GuidHobCount != 0)) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  for (UINTN Index = 0; Index < Contents->GuidHobCount; Index++) {
    CONST CORE_GUID_HOB *Hob = &Contents->GuidHobs[Index];

    // The bare size is tested first so that the rounding in the second test cannot wrap. The
    // largest data that fits is 0xFFE0 bytes, as 24 + 0xFFE0 is 0xFFF8.
    if ((Hob->DataSize > CORE_LONGEST_HOB) ||
        (sizeof (EFI_HOB_GUID_TYPE) + CoreHobAligned (Hob->DataSize) > CORE_LONGEST_HOB)) {
      return EFI_BAD_BUFFER_SIZE;
    }

    Total += sizeof (EFI_HOB_GUID_TYPE) + CoreHobAligned (Hob->DataSize);
  }

  *Size = Total;
  return EFI_SUCCESS;
}

EFI_STATUS
CoreWriteHobList (CONST CORE_HOB_LIST_CONTENTS *Contents, UINT64 Address, VOID *Buffer, UINTN Size)
{
  UINT8                      *Bytes = (UINT8 *)Buffer;
  UINTN                       Needed;
  UINTN                       At;
  CORE_HOB_HANDOFF_INFO_TABLE Handoff;
  EFI_STATUS                  Status;

  Status = CoreHobListSize (Contents, &Needed);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Buffer == NULL) || (Size < Needed)) {
    return EFI_BUFFER_TOO_SMALL;
  }

  // Leaves room for the hand-off HOB, which is written last because it needs the end HOB's offset.
  // One GUID HOB with 5 data bytes takes 24 + 8 = 32 bytes from 56 on, so the end HOB lies at 88
  // and the list has 96 bytes.
  At = sizeof (CORE_HOB_HANDOFF_INFO_TABLE);
  for (UINTN Index = 0; Index < Contents->GuidHobCount; Index++) {
    CONST CORE_GUID_HOB *Hob    = &Contents->GuidHobs[Index];
    UINTN                Length = sizeof (EFI_HOB_GUID_TYPE) + CoreHobAligned (Hob->DataSize);

    CoreWriteHobHeader (Bytes + At, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)Length);
    CoreCopyMem (Bytes + At + sizeof (EFI_HOB_GENERIC_HEADER), Hob->Name, sizeof (EFI_GUID));
    CoreCopyMem (Bytes + At + sizeof (EFI_HOB_GUID_TYPE), Hob->Data, Hob->DataSize);
    CoreSetMem (Bytes + At + sizeof (EFI_HOB_GUID_TYPE) + Hob->DataSize,
                Length - sizeof (EFI_HOB_GUID_TYPE) - Hob->DataSize, 0);
    At += Length;
  }

  CoreWriteHobHeader (Bytes + At, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER));

  CoreSetMem (&Handoff, sizeof (Handoff), 0);
  Handoff.Header.HobType      = EFI_HOB_TYPE_HANDOFF;
  Handoff.Header.HobLength    = sizeof (CORE_HOB_HANDOFF_INFO_TABLE);
  Handoff.Version             = CORE_HOB_HANDOFF_TABLE_VERSION;
  Handoff.BootMode            = CORE_BOOT_WITH_FULL_CONFIG;
  Handoff.EfiMemoryTop        = Contents->MemoryTop;
  Handoff.EfiMemoryBottom     = Contents->MemoryBottom;
  Handoff.EfiFreeMemoryTop    = Contents->MemoryTop;
  // Free memory begins behind the list when the list ends above MemoryBottom, and at MemoryBottom
  // otherwise.
  Handoff.EfiFreeMemoryBottom = Address + Needed > Contents->MemoryBottom ? Address + Needed : Contents->MemoryBottom;
  // This is the address of the end HOB itself, not of the byte after it.
  Handoff.EfiEndOfHobList     = Address + At;
  CoreCopyMem (Bytes, &Handoff, sizeof (Handoff));
  return EFI_SUCCESS;
}

EFI_STATUS
CorePlaceHobList (CONST CORE_PLATFORM_MEMORY   *Memory,
                  CORE_POOL_ID                  Pool,
                  CONST CORE_HOB_LIST_CONTENTS *Contents,
                  CONST CORE_HOB_LIST_SOURCE   *Source,
                  CORE_HOB_LIST_RANGE          *Range)
{
  UINTN      Size;
  UINT64     Reserved;
  VOID      *List;
  EFI_STATUS Status;

  if ((Memory == NULL) || (Source == NULL) || (Range == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Source->Described) {
    Status   = CoreDescribedHobsSize (Source->Hobs, Source->HobCount, &Size);
    Reserved = (UINT64)Size + CORE_FURTHEST_HOB_STEP;
  } else {
    Status   = CoreHobListSize (Contents, &Size);
    Reserved = Size;
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  List = Memory->Reserve (Memory->Context, Pool, Reserved);
  if (List == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  if (Source->Described) {
    Status = CoreWriteDescribedHobs (Source->Hobs, Source->HobCount, List, Size, NULL);
  } else {
    Status = CoreWriteHobList (Contents, (UINT64)(UINTN)List, List, Size);
  }

  // Size leaves out the extra bytes reserved behind a described list.
  Range->Address = (UINT64)(UINTN)List;
  Range->Size    = Size;
  return Status;
}

// Returns at the first failure; lists already placed and table entries already added are not taken
// back.
EFI_STATUS
CoreBuildHobLists (CONST CORE_PLATFORM_MEMORY *Memory,
                   EFI_SYSTEM_TABLE           *SystemTable,
                   EFI_SMM_SYSTEM_TABLE2      *Smst,
                   CONST CORE_HOB_LISTS       *Lists,
                   CORE_HOB_LIST_RANGE        *BootRange,
                   CORE_HOB_LIST_RANGE        *SmmRanges)
{
  EFI_STATUS Status;

  if ((Lists == NULL) || (BootRange == NULL) ||
      (Lists->InSmmConfigurationTable && (Lists->SmmEntries != 0) && (SmmRanges == NULL))) {
    return EFI_INVALID_PARAMETER;
  }

  Status = CorePlaceHobList (Memory, CorePoolBoot, Lists->Contents, &Lists->Boot, BootRange);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Lists->InConfigurationTable) {
    Status = CoreAddConfigurationTable (Memory, SystemTable, &mHobListGuid, (VOID *)(UINTN)BootRange->Address);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  if (!Lists->InSmmConfigurationTable) {
    return EFI_SUCCESS;
  }

  for (UINT32 Entry = 0; Entry < Lists->SmmEntries; Entry++) {
    Status = CorePlaceHobList (Memory, CorePoolSmram, Lists->Contents, &Lists->Smm, &SmmRanges[Entry]);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = CoreAddSmmConfigurationTable (Memory, Smst, &mHobListGuid, (VOID *)(UINTN)SmmRanges[Entry].Address);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return EFI_SUCCESS;
}
