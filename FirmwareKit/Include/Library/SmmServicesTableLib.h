// SmmServicesTableLib: the PI SMM system table, found through EFI_SMM_BASE2_PROTOCOL by its constructor.
#ifndef FIRMWARE_KIT_LIBRARY_SMM_SERVICES_TABLE_LIB_H_
#define FIRMWARE_KIT_LIBRARY_SMM_SERVICES_TABLE_LIB_H_

#include <PiSmm.h>

extern "C" {

extern EFI_SMM_SYSTEM_TABLE2 *gSmst;

EFI_STATUS
EFIAPI
SmmServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif
