// BasePrintLib: formats debug messages and assertion reports into caller-supplied ASCII buffers.
#include <Library/PrintLib.h>
#include <Library/DebugLib.h>

// Flags of one conversion.
#define PRINT_FLAG_LEFT_JUSTIFY 0x01
#define PRINT_FLAG_ZERO_PAD     0x02
#define PRINT_FLAG_SIGN_PLUS    0x04
#define PRINT_FLAG_SIGN_SPACE   0x08
#define PRINT_FLAG_GROUP_DIGITS 0x10

// Widths and precisions beyond this are clamped while parsing; no buffer is that large.
#define PRINT_MAX_FIELD_SIZE 0x7FFFFFFFULL

// Digits of a UINT64 in base 10 (20) or 16 (16), before any precision zeros.
#define PRINT_MAX_DIGITS 20

typedef struct {
  CHAR8 *Buffer;
  // Characters that fit before the terminator: the buffer size less one.
  UINTN Limit;
  UINTN Count;
} PRINT_OUTPUT;

typedef struct {
  UINT32  Flags;
  UINTN   Width;
  UINTN   Precision;
  BOOLEAN HasPrecision;
  BOOLEAN Is64Bit;
} PRINT_FIELD;

// Status names by code, as UEFI 2.x appendix D numbers them; the error table is indexed by the code
// without its high bit. Codes 29 and 30 are not defined by UEFI and have no name.
GLOBAL_REMOVE_IF_UNREFERENCED STATIC CONST CHAR8 *CONST mStatusWarningNames[] = {
    "Success",                  // 0
    "Warning Unknown Glyph",    // 1
    "Warning Delete Failure",   // 2
    "Warning Write Failure",    // 3
    "Warning Buffer Too Small", // 4
    "Warning Stale Data",       // 5
    "Warning File System",      // 6
    "Warning Reset Required",   // 7
};

GLOBAL_REMOVE_IF_UNREFERENCED STATIC CONST CHAR8 *CONST mStatusErrorNames[] = {
    NULL,                   // 0
    "Load Error",           // 1
    "Invalid Parameter",    // 2
    "Unsupported",          // 3
    "Bad Buffer Size",      // 4
    "Buffer Too Small",     // 5
    "Not Ready",            // 6
    "Device Error",         // 7
    "Write Protected",      // 8
    "Out of Resources",     // 9
    "Volume Corrupt",       // 10
    "Volume Full",          // 11
    "No Media",             // 12
    "Media changed",        // 13
    "Not Found",            // 14
    "Access Denied",        // 15
    "No Response",          // 16
    "No mapping",           // 17
    "Time out",             // 18
    "Not started",          // 19
    "Already started",      // 20
    "Aborted",              // 21
    "ICMP Error",           // 22
    "TFTP Error",           // 23
    "Protocol Error",       // 24
    "Incompatible Version", // 25
    "Security Violation",   // 26
    "CRC Error",            // 27
    "End of Media",         // 28
    NULL,                   // 29
    NULL,                   // 30
    "End of File",          // 31
    "Invalid Language",     // 32
    "Compromised Data",     // 33
    "IP Address Conflict",  // 34
    "HTTP Error",           // 35
};

extern "C" {

CONST CHAR8 *EFIAPI
PrintLibStatusName (IN UINTN Status)
{
  UINTN Code;

  if ((Status & MAX_BIT) == 0) {
    return (Status < sizeof (mStatusWarningNames) / sizeof (mStatusWarningNames[0])) ? mStatusWarningNames[Status]
                                                                                     : NULL;
  }

  Code = Status & ~MAX_BIT;
  return (Code < sizeof (mStatusErrorNames) / sizeof (mStatusErrorNames[0])) ? mStatusErrorNames[Code] : NULL;
}
}

// Characters past the limit are dropped, so that a message is cut rather than overrunning its buffer.
STATIC
VOID
InternalPrintPutChar (IN OUT PRINT_OUTPUT *Output, IN CHAR8 Character)
{
  if (Output->Count < Output->Limit) {
    Output->Buffer[Output->Count] = Character;
    Output->Count++;
  }
}

// Stops at the limit, so that a width taken from the arguments cannot keep the loop busy.
STATIC
VOID
InternalPrintPutRepeated (IN OUT PRINT_OUTPUT *Output, IN CHAR8 Character, IN UINTN Repeat)
{
  while ((Repeat > 0) && (Output->Count < Output->Limit)) {
    InternalPrintPutChar (Output, Character);
    Repeat--;
  }
}

// A character of the format itself: serial consoles need a carriage return before each line feed.
STATIC
VOID
InternalPrintPutFormatChar (IN OUT PRINT_OUTPUT *Output, IN CHAR8 Character)
{
  if (Character == '\n') {
    InternalPrintPutChar (Output, '\r');
  }

  InternalPrintPutChar (Output, Character);
}

// Text of a conversion, padded to the field width; the precision, when given, caps the length. Only the
// first Precision characters of String are read, so it need not be terminated within them.
STATIC
VOID
InternalPrintText (IN OUT PRINT_OUTPUT *Output, IN CONST PRINT_FIELD *Field, IN CONST CHAR8 *String)
{
  UINTN Length;
  UINTN Padding;
  UINTN Index;

  for (Length = 0; String[Length] != '\0'; Length++) {
    if (Field->HasPrecision && (Length == Field->Precision)) {
      break;
    }
  }

  Padding = (Field->Width > Length) ? Field->Width - Length : 0;
  if ((Field->Flags & PRINT_FLAG_LEFT_JUSTIFY) == 0) {
    InternalPrintPutRepeated (Output, ' ', Padding);
  }

  for (Index = 0; Index < Length; Index++) {
    InternalPrintPutChar (Output, String[Index]);
  }

  if ((Field->Flags & PRINT_FLAG_LEFT_JUSTIFY) != 0) {
    InternalPrintPutRepeated (Output, ' ', Padding);
  }
}

// A number given as its magnitude and sign. The precision is the minimum count of digits (a zero value
// with precision zero prints no digit); zero padding fills the width between the sign and the digits
// and is ignored with a precision or left justification; grouping puts a comma between every three
// decimal digits, precision zeros included.
STATIC
VOID
InternalPrintNumber (IN OUT PRINT_OUTPUT  *Output,
                     IN CONST PRINT_FIELD *Field,
                     IN UINT64             Magnitude,
                     IN BOOLEAN            Negative,
                     IN BOOLEAN            Signed,
                     IN UINT32             Base,
                     IN BOOLEAN            UpperCase)
{
  CONST CHAR8 *DigitSet;
  CHAR8        Digits[PRINT_MAX_DIGITS];
  UINTN        DigitCount;
  UINTN        TotalDigits;
  UINTN        Separators;
  UINTN        Length;
  UINTN        Padding;
  UINTN        Position;
  CHAR8        Sign;
  BOOLEAN      Group;
  BOOLEAN      ZeroPad;

  DigitSet = UpperCase ? "0123456789ABCDEF" : "0123456789abcdef";

  // Least significant digit first.
  DigitCount = 0;
  while (Magnitude != 0) {
    Digits[DigitCount] = DigitSet[Magnitude % Base];
    DigitCount++;
    Magnitude /= Base;
  }

  if ((DigitCount == 0) && !(Field->HasPrecision && (Field->Precision == 0))) {
    Digits[0]  = '0';
    DigitCount = 1;
  }

  TotalDigits = DigitCount;
  if (Field->HasPrecision && (Field->Precision > TotalDigits)) {
    TotalDigits = Field->Precision;
  }

  Group      = (BOOLEAN)(((Field->Flags & PRINT_FLAG_GROUP_DIGITS) != 0) && (Base == 10));
  Separators = (Group && (TotalDigits > 0)) ? (TotalDigits - 1) / 3 : 0;

  Sign = '\0';
  if (Negative) {
    Sign = '-';
  } else if (Signed && ((Field->Flags & PRINT_FLAG_SIGN_PLUS) != 0)) {
    Sign = '+';
  } else if (Signed && ((Field->Flags & PRINT_FLAG_SIGN_SPACE) != 0)) {
    Sign = ' ';
  }

  Length  = TotalDigits + Separators + ((Sign != '\0') ? 1 : 0);
  Padding = (Field->Width > Length) ? Field->Width - Length : 0;
  ZeroPad = (BOOLEAN)(((Field->Flags & PRINT_FLAG_ZERO_PAD) != 0) && ((Field->Flags & PRINT_FLAG_LEFT_JUSTIFY) == 0) &&
                      !Field->HasPrecision);

  if (((Field->Flags & PRINT_FLAG_LEFT_JUSTIFY) == 0) && !ZeroPad) {
    InternalPrintPutRepeated (Output, ' ', Padding);
  }

  if (Sign != '\0') {
    InternalPrintPutChar (Output, Sign);
  }

  if (ZeroPad) {
    InternalPrintPutRepeated (Output, '0', Padding);
  }

  // Position is the count of digits still to print, this one included; a comma follows each digit
  // after which a non-zero multiple of three remain.
  for (Position = TotalDigits; (Position > 0) && (Output->Count < Output->Limit); Position--) {
    InternalPrintPutChar (Output, (Position > DigitCount) ? '0' : Digits[Position - 1]);
    if (Group && (Position > 1) && ((Position - 1) % 3 == 0)) {
      InternalPrintPutChar (Output, ',');
    }
  }

  if ((Field->Flags & PRINT_FLAG_LEFT_JUSTIFY) != 0) {
    InternalPrintPutRepeated (Output, ' ', Padding);
  }
}

// Reads a run of decimal digits, clamped so that an absurd format cannot overflow it.
STATIC
UINTN
InternalPrintParseDecimal (IN OUT CONST CHAR8 **Format)
{
  UINTN Value;

  Value = 0;
  while ((**Format >= '0') && (**Format <= '9')) {
    Value = Value * 10 + (UINTN)(**Format - '0');
    if (Value > PRINT_MAX_FIELD_SIZE) {
      Value = PRINT_MAX_FIELD_SIZE;
    }

    (*Format)++;
  }

  return Value;
}

// Flags, width, precision and size of a conversion; Format points past the '%' and is left on the
// conversion character. A '*' takes a 32-bit int from the arguments: a negative width left-justifies,
// a negative precision counts as none.
STATIC
VOID
InternalPrintParseField (IN OUT CONST CHAR8 **Format, IN OUT VA_LIST *Marker, OUT PRINT_FIELD *Field)
{
  INT32   Argument;
  BOOLEAN InFlags;

  Field->Flags        = 0;
  Field->Width        = 0;
  Field->Precision    = 0;
  Field->HasPrecision = FALSE;
  Field->Is64Bit      = FALSE;

  for (InFlags = TRUE; InFlags;) {
    switch (**Format) {
    case '-':
      Field->Flags |= PRINT_FLAG_LEFT_JUSTIFY;
      break;
    case '0':
      Field->Flags |= PRINT_FLAG_ZERO_PAD;
      break;
    case '+':
      Field->Flags |= PRINT_FLAG_SIGN_PLUS;
      break;
    case ' ':
      Field->Flags |= PRINT_FLAG_SIGN_SPACE;
      break;
    case ',':
      Field->Flags |= PRINT_FLAG_GROUP_DIGITS;
      break;
    default:
      InFlags = FALSE;
      break;
    }

    if (InFlags) {
      (*Format)++;
    }
  }

  if (**Format == '*') {
    Argument = VA_ARG (*Marker, INT32);
    if (Argument < 0) {
      Field->Flags |= PRINT_FLAG_LEFT_JUSTIFY;
      Field->Width = (UINTN)(-(INT64)Argument);
    } else {
      Field->Width = (UINTN)Argument;
    }

    (*Format)++;
  } else {
    Field->Width = InternalPrintParseDecimal (Format);
  }

  if (**Format == '.') {
    (*Format)++;
    Field->HasPrecision = TRUE;
    if (**Format == '*') {
      Argument = VA_ARG (*Marker, INT32);
      if (Argument < 0) {
        Field->HasPrecision = FALSE;
      } else {
        Field->Precision = (UINTN)Argument;
      }

      (*Format)++;
    } else {
      Field->Precision = InternalPrintParseDecimal (Format);
    }
  }

  while ((**Format == 'l') || (**Format == 'L')) {
    Field->Is64Bit = TRUE;
    (*Format)++;
  }
}

extern "C" {

UINTN
EFIAPI
AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker)
{
  PRINT_OUTPUT Output;
  PRINT_FIELD  Field;
  CONST CHAR8 *Format;
  CONST CHAR8 *Text;
  CHAR8        Character[2];
  INT64        Signed;
  UINT64       Unsigned;
  UINTN        Status;

  ASSERT (FormatString != NULL);
  if (BufferSize == 0) {
    return 0;
  }

  ASSERT (StartOfBuffer != NULL);
  if (StartOfBuffer == NULL) {
    return 0;
  }

  Output.Buffer = StartOfBuffer;
  Output.Limit  = BufferSize - 1;
  Output.Count  = 0;

  Format = (FormatString != NULL) ? FormatString : "";
  while ((*Format != '\0') && (Output.Count < Output.Limit)) {
    if (*Format != '%') {
      InternalPrintPutFormatChar (&Output, *Format);
      Format++;
      continue;
    }

    Format++;
    InternalPrintParseField (&Format, &Marker, &Field);
    if (*Format == '\0') {
      break;
    }

    switch (*Format) {
    case 'a':
      Text = VA_ARG (Marker, CONST CHAR8 *);
      InternalPrintText (&Output, &Field, (Text != NULL) ? Text : "<null string>");
      break;

    case 'c':
      // Only the low byte of the slot is the character, whatever width the caller passed.
      Character[0]       = (CHAR8)(VA_ARG (Marker, UINT32) & 0xFF);
      Character[1]       = '\0';
      Field.HasPrecision = FALSE;
      InternalPrintText (&Output, &Field, Character);
      break;

    case 'd':
      Signed = Field.Is64Bit ? VA_ARG (Marker, INT64) : (INT64)VA_ARG (Marker, INT32);
      // The magnitude is taken in unsigned arithmetic so that the most negative value has one.
      InternalPrintNumber (&Output, &Field, (Signed < 0) ? 0 - (UINT64)Signed : (UINT64)Signed, Signed < 0, TRUE, 10,
                           FALSE);
      break;

    case 'u':
    case 'x':
    case 'X':
      Unsigned = Field.Is64Bit ? VA_ARG (Marker, UINT64) : (UINT64)VA_ARG (Marker, UINT32);
      InternalPrintNumber (&Output, &Field, Unsigned, FALSE, FALSE, (*Format == 'u') ? 10 : 16, *Format == 'X');
      break;

    case 'p':
      Field.Precision    = 16;
      Field.HasPrecision = TRUE;
      InternalPrintNumber (&Output, &Field, (UINT64)(UINTN)VA_ARG (Marker, VOID *), FALSE, FALSE, 16, TRUE);
      break;

    case 'r':
      Status = VA_ARG (Marker, UINTN);
      Text   = PrintLibStatusName (Status);
      if (Text != NULL) {
        InternalPrintText (&Output, &Field, Text);
      } else {
        Field.Precision    = 16;
        Field.HasPrecision = TRUE;
        InternalPrintNumber (&Output, &Field, Status, FALSE, FALSE, 16, TRUE);
      }

      break;

    case '%':
      InternalPrintPutChar (&Output, '%');
      break;

    default:
      InternalPrintPutFormatChar (&Output, *Format);
      break;
    }

    Format++;
  }

  StartOfBuffer[Output.Count] = '\0';
  return Output.Count;
}

UINTN
EFIAPI
AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...)
{
  VA_LIST Marker;
  UINTN   Count;

  VA_START (Marker, FormatString);
  Count = AsciiVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Count;
}
}
