// BaseLib's processor operations on the host: the emulated processor answers them.
#include <Library/BaseLib.h>
#include <HostMachineLink.h>

extern "C" VOID EFIAPI
CpuBreakpoint (VOID)
{
  CONST HOST_MACHINE_LINK *Link;

  Link = HostMachineCurrent ();
  if (Link != NULL) {
    Link->Breakpoint (Link->Context);
  }
}

extern "C" UINT64 EFIAPI
AsmReadTsc (VOID)
{
  CONST HOST_MACHINE_LINK *Link;

  Link = HostMachineCurrent ();
  return (Link != NULL) ? Link->ReadTsc (Link->Context) : 0;
}
