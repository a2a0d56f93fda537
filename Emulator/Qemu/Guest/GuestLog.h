// What happened while the image ran, in order: each platform service call (logged when it is
// made, its status filled in when it returns) and each event. The report is written from it once
// the boot is over, so that a call made from inside another one comes after it, as the emulated
// platform's log has it.
#ifndef GUEST_LOG_H_
#define GUEST_LOG_H_

#include <Uefi.h>

#define GUEST_LOG_MAX_ENTRIES   4096
#define GUEST_LOG_MAX_SINK_TEXT 0x10000

typedef enum { GuestLogCall, GuestLogBreakpoint, GuestLogDeadLoop, GuestLogSink, GuestLogFault } GUEST_LOG_KIND;

typedef struct {
  UINT32       Kind; // a GUEST_LOG_KIND
  BOOLEAN      Injected;
  CONST CHAR8 *Service;    // GuestLogCall: the member name
  UINT64       Status;     // GuestLogCall: EFI_ABORTED until the call returns
  UINT64       TextOffset; // GuestLogSink: where the message's bytes lie in the text store
  UINT64       TextLength;
  UINT64       Vector; // GuestLogFault
  UINT64       Rip;
  UINT64       Address;
  UINT64       ErrorCode;
} GUEST_LOG_ENTRY;

// The index of the new entry. A full log fails the guest: a report that leaves calls out would
// compare as a different boot.
UINTN
GuestLogAdd (GUEST_LOG_KIND Kind);

GUEST_LOG_ENTRY *GuestLogEntry (UINTN Index);

// A sink message: its bytes up to the terminating zero.
VOID GuestLogSinkMessage (CONST CHAR8 *Message);

VOID GuestLogFaultEvent (UINT64 Vector, UINT64 Rip, UINT64 Address, UINT64 ErrorCode);

// The "call" and "event" lines, in order.
VOID GuestLogReport (VOID);

#endif
