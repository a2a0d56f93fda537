// SmmHobLib's constructor, destructor and End-of-DXE notification, which the start-up sequence and the SMM core run.
#ifndef SMM_HOB_LIB_H_
#define SMM_HOB_LIB_H_

#include <PiSmm.h>

extern "C" {

// Caches the HOB list of the UEFI configuration table and registers SmmHobLibEndOfDxeCallback on
// the SMM End-of-DXE protocol; the registration's status, EFI_UNSUPPORTED when gSmst is NULL.
EFI_STATUS
EFIAPI
SmmHobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Cancels the End-of-DXE notification; always EFI_SUCCESS.
EFI_STATUS
EFIAPI
SmmHobLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Points the cache at the first HOB list entry of the SMM configuration table (empty when there
// is none); from then on the UEFI configuration table is never consulted again. Always EFI_SUCCESS.
EFI_STATUS
EFIAPI
SmmHobLibEndOfDxeCallback (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);
}

#endif
