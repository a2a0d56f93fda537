// AcpiTimerLib: the performance counter is the time-stamp counter, whose frequency comes from a
// GUID-extension HOB or is measured against the ACPI PM timer.
#include <Library/TimerLib.h>
#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Guid/TscFrequency.h>

#include "PmTimer.h"

// 363 ticks of the PM timer are about 101.4 microseconds.
#define CALIBRATION_TICKS 363

static UINT64 mPerformanceCounterFrequency = 0;

/**
  Counts time-stamp counter ticks while at least CALIBRATION_TICKS of the PM timer pass, and
  scales them by the PM timer ticks that actually passed, so that a coarse poll, which overshoots
  the wait, does not skew the result.

  @return The frequency in hertz, or 0 (unknown) when the PM timer does not run.
**/
static UINT64
CalibrateTscFrequency (VOID)
{
  UINT32         Start;
  UINT32         Elapsed;
  UINT64         StartTsc;
  UINT64         EndTsc;
  PM_TIMER_WATCH Watch;

  Watch.Furthest  = PM_TIMER_NO_COUNT;
  Watch.Unchanged = 0;
  Start           = PmTimerWatchedRead (&Watch);
  StartTsc        = AsmReadTsc ();
  // The counter wraps every 2^24 ticks: the distance is taken modulo 2^24, so a poll that steps
  // over the wrap still sees how far the counter has gone.
  do {
    Elapsed = (PmTimerWatchedRead (&Watch) - Start) & PM_TIMER_MASK;
    // Against a timer that does not run there is nothing to measure, and nothing to divide by.
    if (PmTimerStopped (&Watch)) {
      return 0;
    }
  } while (Elapsed < CALIBRATION_TICKS);

  EndTsc = AsmReadTsc ();
  return DivU64x32 (MultU64x32 (EndTsc - StartTsc, PM_TIMER_FREQUENCY), Elapsed);
}

extern "C" EFI_STATUS EFIAPI
AcpiTimerLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  VOID *GuidHob;

  (VOID) ImageHandle;
  (VOID) SystemTable;
  GuidHob = GetFirstGuidHob (&gTscFrequencyHobGuid);
  // A HOB too short for its 64-bit value carries no frequency; reading it would take the bytes of
  // the HOB after it.
  if ((GuidHob != NULL) && (GET_HOB_LENGTH (GuidHob) >= sizeof (EFI_HOB_GUID_TYPE) + sizeof (UINT64))) {
    mPerformanceCounterFrequency = *(UINT64 *)GET_GUID_HOB_DATA (GuidHob);
  } else {
    mPerformanceCounterFrequency = CalibrateTscFrequency ();
  }

  return EFI_SUCCESS;
}

extern "C" UINT64 EFIAPI
GetPerformanceCounterProperties (OUT UINT64 *StartValue OPTIONAL, OUT UINT64 *EndValue OPTIONAL)
{
  if (StartValue != NULL) {
    *StartValue = 0;
  }

  if (EndValue != NULL) {
    *EndValue = 0xFFFFFFFFFFFFFFFFULL;
  }

  return mPerformanceCounterFrequency;
}
