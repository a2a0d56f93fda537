// MicroSecondDelay of the ACPI timer library: a wait counted on the ACPI PM timer, which runs at a
// fixed rate and so serves before the constructor has learnt the time-stamp counter's frequency.
#include <Library/TimerLib.h>
#include <Library/IoLib.h>

// The PM timer of this platform's ACPI block: 24 bits at 3.579545 MHz (ACPI 6.x, 4.8.3.3).
#define PM_TIMER_PORT      0x508
#define PM_TIMER_FREQUENCY 3579545
#define PM_TIMER_MASK      0xFFFFFF
// Waits are split so that the distance travelled between two reads stays well inside one wrap of
// the 24-bit counter (about 4.7 seconds).
#define PM_TIMER_LONGEST_WAIT_TICKS 0x800000

extern "C" UINTN EFIAPI
MicroSecondDelay (IN UINTN MicroSeconds)
{
  UINT64 Ticks;
  UINT32 Start;
  UINT32 Wait;
  UINT32 Elapsed;

  // Rounded up: a wait never ends early.
  Ticks = ((UINT64)MicroSeconds * PM_TIMER_FREQUENCY + 999999) / 1000000;
  while (Ticks != 0) {
    Wait  = (Ticks > PM_TIMER_LONGEST_WAIT_TICKS) ? PM_TIMER_LONGEST_WAIT_TICKS : (UINT32)Ticks;
    Start = IoRead32 (PM_TIMER_PORT) & PM_TIMER_MASK;
    do {
      Elapsed = ((IoRead32 (PM_TIMER_PORT) & PM_TIMER_MASK) - Start) & PM_TIMER_MASK;
    } while (Elapsed < Wait);

    Ticks -= Wait;
  }

  return MicroSeconds;
}
