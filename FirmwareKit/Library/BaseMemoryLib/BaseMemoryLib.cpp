// BaseMemoryLib: memory fill and GUID comparison; no alignment of the caller's memory is needed.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

#include "MemLibInternal.h"

extern "C" VOID *EFIAPI
ZeroMem (OUT VOID *Buffer, IN UINTN Length)
{
  // Returning before the checks lets NULL pass with a zero length and keeps Length - 1 from
  // underflowing.
  if (Length == 0) {
    return Buffer;
  }

  ASSERT (Buffer != NULL);
  // Compares without adding, since Buffer + Length could wrap. A 16-byte buffer ending exactly at
  // MAX_UINTN passes: 15 <= 15.
  ASSERT (Length - 1 <= MAX_UINTN - (UINTN)Buffer);
  InternalMemZeroMem (Buffer, Length);
  return Buffer;
}

extern "C" BOOLEAN EFIAPI
CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2)
{
  CONST UINT8 *Left;
  CONST UINT8 *Right;
  UINTN        Index;

  Left  = (CONST UINT8 *)Guid1;
  Right = (CONST UINT8 *)Guid2;
  for (Index = 0; Index < sizeof (GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}
