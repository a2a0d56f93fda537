// Memory helpers and the report channel.
#include "GuestSupport.h"

#include "Emulator/Qemu/GuestProtocol.h"

// Wraps the compiler's memory builtins and writes text, numbers, GUIDs and raw bytes to the debug
// port. The report functions all end in one routine that sends a single character to the port, so
// nothing is buffered and output appears in call order. Callers build a line piece by piece and
// close it with the end-line call.
VOID
GuestCopy (VOID *Destination, CONST VOID *Source, UINTN Length)
{
  __builtin_memmove (Destination, Source, Length);
}

VOID
GuestFill (VOID *Destination, UINT8 Value, UINTN Length)
{
  __builtin_memset (Destination, Value, Length);
}

INTN
GuestCompare (CONST VOID *First, CONST VOID *Second, UINTN Length)
{
  return __builtin_memcmp (First, Second, Length);
}

BOOLEAN
GuestGuidEqual (CONST EFI_GUID *First, CONST EFI_GUID *Second)
{
  return (BOOLEAN)(__builtin_memcmp (First, Second, sizeof (EFI_GUID)) == 0);
}

UINTN
GuestStringLength (CONST CHAR8 *Text)
{
  UINTN Length = 0;

  while (Text[Length] != 0) {
    Length++;
  }

  return Length;
}

static CONST CHAR8 mHexDigits[] = "0123456789ABCDEF";

static VOID
GuestReportCharacter (CHAR8 Character)
{
  GuestOut8 (NAMEBUFFER_QEMU_REPORT_PORT, (UINT8)Character);
}

VOID
GuestReportText (CONST CHAR8 *Text)
{
  while (*Text != 0) {
    GuestReportCharacter (*Text++);
  }
}

// Counts Digits down, so the highest nibble goes first and leading zeros are kept: 0x2A with 4
// digits gives 002A.
static VOID
GuestReportHexDigits (UINT64 Value, UINTN Digits)
{
  while (Digits-- != 0) {
    GuestReportCharacter (mHexDigits[(Value >> (Digits * 4)) & 0xF]);
  }
}

VOID
GuestReportHex (UINT64 Value)
{
  UINTN Digits = 1;

  // The limit of 16 stops before a shift by 64, which C leaves undefined. Zero keeps one digit and
  // prints as 0x0.
  while (Digits < 16 && (Value >> (Digits * 4)) != 0) {
    Digits++;
  }

  GuestReportText ("0x");
  GuestReportHexDigits (Value, Digits);
}

VOID
GuestReportDecimal (UINT64 Value)
{
  // The largest UINT64 has 20 decimal digits, plus the terminator.
  CHAR8 Text[21];
  UINTN At = sizeof (Text) - 1;

  Text[At] = 0;
  do {
    Text[--At] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);

  GuestReportText (&Text[At]);
}

VOID
GuestReportGuid (CONST EFI_GUID *Guid)
{
  UINTN Index;

  GuestReportHexDigits (Guid->Data1, 8);
  GuestReportCharacter ('-');
  GuestReportHexDigits (Guid->Data2, 4);
  GuestReportCharacter ('-');
  GuestReportHexDigits (Guid->Data3, 4);
  GuestReportCharacter ('-');
  for (Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      GuestReportCharacter ('-');
    }

    GuestReportHexDigits (Guid->Data4[Index], 2);
  }
}

VOID
GuestReportBytes (CONST UINT8 *Bytes, UINTN Length)
{
  UINTN Index;

  for (Index = 0; Index < Length; Index++) {
    GuestReportHexDigits (Bytes[Index], 2);
  }
}

VOID
GuestReportEndLine (VOID)
{
  GuestReportCharacter ('\n');
}
