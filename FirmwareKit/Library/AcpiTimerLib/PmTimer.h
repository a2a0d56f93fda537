// The ACPI PM timer as the timer library reads it, and how a wait on it tells a counter that does
// not run from one that does.
#ifndef FIRMWARE_KIT_ACPI_TIMER_LIB_PM_TIMER_H_
#define FIRMWARE_KIT_ACPI_TIMER_LIB_PM_TIMER_H_

#include <Uefi.h>
#include <Library/IoLib.h>

// The PM timer of this platform's ACPI block: 24 bits at 3.579545 MHz (ACPI 6.x, 4.8.3.3).
#define PM_TIMER_PORT      0x508
#define PM_TIMER_FREQUENCY 3579545
#define PM_TIMER_MASK      0xFFFFFF

// A running PM timer moves every 279 ns, and no port read completes that fast (a read of a
// chipset port takes the better part of a microsecond), so a working timer never reads the same
// count twice in a row, and a read a hundred times faster would still see it move on within
// three. 1024 reads in a row that find the count no further on than the furthest it reached
// therefore mean a timer that does not run: nothing decodes its port (ACPI decode left off, or a
// PCI BAR programmed over it, so that it reads all ones or a device register that goes back and
// forth) or it is held. Waiting on would never end; giving up after 1024 reads costs about a
// millisecond of reads, far less than any watchdog allows a boot.
#define PM_TIMER_STOPPED_READS 1024

// A count less than half the counter's range on from the furthest one is a step forward; more is
// a step back (the counter cannot run half a wrap, 2.3 s, between two reads of one wait).
#define PM_TIMER_HALF_RANGE 0x800000

// What no read gives (a count has 24 bits): the first read always counts as a step forward.
#define PM_TIMER_NO_COUNT 0xFFFFFFFFu

typedef struct {
  UINT32 Furthest;  // the count of the furthest read so far, or PM_TIMER_NO_COUNT before the first
  UINT32 Unchanged; // how many reads in a row since then found the count no further on
} PM_TIMER_WATCH;

static inline UINT32
PmTimerWatchedRead (IN OUT PM_TIMER_WATCH *Watch)
{
  UINT32 Count;
  UINT32 Step;

  Count = IoRead32 (PM_TIMER_PORT) & PM_TIMER_MASK;
  Step  = (Count - Watch->Furthest) & PM_TIMER_MASK;
  if ((Watch->Furthest == PM_TIMER_NO_COUNT) || ((Step != 0) && (Step < PM_TIMER_HALF_RANGE))) {
    Watch->Furthest  = Count;
    Watch->Unchanged = 0;
  } else {
    Watch->Unchanged++;
  }

  return Count;
}

static inline BOOLEAN
PmTimerStopped (IN CONST PM_TIMER_WATCH *Watch)
{
  return Watch->Unchanged >= PM_TIMER_STOPPED_READS;
}

#endif
