// BaseMemoryLib: memory fill and GUID comparison; no alignment of the caller's memory is needed.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

extern "C" VOID *EFIAPI
ZeroMem (OUT VOID *Buffer, IN UINTN Length)
{
  volatile UINT8  *Byte;
  volatile UINT64 *Word;

  if (Length == 0) {
    return Buffer;
  }

  ASSERT (Buffer != NULL);
  ASSERT (Length - 1 <= MAX_UINTN - (UINTN)Buffer);
  // Volatile keeps the compiler from turning the loops into a call of the C library's memset,
  // which the image does not have. Bytes up to an 8-byte boundary, then whole words, then the
  // bytes that remain: the same memory written, an eighth of the stores for a large buffer.
  Byte = (volatile UINT8 *)Buffer;
  while (Length > 0 && ((UINTN)Byte & (sizeof (UINT64) - 1)) != 0) {
    *Byte++ = 0;
    Length--;
  }

  for (Word = (volatile UINT64 *)Byte; Length >= sizeof (UINT64); Length -= sizeof (UINT64)) {
    *Word++ = 0;
  }

  for (Byte = (volatile UINT8 *)Word; Length > 0; Length--) {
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
