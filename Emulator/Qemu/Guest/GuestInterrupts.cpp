// IDT, TSS, local APIC timer and the handler every vector's stub calls (Intel SDM volume 3,
// chapters 6 and 11).
#include "GuestInterrupts.h"

#include "GuestChipset.h"
#include "GuestLog.h"
#include "GuestSupport.h"

extern "C" UINT8             GuestInterruptStubs[];
extern "C" UINT8             __GuestTextStart[];
extern "C" UINT8             __GuestTextEnd[];
extern "C" UINT64            mGdtTss[2];
extern "C" UINT64            mPageDirectories[];
extern "C" UINT64            GuestCallOnStack (UINT64 Function, UINT64 First, UINT64 Second, UINT64 StackTop);
extern "C" [[noreturn]] VOID GuestLeaveCall (VOID);

#define GUEST_STUB_SIZE       16
#define GUEST_CODE_SELECTOR   0x08
#define GUEST_TSS_SELECTOR    0x18
#define GUEST_INTERRUPT_GATE  0x8E
#define GUEST_TSS_AVAILABLE64 0x89

#define VECTOR_NMI           2
#define VECTOR_BREAKPOINT    3
#define VECTOR_DOUBLE_FAULT  8
#define VECTOR_PAGE_FAULT    14
#define VECTOR_MACHINE_CHECK 18
#define VECTOR_EXCEPTIONS    32
#define VECTOR_TIMER         0x40
#define VECTOR_SPURIOUS      0xFF

// Local APIC registers (xAPIC mode, memory-mapped at the base IA32_APIC_BASE names).
#define MSR_APIC_BASE        0x1B
#define APIC_BASE_ENABLE     0x800
#define APIC_BASE_MASK       0xFFFFFF000ULL
#define APIC_EOI             0x0B0
#define APIC_IRR             0x200 // eight registers of 32 vectors each, 16 bytes apart
#define APIC_SPURIOUS        0x0F0
#define APIC_SOFTWARE_ENABLE 0x100
#define APIC_LVT_TIMER       0x320
#define APIC_TIMER_INITIAL   0x380
#define APIC_TIMER_CURRENT   0x390
#define APIC_TIMER_DIVIDE    0x3E0
#define APIC_DIVIDE_BY_16    0x3
#define APIC_DIVIDE_BY_1     0xB
#define APIC_LVT_MASKED      0x10000
#define APIC_TIMER_PERIODIC  0x20000

// The timer's period, and how long its calibration against the PM timer lasts.
#define GUEST_TICK_MICROSECONDS    1000
#define GUEST_CALIBRATION_PM_TICKS 7159 // 2 ms

typedef struct {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8  Ist;
  UINT8  Attributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
} GUEST_IDT_ENTRY;

static_assert (sizeof (GUEST_IDT_ENTRY) == 16, "64-bit gate descriptor");

// Packed because the processor expects Rsp at offset 4; natural alignment would insert four bytes
// there and shift the IST fields.
typedef struct __attribute__ ((packed)) {
  UINT32 Reserved0;
  UINT64 Rsp[3];
  UINT64 Reserved1;
  UINT64 Ist[7];
  UINT64 Reserved2;
  UINT16 Reserved3;
  UINT16 IoMapBase;
} GUEST_TSS;

static_assert (sizeof (GUEST_TSS) == 104, "64-bit task-state segment");
static_assert (OFFSET_OF (GUEST_TSS, Ist) == 0x24, "IST1");

typedef struct __attribute__ ((packed)) {
  UINT16 Limit;
  UINT64 Base;
} GUEST_DESCRIPTOR_POINTER;

static_assert (sizeof (GUEST_DESCRIPTOR_POINTER) == 10, "LIDT's operand in 64-bit mode");

static GUEST_IDT_ENTRY mIdt[256] __attribute__ ((aligned (16)));
static GUEST_TSS       mTss __attribute__ ((aligned (16)));
static UINT8           mExceptionStack[16384] __attribute__ ((aligned (16)));

static UINT64                          mApicBase;
static UINT32                          mTimerCount;
static BOOLEAN                         mInImage;
static GUEST_END                       mEnd;
static CONST NAMEBUFFER_QEMU_SCENARIO *mScenario;
static UINT64                          mImageBase;
static UINT32                          mLastPmTick;
static UINT64                          mElapsedPmTicks;
static UINT64                          mWatchdogPmTicks;
// The watchdog's time has passed, but the timer found the guest's own code running: the call ends
// at the next moment the guest's books are whole (the next tick in the image, or the service's
// return), not amid them.
static BOOLEAN         mWatchdogDue;
static volatile UINT32 mTimerTicks;
static BOOLEAN         mWatchdogPointTaken;
static UINT32          mWatchdogPointCalls;

static UINT32
GuestApicRead (UINT32 Register)
{
  return GuestMmioRead32 (mApicBase + Register);
}

static VOID
GuestApicWrite (UINT32 Register, UINT32 Value)
{
  GuestMmioWrite32 (mApicBase + Register, Value);
}

static UINT64
GuestReadCr2 (VOID)
{
  UINT64 Value;

  __asm__ __volatile__("mov %%cr2, %0" : "=r"(Value));
  return Value;
}

static VOID
GuestSetGate (UINTN Vector, UINT8 Ist)
{
  UINT64 Stub = (UINT64)&GuestInterruptStubs[Vector * GUEST_STUB_SIZE];

  mIdt[Vector].OffsetLow    = (UINT16)Stub;
  mIdt[Vector].Selector     = GUEST_CODE_SELECTOR;
  mIdt[Vector].Ist          = Ist;
  mIdt[Vector].Attributes   = GUEST_INTERRUPT_GATE;
  mIdt[Vector].OffsetMiddle = (UINT16)(Stub >> 16);
  mIdt[Vector].OffsetHigh   = (UINT32)(Stub >> 32);
  mIdt[Vector].Reserved     = 0;
}

static VOID
GuestInstallTss (VOID)
{
  UINT64 Base  = (UINT64)&mTss;
  UINT64 Limit = sizeof (mTss) - 1;

  // Stacks grow down, so IST1 holds the address just past the array. A gate whose Ist is 1 selects
  // this entry; 0 keeps the current stack.
  mTss.Ist[0]    = (UINT64)&mExceptionStack[sizeof (mExceptionStack)];
  // An I/O map base beyond the segment's limit means there is no I/O permission bitmap.
  mTss.IoMapBase = sizeof (mTss);
  // The descriptor scatters the base over its fields and must be complete before LTR reads it. For
  // base 0x12345678 and limit 0x67 the first word is 0x1200893456780067 and the second, the base's
  // upper half, is 0.
  mGdtTss[0]     = (Limit & 0xFFFF) | ((Base & 0xFFFFFF) << 16) | ((UINT64)GUEST_TSS_AVAILABLE64 << 40) |
               (((Limit >> 16) & 0xF) << 48) | (((Base >> 24) & 0xFF) << 56);
  mGdtTss[1] = Base >> 32;
  __asm__ __volatile__("ltr %w0" : : "r"(GUEST_TSS_SELECTOR));
}

// The APIC timer's count per tick, measured against the PM timer with the timer one-shot and
// masked.
static VOID
GuestCalibrateTimer (VOID)
{
  UINT32 Start;
  UINT32 Remaining;

  GuestApicWrite (APIC_TIMER_DIVIDE, APIC_DIVIDE_BY_16);
  GuestApicWrite (APIC_LVT_TIMER, APIC_LVT_MASKED | VECTOR_TIMER);
  Start = GuestPmTimerRead ();
  GuestApicWrite (APIC_TIMER_INITIAL, 0xFFFFFFFFU);
  while (((GuestPmTimerRead () - Start) & ACPI_PM_TIMER_COUNT_MASK) < GUEST_CALIBRATION_PM_TICKS) {
  }

  Remaining = GuestApicRead (APIC_TIMER_CURRENT);
  GuestApicWrite (APIC_TIMER_INITIAL, 0);
  mTimerCount = (UINT32)((UINT64)(0xFFFFFFFFU - Remaining) * GUEST_TICK_MICROSECONDS * ACPI_PM_TIMER_HZ /
                         (GUEST_CALIBRATION_PM_TICKS * 1000000ULL));
  if (mTimerCount == 0) {
    mTimerCount = 1;
  }
}

VOID
GuestInterruptsInitialize (VOID)
{
  UINTN  Vector;
  UINT64 ApicMsr;

  for (Vector = 0; Vector < 256; Vector++) {
    // The exceptions that may come with the image's stack unusable get a known-good one.
    BOOLEAN OwnStack = (BOOLEAN)(Vector == VECTOR_NMI || Vector == VECTOR_DOUBLE_FAULT || Vector == VECTOR_PAGE_FAULT ||
                                 Vector == VECTOR_MACHINE_CHECK);

    GuestSetGate (Vector, OwnStack ? 1 : 0);
  }

  GuestInstallTss ();
  GuestLoadInterruptTable ();

  ApicMsr = GuestReadMsr (MSR_APIC_BASE);
  GuestWriteMsr (MSR_APIC_BASE, ApicMsr | APIC_BASE_ENABLE);
  mApicBase = ApicMsr & APIC_BASE_MASK;
  GuestApicWrite (APIC_SPURIOUS, APIC_SOFTWARE_ENABLE | VECTOR_SPURIOUS);
  GuestCalibrateTimer ();
}

VOID
GuestLoadInterruptTable (VOID)
{
  GUEST_DESCRIPTOR_POINTER Idtr;

  Idtr.Limit = sizeof (mIdt) - 1;
  Idtr.Base  = (UINT64)mIdt;
  __asm__ __volatile__("lidt %0" : : "m"(Idtr));
}

UINT64
GuestLocalApicBase (VOID)
{
  return mApicBase;
}

[[noreturn]] static VOID
GuestEndImageCall (GUEST_END End)
{
  // From a service's return the guest runs with the image's interrupts enabled; from here on, no
  // tick may come before the call has been left.
  __asm__ __volatile__("cli" : : : "memory");
  GuestApicWrite (APIC_LVT_TIMER, APIC_LVT_MASKED | VECTOR_TIMER);
  mEnd     = End;
  mInImage = FALSE;
  GuestLeaveCall ();
}

static VOID
GuestTimerTick (CONST GUEST_INTERRUPT_FRAME *Frame)
{
  UINT32 Now = GuestPmTimerRead ();
  UINT64 Rva;

  GuestApicWrite (APIC_EOI, 0);
  mTimerTicks = mTimerTicks + 1;
  mElapsedPmTicks += (Now - mLastPmTick) & ACPI_PM_TIMER_COUNT_MASK;
  mLastPmTick = Now;
  if (!mInImage) {
    return;
  }

  // CpuDeadLoop spins until a debugger releases it; finding RIP inside it once is enough.
  Rva = Frame->Rip - mImageBase;
  if ((mScenario->DeadLoopEnd > mScenario->DeadLoopStart) && (Frame->Rip >= mImageBase) &&
      (Rva >= mScenario->DeadLoopStart) && (Rva < mScenario->DeadLoopEnd)) {
    GuestLogAdd (GuestLogDeadLoop);
    GuestEndImageCall (GuestEndDeadLoop);
  }

  if ((mWatchdogPmTicks != 0) && (mElapsedPmTicks >= mWatchdogPmTicks)) {
    mWatchdogDue = TRUE;
  }

  // The image's code may be left at any instruction: the guest's own stack and books are whole
  // while it runs. The guest's code (a service the image called) is left at its return instead.
  if (mWatchdogDue && ((Frame->Rip < (UINT64)__GuestTextStart) || (Frame->Rip >= (UINT64)__GuestTextEnd))) {
    GuestEndImageCall (GuestEndWatchdog);
  }
}

VOID
GuestWatchdogServiceReturned (VOID)
{
  if (mInImage && mWatchdogDue) {
    GuestEndImageCall (GuestEndWatchdog);
  }
}

VOID
GuestWatchdogPoint (UINT8 Point)
{
  UINT32 Ticks;

  if ((mScenario == NULL) || mWatchdogPointTaken || (mScenario->WatchdogPoint != Point)) {
    return;
  }

  if ((Point == NAMEBUFFER_QEMU_WATCHDOG_IN_SERVICE) && (++mWatchdogPointCalls != mScenario->WatchdogCall)) {
    return;
  }

  // One count of the one-shot timer. Its count reads 0 before the board raises the interrupt, so
  // the wait is for the interrupt itself: taken here when interrupts are enabled, else pending in
  // the APIC for the first instruction that enables them.
  Ticks               = mTimerTicks;
  mWatchdogPointTaken = TRUE;
  mWatchdogDue        = TRUE;
  GuestApicWrite (APIC_TIMER_DIVIDE, APIC_DIVIDE_BY_1);
  GuestApicWrite (APIC_LVT_TIMER, VECTOR_TIMER);
  GuestApicWrite (APIC_TIMER_INITIAL, 1);
  while ((mTimerTicks == Ticks) &&
         ((GuestApicRead (APIC_IRR + 0x10 * (VECTOR_TIMER / 32)) & (1U << (VECTOR_TIMER % 32))) == 0)) {
  }
}

extern "C" VOID
GuestInterrupt (GUEST_INTERRUPT_FRAME *Frame)
{
  UINT64 Address;

  if (Frame->Vector == VECTOR_TIMER) {
    GuestTimerTick (Frame);
    return;
  }

  if (Frame->Vector >= VECTOR_EXCEPTIONS) {
    // The masked 8259s' spurious vectors and the APIC's own: nothing to acknowledge.
    return;
  }

  if (!mInImage) {
    GuestReportText ("failure the guest took exception ");
    GuestReportDecimal (Frame->Vector);
    GuestReportText (" at ");
    GuestReportHex (Frame->Rip);
    GuestReportEndLine ();
    GuestExit (NAMEBUFFER_QEMU_EXIT_GUEST_FAILURE);
  }

  if (Frame->Vector == VECTOR_BREAKPOINT) {
    // A trap: RIP is already past the int3, so resuming is returning.
    GuestLogAdd (GuestLogBreakpoint);
    if (mScenario->BreakpointAction == NAMEBUFFER_QEMU_BREAKPOINT_HALT) {
      GuestEndImageCall (GuestEndBreakpoint);
    }

    return;
  }

  // CR2 holds the faulting address of a page fault only; for the others it is stale.
  Address = Frame->Vector == VECTOR_PAGE_FAULT ? GuestReadCr2 () : 0;
  GuestLogFaultEvent (Frame->Vector, Frame->Rip, Address, Frame->ErrorCode);
  GuestEndImageCall (GuestEndFault);
}

GUEST_END
GuestRunImageCall (UINT64                          Function,
                   UINT64                          First,
                   UINT64                          Second,
                   UINT64                          StackTop,
                   CONST NAMEBUFFER_QEMU_SCENARIO *Scenario,
                   UINT64                          ImageBase,
                   UINT64                         *Status)
{
  UINT64 Returned;

  mScenario        = Scenario;
  mImageBase       = ImageBase;
  mElapsedPmTicks  = 0;
  mLastPmTick      = GuestPmTimerRead ();
  mWatchdogPmTicks = (UINT64)Scenario->WatchdogMilliseconds * ACPI_PM_TIMER_HZ / 1000;
  mEnd             = GuestEndReturned;
  mWatchdogDue     = FALSE;
  mInImage         = TRUE;
  GuestApicWrite (APIC_TIMER_DIVIDE, APIC_DIVIDE_BY_16);
  GuestApicWrite (APIC_LVT_TIMER, APIC_TIMER_PERIODIC | VECTOR_TIMER);
  GuestApicWrite (APIC_TIMER_INITIAL, mTimerCount);
  // Interrupts stay masked here and on the way back: GuestCallOnStack enables them for the callee
  // alone. A tick that comes meanwhile waits, and one left over from an earlier call only counts
  // time.
  GuestWatchdogPoint (NAMEBUFFER_QEMU_WATCHDOG_AT_SWITCH);
  Returned = GuestCallOnStack (Function, First, Second, StackTop);
  GuestWatchdogPoint (NAMEBUFFER_QEMU_WATCHDOG_AT_RETURN);
  if (mInImage) {
    GuestApicWrite (APIC_LVT_TIMER, APIC_LVT_MASKED | VECTOR_TIMER);
    mInImage = FALSE;
  }

  GuestApicWrite (APIC_TIMER_INITIAL, 0);
  *Status = Returned;
  return mEnd;
}
