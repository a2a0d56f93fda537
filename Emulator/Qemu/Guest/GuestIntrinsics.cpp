// The memory routines the compiler may call for structure copies and clears: no C library
// provides them to a freestanding guest. Kept apart from the other helpers so that those also build
// for host tests, where the C library has its own.
#include <Base.h>

extern "C" void *
memcpy (void *Destination, const void *Source, unsigned long Length)
{
  UINT8       *To   = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;

  while (Length-- != 0) {
    *To++ = *From++;
  }

  return Destination;
}

extern "C" void *
memset (void *Destination, int Value, unsigned long Length)
{
  UINT8 *To = (UINT8 *)Destination;

  while (Length-- != 0) {
    *To++ = (UINT8)Value;
  }

  return Destination;
}

extern "C" void *
memmove (void *Destination, const void *Source, unsigned long Length)
{
  UINT8       *To   = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;

  if (To < From) {
    return memcpy (Destination, Source, Length);
  }

  while (Length-- != 0) {
    To[Length] = From[Length];
  }

  return Destination;
}

extern "C" int
memcmp (const void *First, const void *Second, unsigned long Length)
{
  CONST UINT8 *A = (CONST UINT8 *)First;
  CONST UINT8 *B = (CONST UINT8 *)Second;
  UINTN        Index;

  for (Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }

  return 0;
}
