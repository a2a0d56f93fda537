// System Management Mode on the q35 board: TSEG over the platform's SMRAM arena, the processor's
// SMBASE moved into it, the APM control port as the way in, each step of the image run by an SMI
// and left by RSM, and SMRAM closed and locked before the operating system would start.
#ifndef GUEST_SMM_H_
#define GUEST_SMM_H_

#include <Uefi.h>

#include "GuestInterrupts.h"
#include "GuestPaging.h"

// Builds SMM's page map in SMRAM (the guest's ranges, GuardPage unmapped) and its entry code,
// moves SMBASE there through a first SMI and enables TSEG, so that from here on SMRAM answers
// SMM alone. Everything outside SMM writes into SMRAM must be written before.
VOID GuestSmmInitialize (CONST GUEST_MAPPED_RANGE *Ranges, UINTN Count, UINT64 GuardPage);

// GuestRunImageCall, run in SMM through an SMI; with FenceBootArena, on SMM's map with boot-time
// memory unmapped but for runtime-services pool, as after End of DXE.
GUEST_END
GuestSmmRunImageCall (UINT64                          Function,
                      UINT64                          First,
                      UINT64                          Second,
                      UINT64                          StackTop,
                      CONST NAMEBUFFER_QEMU_SCENARIO *Scenario,
                      UINT64                          ImageBase,
                      BOOLEAN                         FenceBootArena,
                      UINT64                         *Status);

// What the board shows outside SMM once SMRAM has been closed and locked.
typedef struct {
  BOOLEAN Closed;      // D_OPEN clear, and setting it again does not take
  BOOLEAN Locked;      // D_LCK set
  UINT64  OutsideRead; // eight bytes of the SMI handler as a read from outside SMM finds them
  BOOLEAN Blocked;     // they are not the handler's: SMRAM does not answer outside SMM
} GUEST_SMRAM_STATE;

// Closes SMRAM and locks it (D_LCK), then looks at it from outside.
VOID GuestSmmLock (GUEST_SMRAM_STATE *State);

#endif
