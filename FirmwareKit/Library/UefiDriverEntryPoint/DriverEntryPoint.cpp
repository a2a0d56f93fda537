// UefiDriverEntryPoint: the image entry, which drives the module through the hooks its build supplies.
#include <Library/UefiDriverEntryPoint.h>

extern "C" EFI_STATUS EFIAPI
_ModuleEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;

  // A driver revision of 0 asks for no minimum UEFI revision, so the system table's revision is
  // not compared with anything.
  if (_gUefiDriverRevision != 0) { // GCOVR_EXCL_BR_LINE: the revision is a build-time 0
    // GCOVR_EXCL_START: the module asks for no minimum revision
    if (SystemTable->Hdr.Revision < _gUefiDriverRevision) {
      return EFI_INCOMPATIBLE_VERSION;
    }

    // GCOVR_EXCL_STOP
  }

  ProcessLibraryConstructorList (ImageHandle, SystemTable);

  // With no unload image count the module installs no unload handler.

  Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);

  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }

  return Status;
}
