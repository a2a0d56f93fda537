// The board's chipset as platform firmware leaves it for the module: the MCH's PCI Express window,
// the ICH9 LPC bridge's ACPI I/O block (PM timer), the CMOS bytes of the scenario, the legacy
// interrupt controllers out of the way, and the UART registers read back at the end.
#ifndef GUEST_CHIPSET_H_
#define GUEST_CHIPSET_H_

#include <Uefi.h>

#include "Emulator/Qemu/GuestProtocol.h"

// ACPI PM timer: 24 bits at 3.579545 MHz (ACPI 6.x, section 4.8.3.3), at PMBASE + 8.
#define GUEST_PM_TIMER_PORT      0x508
#define GUEST_PM_TIMER_FREQUENCY 3579545ULL
#define GUEST_PM_TIMER_MASK      0xFFFFFF

VOID GuestChipsetInitialize (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario);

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
