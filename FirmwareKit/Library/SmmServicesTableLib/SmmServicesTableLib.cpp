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
  EFI_SMM_SYSTEM_TABLE2  *Smst;

  (VOID) ImageHandle;
  SmmBase2 = NULL;
  Status   = SystemTable->BootServices->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  ASSERT_EFI_ERROR (Status);
  // A failed lookup leaves no protocol to call; gSmst stays NULL.
  if (EFI_ERROR (Status) || (SmmBase2 == NULL)) { // GCOVR_EXCL_BR_LINE: success with a NULL interface
    return EFI_SUCCESS;
  }

  // Into a local first: the report of a failed call finds the SMM debug sink through gSmst, and
  // what a failing call left in its output is no table. gSmst stays NULL then, which every user of
  // it tests for.
  Smst   = NULL;
  Status = SmmBase2->GetSmstLocation (SmmBase2, &Smst);
  if (!EFI_ERROR (Status)) {
    gSmst = Smst;
  }

  ASSERT_EFI_ERROR (Status);
  ASSERT (gSmst != NULL);

  return EFI_SUCCESS;
}
}
