// UefiBootServicesTableLib: the image handle, the system table and the boot services, set by its constructor.
#ifndef FIRMWARE_KIT_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_
#define FIRMWARE_KIT_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern "C" {

extern EFI_HANDLE         gImageHandle;
extern EFI_SYSTEM_TABLE  *gST;
extern EFI_BOOT_SERVICES *gBS;

EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif
