// SmmDebugSinkLib: hands debug messages to the platform's SMM debug sink when it asks for their
// level. The protocol is located anew on every call, so a sink installed later is used from its
// next message on.
#include <Library/SmmDebugSinkLib.h>
#include <Library/SmmServicesTableLib.h>
#include "SmmDebugSink.h"

extern "C" {

EFI_GUID gSmmDebugSinkProtocolGuid = SMM_DEBUG_SINK_PROTOCOL_GUID;
}

/**
  The sink's interface, or NULL. Before the SMM services table constructor has set gSmst (the
  serial console's own status check runs that early) the sink counts as absent.
**/
static SMM_DEBUG_SINK_PROTOCOL *
LocateDebugSink (VOID)
{
  EFI_STATUS               Status;
  SMM_DEBUG_SINK_PROTOCOL *Sink;

  if (gSmst == NULL) {
    return NULL;
  }

  Sink   = NULL;
  Status = gSmst->SmmLocateProtocol (&gSmmDebugSinkProtocolGuid, NULL, (VOID **)&Sink);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  return Sink;
}

extern "C" {

UINT32
EFIAPI
DebugSinkGetErrorLevelMask (IN UINT8 Argument)
{
  SMM_DEBUG_SINK_PROTOCOL *Sink;

  Sink = LocateDebugSink ();
  if (Sink == NULL) {
    return 0;
  }

  return Sink->GetErrorLevelMask (Argument);
}

VOID EFIAPI
DebugSinkWrite (IN CHAR8 *Message, IN UINTN Length)
{
  SMM_DEBUG_SINK_PROTOCOL *Sink;

  Sink = LocateDebugSink ();
  if (Sink != NULL) {
    Sink->WriteMessage (Message, Length);
  }
}
}
