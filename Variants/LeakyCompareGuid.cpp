// A deliberately wrong GUID comparison for the SMM isolation check: before it compares, it reads
// the UEFI configuration table through gST, as SMM code must never do once DXE has ended. The
// variant whose HOB library compares through it shows that the platform catches such a read.
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

BOOLEAN
EFIAPI
LeakyCompareGuid(IN CONST GUID* Guid1, IN CONST GUID* Guid2) {
  volatile UINTN Entries;

  Entries = gST->NumberOfTableEntries;
  (VOID) Entries;
  return CompareGuid(Guid1, Guid2);
}
}
