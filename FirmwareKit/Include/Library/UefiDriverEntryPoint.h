// UefiDriverEntryPoint: the image entry and the hooks that the module's build supplies to it.
#ifndef FIRMWARE_KIT_LIBRARY_UEFI_DRIVER_ENTRY_POINT_H_
#define FIRMWARE_KIT_LIBRARY_UEFI_DRIVER_ENTRY_POINT_H_

#include <Uefi.h>

extern "C" {

extern CONST UINT32 _gUefiDriverRevision;
extern CONST UINT8  _gDriverUnloadImageCount;
extern CONST CHAR8 *gEfiCallerBaseName;

EFI_STATUS
EFIAPI
_ModuleEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

VOID EFIAPI ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Records Status as the driver entry's result and resumes ProcessModuleEntryPointList; does not return.
VOID EFIAPI ExitDriver (IN EFI_STATUS Status);

VOID EFIAPI ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS
EFIAPI
ProcessModuleUnloadList (IN EFI_HANDLE ImageHandle);
}

#endif
