// HobLib: the HOB list and searches over it (PI 1.x, volume 3, chapter 5).
#ifndef FIRMWARE_KIT_LIBRARY_HOB_LIB_H_
#define FIRMWARE_KIT_LIBRARY_HOB_LIB_H_

#include <PiSmm.h>

extern "C" {

// The first HOB of the list in use, or NULL when no list is known (reported as an assertion).
VOID *EFIAPI GetHobList (VOID);

// The first HOB at or after HobStart, HobStart itself included, whose HobType is Type; NULL at the
// end-of-list HOB, which is never returned, at a HOB whose HobLength is below the 8-byte header,
// and for a NULL HobStart (reported as an assertion).
VOID *EFIAPI GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart);

// The first GUID-extension HOB at or after HobStart whose Name is Guid, under GetNextHob's rules.
VOID *EFIAPI GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart);

// The first GUID-extension HOB of the whole list whose Name is Guid, or NULL.
VOID *EFIAPI GetFirstGuidHob (IN CONST EFI_GUID *Guid);
}

#endif
