// The driver entry: allocates, initialises and publishes the RAS global data name buffer.
#include "NameBuffer.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

EFI_GUID gRasGlobalDataNameProtocolGuid   = RAS_GLOBAL_DATA_NAME_PROTOCOL_GUID;
EFI_GUID gMmRasGlobalDataNameProtocolGuid = MM_RAS_GLOBAL_DATA_NAME_PROTOCOL_GUID;
}

static VOID *mNameBuffer = NULL;

/**
  Takes 64 KiB of runtime-services data pool, zeroes it, writes the header and installs the
  buffer's address under the boot-time and then the SMM protocol, each on a new handle.
  Nothing is undone on failure: the status of the failing step is returned unchanged.
**/
extern "C" EFI_STATUS EFIAPI
NameBufferEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS          Status;
  EFI_HANDLE          Handle;
  NAME_BUFFER_HEADER *Header;

  (VOID) ImageHandle;
  (VOID) SystemTable;

  Handle = NULL;
  Status = gBS->AllocatePool (EfiRuntimeServicesData, NAME_BUFFER_SIZE, &mNameBuffer);
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    DEBUG ((DEBUG_ERROR, "Failed to allocate pool for EfiRuntimeServicesData!\n"));
    return Status;
  }

  ZeroMem (mNameBuffer, NAME_BUFFER_SIZE);

  Header              = (NAME_BUFFER_HEADER *)mNameBuffer;
  Header->FreeAddress = (UINT64)(UINTN)mNameBuffer + sizeof (NAME_BUFFER_HEADER);
  Header->EndAddress  = (UINT64)(UINTN)mNameBuffer + NAME_BUFFER_SIZE;

  Status = gBS->InstallMultipleProtocolInterfaces (&Handle, &gRasGlobalDataNameProtocolGuid, mNameBuffer, NULL);
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    DEBUG ((DEBUG_ERROR, "Failed to install protocol gRasGlobalDataNameProtocolGuid!\n"));
    return Status;
  }

  Handle = NULL;
  if (gSmst == NULL) {
    // The SMM services table lookup failed at start-up, so this step cannot be made. The status is
    // EFI_UNSUPPORTED, which EFI_SMM_BASE2_PROTOCOL.GetSmstLocation itself answers when no SMST is
    // available (PI 1.x, volume 4): the log then points at missing SMM services, not at a step
    // that a later retry could mend, as EFI_NOT_READY would suggest.
    Status = EFI_UNSUPPORTED;
  } else {
    Status = gSmst->SmmInstallProtocolInterface (&Handle, &gMmRasGlobalDataNameProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 mNameBuffer);
  }

  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    DEBUG ((DEBUG_ERROR, "Failed to install protocol gMmRasGlobalDataNameProtocolGuid!\n"));
    return Status;
  }

  return Status;
}
