// SmmHobLib: the HOB list for code that runs in SMM, cached from the UEFI configuration table at
// load and switched to the SMM configuration table's entry at the end of DXE.
#include <Library/HobLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Guid/HobList.h>
#include <Protocol/SmmEndOfDxe.h>
#include "SmmHobLib.h"

static VOID   *mSmmHobLibHobList      = NULL;
static VOID   *mSmmHobLibRegistration = NULL;
static BOOLEAN mSmmHobLibEndOfDxe     = FALSE;

extern "C" {

VOID *EFIAPI
GetHobList (VOID)
{
  EFI_STATUS Status;

  if (mSmmHobLibHobList != NULL) {
    return mSmmHobLibHobList;
  }

  // After End of DXE the UEFI configuration table lies in memory that the OS will own: SMM must
  // not follow a pointer found there, so an empty cache stays empty.
  if (!mSmmHobLibEndOfDxe) {
    Status = EfiGetSystemConfigurationTable (&gEfiHobListGuid, &mSmmHobLibHobList);
    ASSERT_EFI_ERROR (Status);
  }

  ASSERT (mSmmHobLibHobList != NULL);
  return mSmmHobLibHobList;
}

VOID *EFIAPI
GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart)
{
  CONST EFI_HOB_GENERIC_HEADER *Hob;

  ASSERT (HobStart != NULL);
  if (HobStart == NULL) {
    return NULL;
  }

  Hob = (CONST EFI_HOB_GENERIC_HEADER *)HobStart;
  while (Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    // A HOB shorter than its own header cannot be stepped over, and one whose length is not a
    // multiple of 8 breaks the 8-byte alignment every HOB has (PI, volume 3, 5.2): the list is
    // damaged from here on, and ending the walk keeps SMM from looping on it or reading beyond it
    // or misaligned.
    if ((Hob->HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) || ((Hob->HobLength & 0x7) != 0)) {
      return NULL;
    }

    if (Hob->HobType == Type) {
      return (VOID *)Hob;
    }

    Hob = (CONST EFI_HOB_GENERIC_HEADER *)((CONST UINT8 *)Hob + Hob->HobLength);
  }

  return NULL;
}

VOID *EFIAPI
GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart)
{
  CONST EFI_HOB_GUID_TYPE *GuidHob;

  GuidHob = (CONST EFI_HOB_GUID_TYPE *)GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, HobStart);
  while (GuidHob != NULL) {
    // A GUID HOB too short for its own name (PI, volume 3: a header and a GUID, 24 bytes) is
    // damaged as one shorter than its header is: its Name would be read from whatever follows it,
    // past the end of the list when it is the last, so the walk ends here as GetNextHob's does.
    if (GuidHob->Header.HobLength < sizeof (EFI_HOB_GUID_TYPE)) {
      return NULL;
    }

    if (CompareGuid (Guid, &GuidHob->Name)) {
      return (VOID *)GuidHob;
    }

    GuidHob = (CONST EFI_HOB_GUID_TYPE *)GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION,
                                                     (CONST UINT8 *)GuidHob + GuidHob->Header.HobLength);
  }

  return NULL;
}

VOID *EFIAPI
GetFirstGuidHob (IN CONST EFI_GUID *Guid)
{
  return GetNextGuidHob (Guid, GetHobList ());
}

EFI_STATUS
EFIAPI
SmmHobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;

  (VOID) ImageHandle;
  (VOID) SystemTable;

  // Filled now, while boot services run and the UEFI configuration table may still be read.
  GetHobList ();

  if (gSmst == NULL) {
    // A failed SMM services table lookup leaves no service to register with. EFI_UNSUPPORTED is
    // what EFI_SMM_BASE2_PROTOCOL.GetSmstLocation answers when no SMST is available (PI 1.x,
    // volume 4), so the report names the same cause as that lookup's.
    Status = EFI_UNSUPPORTED;
  } else {
    Status = gSmst->SmmRegisterProtocolNotify (&gEfiSmmEndOfDxeProtocolGuid, SmmHobLibEndOfDxeCallback,
                                               &mSmmHobLibRegistration);
  }

  ASSERT_EFI_ERROR (Status);
  return Status;
}

EFI_STATUS
EFIAPI
SmmHobLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;

  (VOID) ImageHandle;
  (VOID) SystemTable;

  // Without gSmst the constructor registered nothing (and reported why), so nothing is cancelled.
  if (gSmst == NULL) {
    return EFI_SUCCESS;
  }

  // A NULL function cancels the registration that the registration word names (PI 1.x, volume 4).
  Status = gSmst->SmmRegisterProtocolNotify (&gEfiSmmEndOfDxeProtocolGuid, NULL, &mSmmHobLibRegistration);
  ASSERT_EFI_ERROR (Status);

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SmmHobLibEndOfDxeCallback (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle)
{
  EFI_CONFIGURATION_TABLE *Table;
  UINTN                    Index;

  (VOID) Protocol;
  (VOID) Interface;
  (VOID) Handle;

  mSmmHobLibEndOfDxe = TRUE;
  mSmmHobLibHobList  = NULL;
  if ((gSmst != NULL) && (gSmst->SmmConfigurationTable != NULL)) {
    Table = gSmst->SmmConfigurationTable;
    for (Index = 0; Index < gSmst->NumberOfTableEntries; Index++) {
      if (CompareGuid (&gEfiHobListGuid, &Table[Index].VendorGuid)) {
        mSmmHobLibHobList = Table[Index].VendorTable;
        break;
      }
    }
  }

  ASSERT (mSmmHobLibHobList != NULL);
  return EFI_SUCCESS;
}
}
