// TimerLib: the performance counter of the ACPI timer library and its constructor.
#ifndef FIRMWARE_KIT_LIBRARY_TIMER_LIB_H_
#define FIRMWARE_KIT_LIBRARY_TIMER_LIB_H_

#include <Uefi.h>

extern "C" {

// Counter frequency in hertz, as the constructor established it.
UINT64
EFIAPI
GetPerformanceCounterProperties (OUT UINT64 *StartValue OPTIONAL, OUT UINT64 *EndValue OPTIONAL);

EFI_STATUS
EFIAPI
AcpiTimerLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif
