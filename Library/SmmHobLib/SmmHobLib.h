// SmmHobLib's constructor and destructor, which the start-up sequence runs.
#ifndef SMM_HOB_LIB_H_
#define SMM_HOB_LIB_H_

#include <PiSmm.h>

extern "C" {

EFI_STATUS
EFIAPI
SmmHobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS
EFIAPI
SmmHobLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif
