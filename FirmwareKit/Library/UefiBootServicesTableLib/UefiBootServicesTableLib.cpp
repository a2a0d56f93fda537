// UefiBootServicesTableLib: keeps the image handle, the system table and its boot services.
#include <Library/UefiBootServicesTableLib.h>
#include <Library/DebugLib.h>

extern "C" {

EFI_HANDLE         gImageHandle = NULL;
EFI_SYSTEM_TABLE  *gST          = NULL;
EFI_BOOT_SERVICES *gBS          = NULL;

EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != NULL);

  gST = SystemTable;
  ASSERT (gST != NULL);

  gBS = (SystemTable != NULL) ? SystemTable->BootServices : NULL; // GCOVR_EXCL_BR_LINE: no entry without a table
  ASSERT (gBS != NULL);

  return EFI_SUCCESS;
}
}
