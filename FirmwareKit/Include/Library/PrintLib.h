// PrintLib: formatting into ASCII buffers.
#ifndef FIRMWARE_KIT_LIBRARY_PRINT_LIB_H_
#define FIRMWARE_KIT_LIBRARY_PRINT_LIB_H_

#include <Base.h>

extern "C" {

// Formats into StartOfBuffer, at most BufferSize - 1 characters and always a terminating zero;
// every line feed of the format is written as a carriage return and a line feed. Conversions:
// %a (ASCII text), %d and %u (decimal), %x and %X (hexadecimal), %c, %r (status name), %%,
// with the flags '-', '0', ',' ' ', the width, the precision, '*' and 'l' / 'L'.
// Returns the number of characters written, without the terminator.
UINTN
EFIAPI
AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker);

UINTN
EFIAPI
AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);

// The name that %r prints for Status (for example "Out of Resources"), or NULL for a value without
// one, so that host tools can name a status without formatting it.
CONST CHAR8 *EFIAPI PrintLibStatusName (IN UINTN Status);
}

#endif
