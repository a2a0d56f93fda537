// GUIDs of the PI protocols and tables that the kit's libraries use.
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmEndOfDxe.h>
#include <Guid/HobList.h>
#include <Guid/TscFrequency.h>

extern "C" {

EFI_GUID gEfiSmmBase2ProtocolGuid    = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID gEfiSmmAccess2ProtocolGuid  = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID gEfiSmmEndOfDxeProtocolGuid = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
EFI_GUID gEfiHobListGuid             = EFI_HOB_LIST_GUID;
EFI_GUID gTscFrequencyHobGuid        = TSC_FREQUENCY_GUID;
}
