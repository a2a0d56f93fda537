// SmmServicesTableLib: finds the PI SMM system table through EFI_SMM_BASE2_PROTOCOL.
#include <Library/SmmServicesTableLib.h>
#include <Library/DebugLib.h>
#include <Protocol/SmmBase2.h>

extern "C" {

EFI_SMM_SYSTEM_TABLE2 *gSmst = NULL;

EFI_STATUS
EFIAPI
SmmServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS              Status;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2;

  (VOID) ImageHandle;
  SmmBase2 = NULL;
  Status   = SystemTable->BootServices->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  ASSERT_EFI_ERROR (Status);
  // A failed lookup leaves no protocol to call; gSmst stays NULL.
  if (EFI_ERROR (Status) || (SmmBase2 == NULL)) {
    return EFI_SUCCESS;
  }

  Status = SmmBase2->GetSmstLocation (SmmBase2, &gSmst);
  ASSERT_EFI_ERROR (Status);
  // What a failing call left behind is no table: every user of gSmst tests it for NULL instead.
  if (EFI_ERROR (Status)) {
    gSmst = NULL;
  }

  ASSERT (gSmst != NULL);

  return EFI_SUCCESS;
}
}
