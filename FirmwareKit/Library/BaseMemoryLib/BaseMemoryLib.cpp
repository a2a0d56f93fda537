// BaseMemoryLib: memory fill and GUID comparison, byte by byte so that no alignment is needed.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

extern "C" VOID *EFIAPI
ZeroMem (OUT VOID *Buffer, IN UINTN Length)
{
  volatile UINT8 *Byte;

  if (Length == 0) {
    return Buffer;
  }

  ASSERT (Buffer != NULL);
  ASSERT (Length - 1 <= MAX_UINTN - (UINTN)Buffer);
  // Volatile keeps the compiler from turning the loop into a call of the C library's memset,
  // which the image does not have.
  for (Byte = (volatile UINT8 *)Buffer; Length > 0; Length--) {
    *Byte++ = 0;
  }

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
