// The board's chipset as platform firmware leaves it for the module: the MCH's PCI Express window,
// the ICH9 LPC bridge's ACPI I/O block (PM timer), the CMOS bytes of the scenario, the legacy
// interrupt controllers out of the way, and the UART registers read back at the end.
#ifndef GUEST_CHIPSET_H_
#define GUEST_CHIPSET_H_

#include <Uefi.h>

#include "Emulator/Core/Registers.h"
#include "Emulator/Qemu/GuestProtocol.h"

VOID GuestChipsetInitialize (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario);

// A byte of configuration space of bus 0's Device.Function, through mechanism #1.
UINT8
GuestPciRead8 (UINT32 Device, UINT32 Function, UINT32 Offset);

VOID GuestPciWrite8 (UINT32 Device, UINT32 Function, UINT32 Offset, UINT8 Value);

// The ACPI PM timer's count (ACPI_PM_TIMER_COUNT_BITS wide, at ACPI_PM_TIMER_HZ).
UINT32
GuestPmTimerRead (VOID);

typedef struct {
  UINT16 Divisor;
  UINT8  Lcr;
  UINT8  Ier;
  UINT8  Mcr;
} GUEST_UART_STATE;

// Reads the divisor latch (through DLAB), LCR, IER and MCR of the 16550 at Base, leaving LCR as
// it found it.
VOID GuestUartReadBack (UINT16 Base, GUEST_UART_STATE *State);

#endif
