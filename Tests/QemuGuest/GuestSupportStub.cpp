// The guest's support routines as a host test needs them: memory helpers from the C library, and
// a guest failure as an exception the test can see.
#include <cstring>
#include <stdexcept>
#include <string>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "GuestSupport.h"

VOID GuestCopy(VOID* Destination, CONST VOID* Source, UINTN Length) {
  std::memmove(Destination, Source, Length);
}

VOID GuestFill(VOID* Destination, UINT8 Value, UINTN Length) {
  std::memset(Destination, Value, Length);
}

VOID GuestFail(CONST CHAR8* Reason) { throw std::runtime_error(std::string("guest: ") + Reason); }
