// UefiLib: lookups in the UEFI configuration table.
#include <Library/UefiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

// Searches linearly from entry 0 and returns the first match's own VendorTable pointer, not a
// copy. When nothing matches, *Table is NULL. gST must be set before the call.
extern "C" EFI_STATUS EFIAPI
EfiGetSystemConfigurationTable (IN EFI_GUID *TableGuid, OUT VOID **Table)
{
  UINTN Index;

  ASSERT (TableGuid != NULL);
  ASSERT (Table != NULL);

  *Table = NULL;
  for (Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid (TableGuid, &(gST->ConfigurationTable[Index].VendorGuid))) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}
