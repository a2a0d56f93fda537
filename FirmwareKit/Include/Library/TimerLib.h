// TimerLib: the performance counter of the ACPI timer library, its constructor and its delay.
#ifndef FIRMWARE_KIT_LIBRARY_TIMER_LIB_H_
#define FIRMWARE_KIT_LIBRARY_TIMER_LIB_H_

#include <Uefi.h>

extern "C" {

// Counter frequency in hertz, as the constructor established it; 0 when it is unknown (no
// frequency HOB, and a PM timer that does not run to measure it against).
UINT64
EFIAPI
GetPerformanceCounterProperties (OUT UINT64 *StartValue OPTIONAL, OUT UINT64 *EndValue OPTIONAL);

// Waits at least MicroSeconds, counted on the ACPI PM timer; usable before the constructor ran. A
// PM timer that does not run (its count the same over many reads in a row) ends the wait early.
UINTN
EFIAPI
MicroSecondDelay (IN UINTN MicroSeconds);

EFI_STATUS
EFIAPI
AcpiTimerLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif
