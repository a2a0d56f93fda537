// Start-up glue of the module: build constants, the library constructor and destructor lists in
// their fixed order, and the driver entry list with its jump-buffer exit.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SerialPortLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <SmmHobLib.h>

#include "NameBuffer.h"

extern "C" {

CONST UINT32 _gUefiDriverRevision     = 0;
CONST UINT8  _gDriverUnloadImageCount = 0;
CONST CHAR8 *gEfiCallerBaseName       = "NameBuffer";
}

static EFI_STATUS               mDriverEntryPointStatus;
static BASE_LIBRARY_JUMP_BUFFER mJumpContext __attribute__ ((aligned (BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT)));

extern "C" {

VOID EFIAPI
ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;

  // The serial console comes first, so that every later report reaches initialised UARTs.
  Status = SerialConsoleConstructor ();
  ASSERT_RETURN_ERROR (Status);

  Status = UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = SmmServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = SmmMemoryAllocationLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = SmmHobLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = AcpiTimerLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

VOID EFIAPI
ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;

  Status = SmmHobLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = SmmMemoryAllocationLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  mDriverEntryPointStatus = EFI_LOAD_ERROR;

  if (SetJump (&mJumpContext) == 0) {
    ExitDriver (NameBufferEntryPoint (ImageHandle, SystemTable));
    ASSERT (FALSE); // GCOVR_EXCL_LINE: ExitDriver does not return
  }

  return mDriverEntryPointStatus;
}

VOID EFIAPI
ExitDriver (IN EFI_STATUS Status)
{
  // A success always replaces the recorded status; an error replaces only an error.
  if (!EFI_ERROR (Status) || EFI_ERROR (mDriverEntryPointStatus)) { // GCOVR_EXCL_BR_LINE: one entry point, so one exit
    mDriverEntryPointStatus = Status;
  }

  LongJump (&mJumpContext, (UINTN)-1);
  ASSERT (FALSE); // GCOVR_EXCL_LINE: LongJump does not return
}

// GCOVR_EXCL_START: no unload handler is installed, so nothing calls the unload list
EFI_STATUS
EFIAPI
ProcessModuleUnloadList (IN EFI_HANDLE ImageHandle)
{
  (VOID) ImageHandle;
  return EFI_SUCCESS;
}

// GCOVR_EXCL_STOP
}
