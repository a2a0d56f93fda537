// SmmMemoryAllocationLib: the SMRAM ranges that its constructor takes and its destructor gives back.
#ifndef FIRMWARE_KIT_LIBRARY_MEMORY_ALLOCATION_LIB_H_
#define FIRMWARE_KIT_LIBRARY_MEMORY_ALLOCATION_LIB_H_

#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>

extern "C" {

extern EFI_SMRAM_DESCRIPTOR *mSmramRanges;
extern UINTN                 mSmramRangeCount;

EFI_STATUS
EFIAPI
SmmMemoryAllocationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS
EFIAPI
SmmMemoryAllocationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif
