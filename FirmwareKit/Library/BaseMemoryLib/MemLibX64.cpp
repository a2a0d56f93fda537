// The image's lowest BaseMemoryLib layer: REP STOSB, which processors with fast string
// operations (Intel SDM, volume 1, 7.3.9.3) run a cache line at a time.
#include "MemLibInternal.h"

extern "C" VOID EFIAPI
InternalMemZeroMem (OUT VOID *Buffer, IN UINTN Length)
{
  __asm__ __volatile__("rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(0) : "memory");
}
