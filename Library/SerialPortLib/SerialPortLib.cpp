// Placeholder serial console: initialises nothing and sends nothing, until the dual 16550 console replaces it.
#include <Library/SerialPortLib.h>

extern "C" {

RETURN_STATUS EFIAPI SerialPortInitialize (VOID) { return RETURN_SUCCESS; }
UINTN EFIAPI SerialPortWrite (IN UINT8 *Buffer, IN UINTN NumberOfBytes) { (VOID)Buffer; (VOID)NumberOfBytes; return 0; }
RETURN_STATUS EFIAPI SerialConsoleConstructor (VOID) { return RETURN_SUCCESS; }

}
