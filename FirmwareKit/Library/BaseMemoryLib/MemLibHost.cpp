// The host build's lowest BaseMemoryLib layer: the C library's memset.
#include <string.h>

#include "MemLibInternal.h"

extern "C" VOID EFIAPI
InternalMemZeroMem (OUT VOID *Buffer, IN UINTN Length)
{
  memset (Buffer, 0, Length);
}
