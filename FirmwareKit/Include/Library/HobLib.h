// HobLib: the HOB list and searches over it.
#ifndef FIRMWARE_KIT_LIBRARY_HOB_LIB_H_
#define FIRMWARE_KIT_LIBRARY_HOB_LIB_H_

#include <PiSmm.h>

extern "C" {

VOID *EFIAPI GetHobList (VOID);

VOID *EFIAPI GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart);

VOID *EFIAPI GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart);

VOID *EFIAPI GetFirstGuidHob (IN CONST EFI_GUID *Guid);
}

#endif
