// SmmMemoryAllocationLib: takes the SMRAM range array from SMM pool at start-up and gives it back.
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/DebugLib.h>

extern "C" {

// The constructor asks the SMM Access2 protocol for the array's size, allocates that much SMM pool
// and has the protocol fill it; the destructor frees it. It relies on gBS and gSmst, so the
// constructors that set them must run first. Its early exits still return EFI_SUCCESS and leave
// the count at 0.
EFI_SMRAM_DESCRIPTOR *mSmramRanges     = NULL;
UINTN                 mSmramRangeCount = 0;

EFI_STATUS
EFIAPI
SmmMemoryAllocationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS                Status;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess;
  UINTN                     Size;
  VOID                     *Buffer;

  (VOID) ImageHandle;
  (VOID) SystemTable;
  SmmAccess = NULL;
  Status    = gBS->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status) || (SmmAccess == NULL)) { // GCOVR_EXCL_BR_LINE: success with a NULL interface
    return EFI_SUCCESS;
  }

  Size   = 0;
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, NULL);
  ASSERT (Status == EFI_BUFFER_TOO_SMALL);
  if ((Status != EFI_BUFFER_TOO_SMALL) || (Size == 0) || (gSmst == NULL)) {
    return EFI_SUCCESS;
  }

  Buffer = NULL;
  Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, Size, &Buffer);
  if (EFI_ERROR (Status)) {
    Buffer = NULL;
  }

  mSmramRanges = (EFI_SMRAM_DESCRIPTOR *)Buffer;
  ASSERT (mSmramRanges != NULL);
  if (mSmramRanges == NULL) {
    return EFI_SUCCESS;
  }

  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, mSmramRanges);
  ASSERT_EFI_ERROR (Status);
  // Ranges that were never filled in describe nothing.
  mSmramRangeCount = EFI_ERROR (Status) ? 0 : Size / sizeof (EFI_SMRAM_DESCRIPTOR);

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SmmMemoryAllocationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;
  if ((mSmramRanges != NULL) && (gSmst != NULL)) { // GCOVR_EXCL_BR_LINE: the ranges come from gSmst
    gSmst->SmmFreePool (mSmramRanges);
  }

  return EFI_SUCCESS;
}
}
