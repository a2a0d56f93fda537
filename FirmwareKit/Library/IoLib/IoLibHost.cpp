// The host's lowest IoLib layer: every access goes to the emulated machine, which records it.
#include "IoLibInternal.h"
#include <HostMachineLink.h>

extern "C" {

// The link is looked up again on each access, so a change of current machine takes effect at the
// next one. With no machine linked, reads give all ones and writes are dropped, so callers need no
// check of their own.
UINT64
EFIAPI
InternalIoLibPortRead (IN UINTN Port, IN UINT8 Width)
{
  CONST HOST_MACHINE_LINK *Link;

  Link = HostMachineCurrent ();
  if (Link == NULL) {
    // The shift keeps Width one bits: width 8 shifts by 56 and gives 0xFF, width 64 shifts by 0.
    return MAX_UINTN >> (64 - Width);
  }

  return Link->IoRead (Link->Context, Port, Width);
}

VOID EFIAPI
InternalIoLibPortWrite (IN UINTN Port, IN UINT8 Width, IN UINT64 Value)
{
  CONST HOST_MACHINE_LINK *Link;

  Link = HostMachineCurrent ();
  if (Link != NULL) {
    Link->IoWrite (Link->Context, Port, Width, Value);
  }
}

UINT64
EFIAPI
InternalIoLibMemoryRead (IN UINTN Address, IN UINT8 Width)
{
  CONST HOST_MACHINE_LINK *Link;

  Link = HostMachineCurrent ();
  if (Link == NULL) {
    return MAX_UINTN >> (64 - Width);
  }

  return Link->MmioRead (Link->Context, Address, Width);
}

VOID EFIAPI
InternalIoLibMemoryWrite (IN UINTN Address, IN UINT8 Width, IN UINT64 Value)
{
  CONST HOST_MACHINE_LINK *Link;

  Link = HostMachineCurrent ();
  if (Link != NULL) {
    Link->MmioWrite (Link->Context, Address, Width, Value);
  }
}
}
