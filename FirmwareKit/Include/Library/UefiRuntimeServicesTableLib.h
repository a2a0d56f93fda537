// UefiRuntimeServicesTableLib: the runtime services, set by its constructor.
#ifndef FIRMWARE_KIT_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
#define FIRMWARE_KIT_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

extern "C" {

extern EFI_RUNTIME_SERVICES *gRT;

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif
