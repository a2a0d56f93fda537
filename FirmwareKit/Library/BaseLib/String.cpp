// BaseLib string functions.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

// Counts the characters before the terminator; NULL yields 0 if ASSERT lets execution continue.
extern "C" UINTN EFIAPI
AsciiStrLen (IN CONST CHAR8 *String)
{
  UINTN Length;

  ASSERT (String != NULL);
  if (String == NULL) {
    return 0;
  }

  for (Length = 0; String[Length] != '\0'; Length++) {
  }

  return Length;
}
