// memset and memcpy for the image: the compiler may emit calls to them for structure copies and
// initialisers even in freestanding code, and the image links no C library.
#include <Base.h>

extern "C" {

void *
memset (void *Destination, int Value, unsigned long long Count)
{
  volatile UINT8 *Byte;

  for (Byte = (volatile UINT8 *)Destination; Count > 0; Count--) {
    *Byte++ = (UINT8)Value;
  }

  return Destination;
}

void *
memcpy (void *Destination, const void *Source, unsigned long long Count)
{
  volatile UINT8 *To;
  CONST UINT8    *From;

  To   = (volatile UINT8 *)Destination;
  From = (CONST UINT8 *)Source;
  for (; Count > 0; Count--) {
    *To++ = *From++;
  }

  return Destination;
}
}
