// Placeholder HOB library: no cache, no notification, searches find nothing, until SmmHobLib replaces it.
#include <Library/HobLib.h>
#include "SmmHobLib.h"

extern "C" {

VOID *EFIAPI
GetHobList (VOID)
{
  return NULL;
}
VOID *EFIAPI
GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart)
{
  (VOID) Type;
  (VOID) HobStart;
  return NULL;
}
VOID *EFIAPI
GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart)
{
  (VOID) Guid;
  (VOID) HobStart;
  return NULL;
}
VOID *EFIAPI
GetFirstGuidHob (IN CONST EFI_GUID *Guid)
{
  (VOID) Guid;
  return NULL;
}
EFI_STATUS EFIAPI
SmmHobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI
SmmHobLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (VOID) ImageHandle;
  (VOID) SystemTable;
  return EFI_SUCCESS;
}
}
