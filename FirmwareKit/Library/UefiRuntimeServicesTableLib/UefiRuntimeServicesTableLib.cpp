// UefiRuntimeServicesTableLib: keeps the system table's runtime services.
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/DebugLib.h>

extern "C" {

// gRT is NULL until the constructor runs, and a NULL SystemTable keeps it so; past the ASSERT, the
// constructor still returns EFI_SUCCESS.
EFI_RUNTIME_SERVICES *gRT = NULL;

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  gRT = (SystemTable != NULL) ? SystemTable->RuntimeServices : NULL; // GCOVR_EXCL_BR_LINE: no entry without a table
  ASSERT (gRT != NULL);

  return EFI_SUCCESS;
}
}
