// MicroSecondDelay of the ACPI timer library: a wait counted on the ACPI PM timer, which runs at a
// fixed rate and so serves before the constructor has learnt the time-stamp counter's frequency.
#include <Library/TimerLib.h>

#include "PmTimer.h"

// Waits are split so that the distance travelled between two reads stays well inside one wrap of
// the 24-bit counter (about 4.7 seconds).
#define PM_TIMER_LONGEST_WAIT_TICKS 0x800000

extern "C" UINTN EFIAPI
MicroSecondDelay (IN UINTN MicroSeconds)
{
  UINT64         Ticks;
  UINT32         Start;
  UINT32         Wait;
  UINT32         Elapsed;
  PM_TIMER_WATCH Watch;

  Watch.Furthest  = PM_TIMER_NO_COUNT;
  Watch.Unchanged = 0;
  // Rounded up: a wait never ends early.
  Ticks = ((UINT64)MicroSeconds * PM_TIMER_FREQUENCY + 999999) / 1000000;
  while (Ticks != 0) {
    Wait  = (Ticks > PM_TIMER_LONGEST_WAIT_TICKS) ? PM_TIMER_LONGEST_WAIT_TICKS : (UINT32)Ticks;
    Start = PmTimerWatchedRead (&Watch);
    do {
      Elapsed = (PmTimerWatchedRead (&Watch) - Start) & PM_TIMER_MASK;
      // A timer that does not run cannot measure the wait: the caller goes on, as it would have
      // done once a working timer had counted it, rather than hang.
      if (PmTimerStopped (&Watch)) {
        return MicroSeconds;
      }
    } while (Elapsed < Wait);

    Ticks -= Wait;
  }

  return MicroSeconds;
}
