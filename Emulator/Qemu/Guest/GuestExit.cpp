// The way out through QEMU's exit device, and the guest's own failure.
#include "GuestSupport.h"

#include "Emulator/Qemu/GuestProtocol.h"

VOID
GuestExit (UINT8 Code)
{
  __asm__ __volatile__("cli");
  GuestOut8 (NAMEBUFFER_QEMU_EXIT_PORT, Code);
  // The exit device stops QEMU at once; should it be missing, stay here rather than run on.
  for (;;) {
    __asm__ __volatile__("hlt");
  }
}

VOID
GuestFail (CONST CHAR8 *Reason)
{
  GuestReportText ("failure ");
  GuestReportText (Reason);
  GuestReportEndLine ();
  GuestExit (NAMEBUFFER_QEMU_EXIT_GUEST_FAILURE);
}
