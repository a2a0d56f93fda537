// The guest's exception and interrupt handling while the image runs: int3 reported and resumed or
// ended, a periodic local APIC timer that recognises the image's dead loop and keeps the
// watchdog, and every other exception reported as a fault that ends the boot.
#ifndef GUEST_INTERRUPTS_H_
#define GUEST_INTERRUPTS_H_

#include <Uefi.h>

#include "Emulator/Qemu/GuestProtocol.h"

// How a call of the image ended.
typedef enum { GuestEndReturned, GuestEndBreakpoint, GuestEndDeadLoop, GuestEndFault, GuestEndWatchdog } GUEST_END;

// What the entry stubs save, lowest address first.
typedef struct {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8;
  UINT64 Rbp, Rdi, Rsi, Rdx, Rcx, Rbx, Rax;
  UINT64 Vector;
  UINT64 ErrorCode;
  UINT64 Rip, Cs, Rflags, Rsp, Ss;
} GUEST_INTERRUPT_FRAME;

static_assert (OFFSET_OF (GUEST_INTERRUPT_FRAME, Vector) == 15 * 8, "the stubs push 15 registers");
static_assert (OFFSET_OF (GUEST_INTERRUPT_FRAME, Rip) == 17 * 8, "then the vector and error code");

// The IDT, the TSS with a stack of its own for the exceptions that may find the image's stack
// unusable, and the calibrated timer (not yet running).
VOID GuestInterruptsInitialize (VOID);

// Loads the guest's IDT: on entry to SMM the processor may leave none (KVM clears IDTR).
VOID GuestLoadInterruptTable (VOID);

// Unmaps the page at GuardPage so that the image's stack overflow faults there.
VOID GuestUnmapGuardPage (UINT64 GuardPage);

// At a service's return, before the image sees it: ends the call when the watchdog came due while
// the service ran.
VOID GuestWatchdogServiceReturned (VOID);

// When the scenario's WatchdogPoint is Point (and, in a service, this is its WatchdogCall), makes
// the watchdog due and a timer interrupt pending here, once: a moment a test chooses.
VOID GuestWatchdogPoint (UINT8 Point);

// Where the local APIC's registers lie.
UINT64
GuestLocalApicBase (VOID);

// Calls Function (Microsoft x64, two arguments) on a stack whose top is StackTop, with the timer
// running and interrupts enabled while Function runs (masked before and after, as on entry), and
// tells how it ended; *Status holds what it returned.
GUEST_END
GuestRunImageCall (UINT64                          Function,
                   UINT64                          First,
                   UINT64                          Second,
                   UINT64                          StackTop,
                   CONST NAMEBUFFER_QEMU_SCENARIO *Scenario,
                   UINT64                          ImageBase,
                   UINT64                         *Status);

#endif
