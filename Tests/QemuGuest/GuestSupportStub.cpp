// The guest's way out as a host test needs it: a guest failure becomes an exception the test can
// see, instead of a write to QEMU's exit device; and no timer, so no watchdog to end a call.
#include <stdexcept>
#include <string>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "GuestInterrupts.h"
#include "GuestSupport.h"

VOID GuestFail(CONST CHAR8* Reason) { throw std::runtime_error(std::string("guest: ") + Reason); }

VOID GuestExit(UINT8 Code) {
  throw std::runtime_error("guest: exit " + std::to_string(static_cast<unsigned>(Code)));
}

VOID GuestWatchdogServiceReturned(VOID) {}

VOID GuestWatchdogPoint(UINT8 Point) { (VOID) Point; }
