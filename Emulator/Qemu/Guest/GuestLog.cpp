// The run log and its report lines.
#include "GuestLog.h"

#include "GuestSupport.h"

// Collects the boot's calls and events in fixed arrays and prints them on request, one line per
// entry in the order they were added. GuestLogAdd hands out the next slot by index, the caller
// fills the fields its kind needs, and GuestLogReport chooses the line's format by that kind. Sink
// text lies in a separate store, found by offset and length. Entries are never removed.
static GUEST_LOG_ENTRY mLog[GUEST_LOG_MAX_ENTRIES];
static UINTN           mLogCount;
static UINT8           mSinkText[GUEST_LOG_MAX_SINK_TEXT];
static UINTN           mSinkTextUsed;

UINTN
GuestLogAdd (GUEST_LOG_KIND Kind)
{
  if (mLogCount == GUEST_LOG_MAX_ENTRIES) {
    GuestFail ("the run log is full");
  }

  GuestFill (&mLog[mLogCount], 0, sizeof (GUEST_LOG_ENTRY));
  mLog[mLogCount].Kind = Kind;
  return mLogCount++;
}

GUEST_LOG_ENTRY *
GuestLogEntry (UINTN Index)
{
  return &mLog[Index];
}

VOID
GuestLogSinkMessage (CONST CHAR8 *Message)
{
  // A null message counts as an empty one, so the event is still logged.
  UINTN Length = Message == NULL ? 0 : GuestStringLength (Message);
  UINTN Index;

  // mSinkTextUsed never exceeds the store, so the subtraction cannot wrap. With 0xFFF0 bytes used,
  // 16 more fit and 17 fail the guest.
  if (Length > GUEST_LOG_MAX_SINK_TEXT - mSinkTextUsed) {
    GuestFail ("the sink's messages overflow the guest's store");
  }

  Index                  = GuestLogAdd (GuestLogSink);
  mLog[Index].TextOffset = mSinkTextUsed;
  mLog[Index].TextLength = Length;
  GuestCopy (&mSinkText[mSinkTextUsed], Message, Length);
  mSinkTextUsed += Length;
}

VOID
GuestLogFaultEvent (UINT64 Vector, UINT64 Rip, UINT64 Address, UINT64 ErrorCode)
{
  UINTN Index = GuestLogAdd (GuestLogFault);

  mLog[Index].Vector    = Vector;
  mLog[Index].Rip       = Rip;
  mLog[Index].Address   = Address;
  mLog[Index].ErrorCode = ErrorCode;
}

VOID
GuestLogReport (VOID)
{
  UINTN            Index;
  GUEST_LOG_ENTRY *Entry;

  for (Index = 0; Index < mLogCount; Index++) {
    Entry = &mLog[Index];
    switch (Entry->Kind) {
    case GuestLogCall:
      GuestReportText ("call ");
      GuestReportText (Entry->Service);
      GuestReportText (" ");
      GuestReportHex (Entry->Status);
      GuestReportText (Entry->Injected ? " 1" : " 0");
      break;
    case GuestLogBreakpoint:
      GuestReportText ("event breakpoint");
      break;
    case GuestLogDeadLoop:
      GuestReportText ("event dead_loop");
      break;
    case GuestLogSink:
      GuestReportText ("event sink ");
      GuestReportBytes (&mSinkText[Entry->TextOffset], Entry->TextLength);
      break;
    // Only GuestLogFault is left for this branch; a new kind needs its own case or it would be
    // printed as a fault.
    default:
      GuestReportText ("event fault ");
      GuestReportDecimal (Entry->Vector);
      GuestReportText (" ");
      GuestReportHex (Entry->Rip);
      GuestReportText (" ");
      GuestReportHex (Entry->Address);
      GuestReportText (" ");
      GuestReportHex (Entry->ErrorCode);
      break;
    }

    GuestReportEndLine ();
  }
}
