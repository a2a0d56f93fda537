// UefiLib: lookups in the UEFI configuration table.
#ifndef FIRMWARE_KIT_LIBRARY_UEFI_LIB_H_
#define FIRMWARE_KIT_LIBRARY_UEFI_LIB_H_

#include <Uefi.h>

extern "C" {

// Stores NULL through Table, then the VendorTable of the first entry whose VendorGuid equals
// TableGuid; EFI_NOT_FOUND when no entry matches.
EFI_STATUS
EFIAPI
EfiGetSystemConfigurationTable (IN EFI_GUID *TableGuid, OUT VOID **Table);
}

#endif
