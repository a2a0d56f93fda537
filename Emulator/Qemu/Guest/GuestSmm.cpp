// SMM on the q35 board: the MCH's SMRAM and ESMRAMC registers (Intel 3 Series / Q35 MCH, device
// 0:00.0, offsets 0x9D and 0x9E), the ICH9 LPC bridge's SMI_EN (PMBASE + 0x30) and APM_CNT (port
// 0xB2), the SMBASE relocation through a first SMI, and the mailbox through which each step is
// handed to the SMI handler.
#include "GuestSmm.h"

#include "Emulator/Core/CoreMemory.h"

#include "GuestChipset.h"
#include "GuestPlatform.h"
#include "GuestSmmLayout.h"
#include "GuestSupport.h"

#define MCH_SMRAM          0x9D
#define MCH_SMRAM_D_OPEN   0x40
#define MCH_SMRAM_D_LCK    0x10
#define MCH_SMRAM_G_SMRAME 0x08
#define MCH_SMRAM_C_BASE   0x02 // the compatible SMRAM segment at 0xA0000
#define MCH_ESMRAMC        0x9E
#define MCH_ESMRAMC_T_EN   0x01
#define MCH_ESMRAMC_TSEG_8 0x04 // TSEG_SZ 10b: 8 MiB below the top of low memory

#define LPC_DEVICE       0x1F
#define SMI_EN_PORT      (ACPI_PM_BASE + 0x30)
#define SMI_EN_GBL       0x00000001
#define SMI_EN_APMC      0x00000020
#define APM_CONTROL_PORT 0xB2

// An SMI is taken at an instruction boundary soon after the write; the guest waits this many
// rounds for it before it takes the board for one without SMM.
#define GUEST_SMM_WAIT_ROUNDS 100000000ULL

static_assert (GUEST_SMM_BASE >= BOARD_SMRAM_ADDRESS, "SMBASE in SMRAM");
static_assert (GUEST_SMM_BASE + GUEST_SMM_REGION_SIZE <= BOARD_SMRAM_ADDRESS + BOARD_SMRAM_DEFAULT_SIZE,
               "the SMM region in SMRAM");
static_assert (GUEST_SMM_PAGE_MAP + GUEST_PAGE_MAP_PAGES * BOARD_PAGE_SIZE <= GUEST_SMM_STACK_TOP - 0x10000,
               "the page map below a 64 KiB stack");
static_assert (BOARD_SMRAM_DEFAULT_SIZE == (8ULL << 20), "TSEG_SZ 10b is 8 MiB");

extern "C" CONST UINT8 GuestSmmRelocationStart[];
extern "C" CONST UINT8 GuestSmmRelocationEnd[];
extern "C" CONST UINT8 GuestSmiHandlerStart[];
extern "C" CONST UINT8 GuestSmiHandlerEnd[];

// Set by the relocation handler, in SMM.
extern "C" volatile UINT32 gGuestSmmRelocated;
volatile UINT32            gGuestSmmRelocated;

// The step an SMI runs, written outside SMM, and what it answers, written in SMM: outside
// SMRAM, as a communication buffer is.
typedef struct {
  UINT64                          Function;
  UINT64                          First;
  UINT64                          Second;
  UINT64                          StackTop;
  CONST NAMEBUFFER_QEMU_SCENARIO *Scenario;
  UINT64                          ImageBase;
  BOOLEAN                         FenceBootArena;
  GUEST_END                       End;
  UINT64                          Status;
  volatile UINT32                 Done;
} GUEST_SMM_MAILBOX;

static GUEST_SMM_MAILBOX mMailbox;
// SMM's page map: its tables lie in SMRAM, its books here.
static GUEST_PAGE_MAP mSmmMap;

static VOID
GuestSmmWait (volatile UINT32 *Flag, CONST CHAR8 *Failure)
{
  UINT64 Round;

  for (Round = 0; Round < GUEST_SMM_WAIT_ROUNDS; Round++) {
    if (*Flag != 0) {
      return;
    }

    __asm__ __volatile__("pause" : : : "memory");
  }

  GuestFail (Failure);
}

static VOID
GuestSmmRelocate (VOID)
{
  UINTN Size = (UINTN)(GuestSmmRelocationEnd - GuestSmmRelocationStart);
  UINT8 Smram;

  // The first SMI finds SMBASE at its reset value, or where the board's BIOS moved it; with
  // D_OPEN the compatible segment takes writes from outside SMM.
  Smram = GuestPciRead8 (0, 0, MCH_SMRAM);
  if ((Smram & MCH_SMRAM_D_LCK) != 0) {
    GuestFail ("the board's BIOS left SMRAM locked");
  }

  GuestPciWrite8 (0, 0, MCH_SMRAM, MCH_SMRAM_D_OPEN | MCH_SMRAM_G_SMRAME | MCH_SMRAM_C_BASE);
  CoreCopyMem ((VOID *)(GUEST_SMM_DEFAULT_SMBASE + GUEST_SMM_ENTRY_OFFSET), GuestSmmRelocationStart, Size);
  CoreCopyMem ((VOID *)(GUEST_SMM_LEGACY_SMBASE + GUEST_SMM_ENTRY_OFFSET), GuestSmmRelocationStart, Size);
  GuestPciWrite8 (0, 0, MCH_SMRAM, MCH_SMRAM_G_SMRAME | MCH_SMRAM_C_BASE);

  GuestOut32 (SMI_EN_PORT, GuestIn32 (SMI_EN_PORT) | SMI_EN_GBL | SMI_EN_APMC);
  GuestOut8 (APM_CONTROL_PORT, GUEST_SMM_COMMAND_RELOCATE);
  GuestSmmWait (&gGuestSmmRelocated, "the board took no SMI (SMM off?)");
}

VOID
GuestSmmInitialize (CONST GUEST_MAPPED_RANGE *Ranges, UINTN Count, UINT64 GuardPage)
{
  if (!CorePoolCarveAt (&gGuestPlatform.Smram.Core, GUEST_SMM_BASE, GUEST_SMM_REGION_SIZE)) {
    GuestFail ("the SMM entry's part of SMRAM is taken");
  }

  CoreCopyMem ((VOID *)(GUEST_SMM_BASE + GUEST_SMM_ENTRY_OFFSET), GuestSmiHandlerStart,
               (UINTN)(GuestSmiHandlerEnd - GuestSmiHandlerStart));
  GuestBuildPageMap (&mSmmMap, GUEST_SMM_PAGE_MAP);
  GuestRestrictMemory (&mSmmMap, Ranges, Count, GuardPage);
  GuestSmmRelocate ();

  // TSEG over the whole of the arena: its top is the top of low memory the host gave the board.
  GuestPciWrite8 (0, 0, MCH_ESMRAMC, MCH_ESMRAMC_TSEG_8 | MCH_ESMRAMC_T_EN);
  if ((GuestPciRead8 (0, 0, MCH_ESMRAMC) & (MCH_ESMRAMC_TSEG_8 | MCH_ESMRAMC_T_EN)) !=
      (MCH_ESMRAMC_TSEG_8 | MCH_ESMRAMC_T_EN)) {
    GuestFail ("the MCH does not take TSEG");
  }
}

// The SMI handler's C half, on SMM's stack and map with interrupts masked.
extern "C" VOID
GuestSmmDispatch (VOID)
{
  GUEST_SMM_MAILBOX *Step = &mMailbox;
  CORE_POOL_RANGE    Open[GUEST_POOL_MAX_BLOCKS];
  UINTN              OpenCount = 0;

  GuestLoadInterruptTable ();
  if (Step->FenceBootArena) {
    OpenCount = CorePoolRuntimeRanges (&gGuestPlatform.BootPool.Core, Open, GUEST_POOL_MAX_BLOCKS);
    if (OpenCount > GUEST_POOL_MAX_BLOCKS) {
      GuestFail ("more runtime blocks than the guest can leave open");
    }

    GuestFence (&mSmmMap, BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE, Open, OpenCount);
  }

  Step->End = GuestRunImageCall (Step->Function, Step->First, Step->Second, Step->StackTop, Step->Scenario,
                                 Step->ImageBase, &Step->Status);
  if (Step->FenceBootArena) {
    GuestUnfence (&mSmmMap, BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE);
  }

  Step->Done = 1;
}

GUEST_END
GuestSmmRunImageCall (UINT64                          Function,
                      UINT64                          First,
                      UINT64                          Second,
                      UINT64                          StackTop,
                      CONST NAMEBUFFER_QEMU_SCENARIO *Scenario,
                      UINT64                          ImageBase,
                      BOOLEAN                         FenceBootArena,
                      UINT64                         *Status)
{
  mMailbox.Function       = Function;
  mMailbox.First          = First;
  mMailbox.Second         = Second;
  mMailbox.StackTop       = StackTop;
  mMailbox.Scenario       = Scenario;
  mMailbox.ImageBase      = ImageBase;
  mMailbox.FenceBootArena = FenceBootArena;
  mMailbox.End            = GuestEndWatchdog;
  mMailbox.Status         = 0;
  mMailbox.Done           = 0;
  GuestOut8 (APM_CONTROL_PORT, GUEST_SMM_COMMAND_STEP);
  GuestSmmWait (&mMailbox.Done, "the SMI handler did not finish its step");
  *Status = mMailbox.Status;
  return mMailbox.End;
}

VOID
GuestSmmLock (GUEST_SMRAM_STATE *State)
{
  UINT8 Smram;

  GuestPciWrite8 (0, 0, MCH_SMRAM, MCH_SMRAM_G_SMRAME | MCH_SMRAM_C_BASE);
  GuestPciWrite8 (0, 0, MCH_SMRAM, MCH_SMRAM_D_LCK | MCH_SMRAM_G_SMRAME | MCH_SMRAM_C_BASE);
  // Once locked, D_OPEN is meant to stay clear whatever is written.
  GuestPciWrite8 (0, 0, MCH_SMRAM, MCH_SMRAM_D_OPEN | MCH_SMRAM_G_SMRAME | MCH_SMRAM_C_BASE);
  Smram         = GuestPciRead8 (0, 0, MCH_SMRAM);
  State->Closed = (BOOLEAN)((Smram & MCH_SMRAM_D_OPEN) == 0);
  State->Locked = (BOOLEAN)((Smram & MCH_SMRAM_D_LCK) != 0);
  // Where SMRAM holds the SMI handler's first bytes, which are not what a blocked read returns.
  State->OutsideRead = *(volatile CONST UINT64 *)(GUEST_SMM_BASE + GUEST_SMM_ENTRY_OFFSET);
  State->Blocked     = (BOOLEAN)(CoreCompareMem ((CONST VOID *)&State->OutsideRead, GuestSmiHandlerStart,
                                                 sizeof (State->OutsideRead)) != 0);
}
