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
// way C spells it, "((void *) 0)", and TRUE and FALSE as "((BOOLEAN)(1==1))" and "((BOOLEAN)(0==1))",
// as platform tools expect in a report line. The text is built at compile time into a constant of
// the function that makes the check.
#define ASSERT_NULL_SPELLING  "((void *) 0)"
#define ASSERT_TRUE_SPELLING  "((BOOLEAN)(1==1))"
#define ASSERT_FALSE_SPELLING "((BOOLEAN)(0==1))"

// The preprocessor's text of a macro's expansion, so that the rewrite follows Base.h whatever
// blanks its definitions hold.
#define _ASSERT_SPELL(Expression)          #Expression
#define _ASSERT_SPELL_EXPANDED(Expression) _ASSERT_SPELL (Expression)

template <UINTN Size> struct ASSERT_TEXT {
  CHAR8 Text[Size * 2];
};

// TRUE when Keyword (zero-terminated) lies in Expression's text from position In on.
template <UINTN Size>
constexpr BOOLEAN
InternalAssertTextMatches (CONST CHAR8 (&Expression)[Size], UINTN In, CONST CHAR8 *Keyword)
{
  UINTN Index = 0;

  for (Index = 0; Keyword[Index] != '\0'; Index++) {
    if ((In + Index >= Size - 1) || (Expression[In + Index] != Keyword[Index])) {
      return FALSE;
    }
  }

  return TRUE;
}

template <UINTN Size>
constexpr ASSERT_TEXT<Size>
InternalAssertText (CONST CHAR8 (&Expression)[Size])
{
  // The preprocessor's text and the report's spelling of each. No spelling is more than twice as
  // long as its text, which the doubled size of ASSERT_TEXT relies on.
  CONST CHAR8 *CONST Rewrites[][2] = {
      {"nullptr", ASSERT_NULL_SPELLING},
      {_ASSERT_SPELL_EXPANDED (TRUE), ASSERT_TRUE_SPELLING},
      {_ASSERT_SPELL_EXPANDED (FALSE), ASSERT_FALSE_SPELLING},
  };
  CONST UINTN       RewriteCount = sizeof (Rewrites) / sizeof (Rewrites[0]);
  ASSERT_TEXT<Size> Result       = {};
  UINTN             In           = 0;
  UINTN             Out          = 0;
  UINTN             Rule         = 0;
  UINTN             Index        = 0;

  while (In < Size - 1) {
    for (Rule = 0; Rule < RewriteCount; Rule++) {
      if (InternalAssertTextMatches (Expression, In, Rewrites[Rule][0])) {
        break;
      }
    }

    if (Rule < RewriteCount) {
      for (Index = 0; Rewrites[Rule][1][Index] != '\0'; Index++) {
        Result.Text[Out++] = Rewrites[Rule][1][Index];
      }

      for (Index = 0; Rewrites[Rule][0][Index] != '\0'; Index++) {
        In++;
      }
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
