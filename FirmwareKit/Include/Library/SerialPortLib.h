// SerialPortLib: the serial console the debug library writes to.
#ifndef FIRMWARE_KIT_LIBRARY_SERIAL_PORT_LIB_H_
#define FIRMWARE_KIT_LIBRARY_SERIAL_PORT_LIB_H_

#include <Base.h>

extern "C" {

RETURN_STATUS
EFIAPI
SerialPortInitialize (VOID);

// Returns NumberOfBytes when every byte was handed to the hardware, 0 otherwise.
UINTN
EFIAPI
SerialPortWrite (IN UINT8 *Buffer, IN UINTN NumberOfBytes);

RETURN_STATUS
EFIAPI
SerialConsoleConstructor (VOID);
}

#endif
