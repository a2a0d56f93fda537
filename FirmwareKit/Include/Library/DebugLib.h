// DebugLib: the reporting forms DEBUG, ASSERT, ASSERT_EFI_ERROR and ASSERT_RETURN_ERROR and the functions behind them.
#ifndef FIRMWARE_KIT_LIBRARY_DEBUG_LIB_H_
#define FIRMWARE_KIT_LIBRARY_DEBUG_LIB_H_

#include <Base.h>

#define DEBUG_INIT     0x00000001
#define DEBUG_WARN     0x00000002
#define DEBUG_LOAD     0x00000004
#define DEBUG_FS       0x00000008
#define DEBUG_POOL     0x00000010
#define DEBUG_PAGE     0x00000020
#define DEBUG_INFO     0x00000040
#define DEBUG_DISPATCH 0x00000080
#define DEBUG_VERBOSE  0x00400000
#define DEBUG_ERROR    0x80000000

#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED      0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED       0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED        0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED      0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED   0x20

extern "C" {

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);

VOID EFIAPI DebugVPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST Marker);

VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);

BOOLEAN
EFIAPI
DebugAssertEnabled (VOID);

BOOLEAN
EFIAPI
DebugPrintEnabled (VOID);

BOOLEAN
EFIAPI
DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel);

VOID EFIAPI CpuDeadLoop (VOID);
}

// An assertion's text is its expression after macro expansion, with a null pointer spelled the
// way C spells it, "((void *) 0)", as platform tools expect in a report line. The text is built
// at compile time into a constant of the function that makes the check.
#define ASSERT_NULL_SPELLING "((void *) 0)"

template <UINTN Size> struct ASSERT_TEXT {
  CHAR8 Text[Size * 2];
};

template <UINTN Size>
constexpr ASSERT_TEXT<Size>
InternalAssertText (CONST CHAR8 (&Expression)[Size])
{
  ASSERT_TEXT<Size> Result     = {};
  CONST CHAR8       Keyword[]  = "nullptr";
  CONST CHAR8       Spelling[] = ASSERT_NULL_SPELLING;
  UINTN             In         = 0;
  UINTN             Out        = 0;
  UINTN             Index      = 0;
  BOOLEAN           Match      = FALSE;

  while (In < Size - 1) {
    Match = TRUE;
    for (Index = 0; Index < sizeof (Keyword) - 1; Index++) {
      if ((In + Index >= Size - 1) || (Expression[In + Index] != Keyword[Index])) {
        Match = FALSE;
        break;
      }
    }

    if (Match) {
      for (Index = 0; Index < sizeof (Spelling) - 1; Index++) {
        Result.Text[Out++] = Spelling[Index];
      }

      In += sizeof (Keyword) - 1;
    } else {
      Result.Text[Out++] = Expression[In++];
    }
  }

  Result.Text[Out] = '\0';
  return Result;
}

// The expression is macro-expanded before it is spelled, so that a check made through another
// macro (the status forms) reports the expression that is evaluated, not the macro's name.
#define _ASSERT(Expression) _ASSERT_EXPANDED (Expression)

#define _ASSERT_EXPANDED(Expression)                                                                   \
  do {                                                                                                 \
    static constexpr ASSERT_TEXT<sizeof (#Expression)> _AssertText = InternalAssertText (#Expression); \
    DebugAssert (__FILE__, __LINE__, _AssertText.Text);                                                \
  } while (FALSE)

#define _DEBUG_PRINT(PrintLevel, ...)          \
  do {                                         \
    if (DebugPrintLevelEnabled (PrintLevel)) { \
      DebugPrint (PrintLevel, ##__VA_ARGS__);  \
    }                                          \
  } while (FALSE)

#define _DEBUG(Expression) _DEBUG_PRINT Expression

#define ASSERT(Expression)       \
  do {                           \
    if (DebugAssertEnabled ()) { \
      if (!(Expression)) {       \
        _ASSERT (Expression);    \
      }                          \
    }                            \
  } while (FALSE)

#define DEBUG(Expression)       \
  do {                          \
    if (DebugPrintEnabled ()) { \
      _DEBUG (Expression);      \
    }                           \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                             \
  do {                                                                                \
    if (DebugAssertEnabled ()) {                                                      \
      if (EFI_ERROR (StatusParameter)) {                                              \
        DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter)); \
        _ASSERT (!EFI_ERROR (StatusParameter));                                       \
      }                                                                               \
    }                                                                                 \
  } while (FALSE)

#define ASSERT_RETURN_ERROR(StatusParameter)                                             \
  do {                                                                                   \
    if (DebugAssertEnabled ()) {                                                         \
      if (RETURN_ERROR (StatusParameter)) {                                              \
        DEBUG ((DEBUG_ERROR, "\nASSERT_RETURN_ERROR (Status = %r)\n", StatusParameter)); \
        _ASSERT (!RETURN_ERROR (StatusParameter));                                       \
      }                                                                                  \
    }                                                                                    \
  } while (FALSE)

#endif
