// DebugLib over the serial console: messages go to the SMM debug sink by its mask and to both
// UARTs by the print level; a failed assertion writes its report line, sends progress code 0xD2
// and then breaks, spins in the dead loop or returns, as the property mask says.
#include <Library/DebugLib.h>
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/SmmDebugSinkLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>

// Every message and report is built in a buffer of the call: reporting allocates nothing, so it
// works inside SMM and before any memory service is known.
#define MAX_DEBUG_MESSAGE_LENGTH 0x100

#define POST_CODE_PORT         0xCB0
#define POST_CODE_ASSERT       0xD2
#define DEAD_LOOP_DELAY_PORT   0x84
#define DEAD_LOOP_DELAY_READS  200000
#define DEAD_LOOP_SIGNAL_PORT  0xE8
#define DEAD_LOOP_SIGNAL_VALUE 0x4C6F6F70 // "pooL": 'p' reaches port 0xE8, 'L' port 0xEB

extern "C" {

VOID EFIAPI
DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...)
{
  VA_LIST Marker;

  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

/**
  Formats the message at most once, and only when the sink's mask or the print level contains
  its level; the sink is served first and independently of the print level.
**/
VOID EFIAPI
DebugVPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST Marker)
{
  CHAR8   Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  BOOLEAN Formatted;
  UINTN   Count;

  ASSERT (Format != NULL);
  if (Format == NULL) {
    // Nothing was formatted, so nothing may be written or forwarded.
    return;
  }

  Formatted = FALSE;
  if ((ErrorLevel & (UINTN)DebugSinkGetErrorLevelMask (0)) != 0) {
    Count = AsciiVSPrint (Buffer, sizeof (Buffer), Format, Marker);
    DebugSinkWrite (Buffer, Count);
    Formatted = TRUE;
  }

  if ((ErrorLevel & (UINTN)GetDebugPrintErrorLevel ()) == 0) {
    return;
  }

  if (!Formatted) {
    AsciiVSPrint (Buffer, sizeof (Buffer), Format, Marker);
  }

  SerialPortWrite ((UINT8 *)Buffer, AsciiStrLen (Buffer));
}

VOID EFIAPI
DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description)
{
  CHAR8 Buffer[MAX_DEBUG_MESSAGE_LENGTH];

  AsciiSPrint (Buffer, sizeof (Buffer), "ASSERT [%a] %a(%d): %a\n", gEfiCallerBaseName, FileName, LineNumber,
               Description);
  SerialPortWrite ((UINT8 *)Buffer, AsciiStrLen (Buffer));

  IoWrite8 (POST_CODE_PORT, POST_CODE_ASSERT);

  if ((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint ();
  } else if ((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop ();
  }
}

BOOLEAN
EFIAPI
DebugAssertEnabled (VOID)
{
  return (BOOLEAN)((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0);
}

BOOLEAN
EFIAPI
DebugPrintEnabled (VOID)
{
  return (BOOLEAN)((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0);
}

BOOLEAN
EFIAPI
DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel)
{
  return (BOOLEAN)((ErrorLevel & (UINTN)PcdGet32 (PcdFixedDebugPrintErrorLevel)) != 0);
}

/**
  Waits on the delay port, signals on the progress and debug ports, then spins until a debugger
  sets the index.
**/
VOID EFIAPI
CpuDeadLoop (VOID)
{
  volatile UINTN Index;
  UINTN          Delay;

  for (Delay = 0; Delay < DEAD_LOOP_DELAY_READS; Delay++) {
    IoRead8 (DEAD_LOOP_DELAY_PORT);
  }

  IoWrite8 (POST_CODE_PORT, POST_CODE_ASSERT);
  IoWrite32 (DEAD_LOOP_SIGNAL_PORT, DEAD_LOOP_SIGNAL_VALUE);

  for (Index = 0; Index == 0;) { // GCOVR_EXCL_LINE: the platform ends the boot at the signal
  }
}
}
