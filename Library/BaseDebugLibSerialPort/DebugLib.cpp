// Placeholder DebugLib that writes nothing, until the serial-port debug library replaces it.
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>

extern "C" {

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) { (VOID)ErrorLevel; (VOID)Format; }
VOID EFIAPI DebugVPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST Marker) { (VOID)ErrorLevel; (VOID)Format; (VOID)Marker; }
VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) { (VOID)FileName; (VOID)LineNumber; (VOID)Description; }
VOID EFIAPI CpuDeadLoop (VOID) {}

BOOLEAN EFIAPI DebugAssertEnabled (VOID) { return (BOOLEAN)((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0); }
BOOLEAN EFIAPI DebugPrintEnabled (VOID) { return (BOOLEAN)((PcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0); }
BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel) { return (BOOLEAN)((ErrorLevel & (UINTN)PcdGet32 (PcdFixedDebugPrintErrorLevel)) != 0); }

}
