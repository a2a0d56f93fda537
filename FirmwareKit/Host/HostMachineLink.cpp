// The link between the host build of the firmware code and the emulated machine.
#include <HostMachineLink.h>

static CONST HOST_MACHINE_LINK *mHostMachineLink = NULL;

extern "C" VOID
HostMachineAttach (IN CONST HOST_MACHINE_LINK *Link)
{
  mHostMachineLink = Link;
}

extern "C" CONST HOST_MACHINE_LINK *
HostMachineCurrent (VOID)
{
  return mHostMachineLink;
}
