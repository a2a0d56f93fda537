// The service tables laid out in the board's pools, their slots filled and their headers sealed.
#include "Emulator/Core/CoreTables.h"

#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreCrc32.h"
#include "Emulator/Core/CoreMemory.h"

#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>

static CONST char16_t mFirmwareVendor[]       = CORE_FIRMWARE_VENDOR;
static CONST EFI_GUID mSmmBase2ProtocolGuid   = EFI_SMM_BASE2_PROTOCOL_GUID;
static CONST EFI_GUID mSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;

static_assert (sizeof (mFirmwareVendor) == CORE_FIRMWARE_VENDOR_LENGTH * sizeof (CHAR16), "vendor string");
static_assert (sizeof (EFI_UNUSED_SERVICE) == 8, "a table slot");

static VOID *
CoreReserve (CONST CORE_PLATFORM_MEMORY *Memory, CORE_POOL_ID Pool, UINT64 Size)
{
  return Memory->Reserve (Memory->Context, Pool, Size);
}

static VOID
CoreSealTable (EFI_TABLE_HEADER *Header, UINT64 Signature, UINT32 Revision, UINT32 Size)
{
  Header->Signature  = Signature;
  Header->Revision   = Revision;
  Header->HeaderSize = Size;
  Header->Reserved   = 0;
  CoreUpdateTableCrc (Header);
}

// Every 8-byte slot in [First, End) of Table answers through Unused; the caller then fills the
// slots it serves and the fields that mean something else.
static VOID
CoreFillUnusedSlots (VOID *Table, UINTN First, UINTN End, EFI_UNUSED_SERVICE Unused)
{
  for (UINTN Offset = First; Offset + sizeof (Unused) <= End; Offset += sizeof (Unused)) {
    CoreCopyMem ((UINT8 *)Table + Offset, &Unused, sizeof (Unused));
  }
}

static CHAR16 *
CoreVendorString (CONST CORE_PLATFORM_MEMORY *Memory, CORE_POOL_ID Pool)
{
  CHAR16 *Text = (CHAR16 *)CoreReserve (Memory, Pool, sizeof (mFirmwareVendor));

  if (Text != NULL) {
    CoreCopyMem (Text, mFirmwareVendor, sizeof (mFirmwareVendor));
  }

  return Text;
}

static EFI_STATUS
CoreBuildBootTables (CONST CORE_PLATFORM_MEMORY   *Memory,
                     CONST CORE_SERVICE_FUNCTIONS *Functions,
                     UINT32                        Revision,
                     CORE_TABLES                  *Tables)
{
  EFI_RUNTIME_SERVICES     *Runtime;
  EFI_BOOT_SERVICES        *Services;
  EFI_SYSTEM_TABLE         *System;
  EFI_SMM_BASE2_PROTOCOL   *Base2;
  EFI_SMM_ACCESS2_PROTOCOL *Access2;

  Runtime = (EFI_RUNTIME_SERVICES *)CoreReserve (Memory, CorePoolBoot, sizeof (EFI_RUNTIME_SERVICES));
  if (Runtime == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  CoreFillUnusedSlots (Runtime, sizeof (EFI_TABLE_HEADER), sizeof (EFI_RUNTIME_SERVICES), Functions->Unused);
  CoreSealTable (&Runtime->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, Revision, sizeof (EFI_RUNTIME_SERVICES));
  Tables->RuntimeServices = Runtime;

  Services = (EFI_BOOT_SERVICES *)CoreReserve (Memory, CorePoolBoot, sizeof (EFI_BOOT_SERVICES));
  if (Services == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  CoreFillUnusedSlots (Services, sizeof (EFI_TABLE_HEADER), sizeof (EFI_BOOT_SERVICES), Functions->Unused);
  Services->Reserved                          = NULL;
  Services->AllocatePool                      = Functions->AllocatePool;
  Services->FreePool                          = Functions->FreePool;
  Services->LocateProtocol                    = Functions->LocateProtocol;
  Services->InstallMultipleProtocolInterfaces = Functions->InstallMultipleProtocolInterfaces;
  CoreSealTable (&Services->Hdr, EFI_BOOT_SERVICES_SIGNATURE, Revision, sizeof (EFI_BOOT_SERVICES));
  Tables->BootServices = Services;

  System = (EFI_SYSTEM_TABLE *)CoreReserve (Memory, CorePoolBoot, sizeof (EFI_SYSTEM_TABLE));
  if (System == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  System->FirmwareVendor = CoreVendorString (Memory, CorePoolBoot);
  if (System->FirmwareVendor == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  System->FirmwareRevision = BOARD_FIRMWARE_REVISION;
  System->RuntimeServices  = Runtime;
  System->BootServices     = Services;
  CoreSealTable (&System->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, Revision, sizeof (EFI_SYSTEM_TABLE));
  Tables->SystemTable = System;

  Base2 = (EFI_SMM_BASE2_PROTOCOL *)CoreReserve (Memory, CorePoolBoot, sizeof (EFI_SMM_BASE2_PROTOCOL));
  if (Base2 == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Base2->InSmm           = Functions->InSmm;
  Base2->GetSmstLocation = Functions->GetSmstLocation;
  Tables->SmmBase2       = Base2;

  Access2 = (EFI_SMM_ACCESS2_PROTOCOL *)CoreReserve (Memory, CorePoolBoot, sizeof (EFI_SMM_ACCESS2_PROTOCOL));
  if (Access2 == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Access2->Open            = Functions->Open;
  Access2->Close           = Functions->Close;
  Access2->Lock            = Functions->Lock;
  Access2->GetCapabilities = Functions->GetCapabilities;
  Access2->LockState       = FALSE;
  Access2->OpenState       = FALSE;
  Tables->SmmAccess2       = Access2;
  return EFI_SUCCESS;
}

static EFI_STATUS
CoreBuildSmst (CONST CORE_PLATFORM_MEMORY *Memory, CONST CORE_SERVICE_FUNCTIONS *Functions, CORE_TABLES *Tables)
{
  EFI_SMM_SYSTEM_TABLE2 *Smst;

  Smst = (EFI_SMM_SYSTEM_TABLE2 *)CoreReserve (Memory, CorePoolSmram, sizeof (EFI_SMM_SYSTEM_TABLE2));
  if (Smst == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  CoreFillUnusedSlots (Smst, sizeof (EFI_TABLE_HEADER), sizeof (EFI_SMM_SYSTEM_TABLE2), Functions->Unused);
  Smst->SmmFirmwareVendor = CoreVendorString (Memory, CorePoolSmram);
  if (Smst->SmmFirmwareVendor == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The revision's slot is 8 bytes wide; clear the padding the fill wrote.
  CoreSetMem (&Smst->SmmFirmwareRevision, sizeof (UINT64), 0);
  Smst->SmmFirmwareRevision   = BOARD_FIRMWARE_REVISION;
  Smst->SmmAllocatePool       = Functions->SmmAllocatePool;
  Smst->SmmFreePool           = Functions->SmmFreePool;
  Smst->CurrentlyExecutingCpu = 0;
  Smst->NumberOfCpus          = 1;
  Smst->CpuSaveStateSize      = (UINTN *)CoreReserve (Memory, CorePoolSmram, sizeof (UINTN));
  if (Smst->CpuSaveStateSize == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Smst->CpuSaveStateSize[0] = CORE_CPU_SAVE_STATE_SIZE;
  Smst->CpuSaveState        = (VOID **)CoreReserve (Memory, CorePoolSmram, sizeof (VOID *));
  if (Smst->CpuSaveState == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Smst->CpuSaveState[0] = CoreReserve (Memory, CorePoolSmram, CORE_CPU_SAVE_STATE_SIZE);
  if (Smst->CpuSaveState[0] == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Smst->NumberOfTableEntries        = 0;
  Smst->SmmConfigurationTable       = NULL;
  Smst->SmmInstallProtocolInterface = Functions->SmmInstallProtocolInterface;
  Smst->SmmRegisterProtocolNotify   = Functions->SmmRegisterProtocolNotify;
  Smst->SmmLocateProtocol           = Functions->SmmLocateProtocol;
  CoreSealTable (&Smst->Hdr, SMM_SMST_SIGNATURE, EFI_SMM_SYSTEM_TABLE_REVISION, sizeof (EFI_SMM_SYSTEM_TABLE2));
  Tables->Smst = Smst;
  return EFI_SUCCESS;
}

EFI_STATUS
CoreBuildTables (CONST CORE_PLATFORM_MEMORY   *Memory,
                 CONST CORE_SERVICE_FUNCTIONS *Functions,
                 UINT32                        SystemTableRevision,
                 CORE_TABLES                  *Tables)
{
  EFI_STATUS Status;

  if ((Memory == NULL) || (Functions == NULL) || (Tables == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  CoreSetMem (Tables, sizeof (*Tables), 0);
  Status = CoreBuildBootTables (Memory, Functions, SystemTableRevision, Tables);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return CoreBuildSmst (Memory, Functions, Tables);
}

EFI_STATUS
CoreAppendConfigurationEntry (CONST CORE_PLATFORM_MEMORY *Memory,
                              CORE_POOL_ID                Pool,
                              EFI_CONFIGURATION_TABLE   **Entries,
                              UINTN                      *Count,
                              EFI_TABLE_HEADER           *Header,
                              CONST EFI_GUID             *Guid,
                              VOID                       *Table)
{
  EFI_CONFIGURATION_TABLE *Grown;

  if ((Memory == NULL) || (Entries == NULL) || (Count == NULL) || (Header == NULL) || (Guid == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Grown = (EFI_CONFIGURATION_TABLE *)CoreReserve (Memory, Pool, (*Count + 1) * sizeof (EFI_CONFIGURATION_TABLE));
  if (Grown == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  CoreCopyMem (Grown, *Entries, *Count * sizeof (EFI_CONFIGURATION_TABLE));
  Grown[*Count].VendorGuid  = *Guid;
  Grown[*Count].VendorTable = Table;
  if (*Entries != NULL) {
    Memory->Release (Memory->Context, Pool, *Entries);
  }

  *Entries = Grown;
  (*Count)++;
  CoreUpdateTableCrc (Header);
  return EFI_SUCCESS;
}

EFI_STATUS
CoreAddConfigurationTable (CONST CORE_PLATFORM_MEMORY *Memory,
                           EFI_SYSTEM_TABLE           *SystemTable,
                           CONST EFI_GUID             *Guid,
                           VOID                       *Table)
{
  if (SystemTable == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return CoreAppendConfigurationEntry (Memory, CorePoolBoot, &SystemTable->ConfigurationTable,
                                       &SystemTable->NumberOfTableEntries, &SystemTable->Hdr, Guid, Table);
}

EFI_STATUS
CoreAddSmmConfigurationTable (CONST CORE_PLATFORM_MEMORY *Memory,
                              EFI_SMM_SYSTEM_TABLE2      *Smst,
                              CONST EFI_GUID             *Guid,
                              VOID                       *Table)
{
  if (Smst == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return CoreAppendConfigurationEntry (Memory, CorePoolSmram, &Smst->SmmConfigurationTable, &Smst->NumberOfTableEntries,
                                       &Smst->Hdr, Guid, Table);
}

EFI_STATUS
CoreInstallPlatformProtocols (CONST CORE_PLATFORM_MEMORY *Memory,
                              CORE_HANDLE_DATABASE       *BootHandles,
                              CONST CORE_TABLES          *Tables,
                              EFI_HANDLE                 *ImageHandle)
{
  CORE_PROTOCOL_PAIR Pairs[2];
  EFI_STATUS         Status;

  if ((Memory == NULL) || (BootHandles == NULL) || (Tables == NULL) || (ImageHandle == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Pairs[0].Guid      = mSmmBase2ProtocolGuid;
  Pairs[0].Interface = Tables->SmmBase2;
  Pairs[1].Guid      = mSmmAccess2ProtocolGuid;
  Pairs[1].Interface = Tables->SmmAccess2;
  for (UINTN Index = 0; Index < 2; Index++) {
    EFI_HANDLE Handle = NULL;

    Status = CoreHandleInstall (BootHandles, &Handle, &Pairs[Index], 1);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  *ImageHandle = (EFI_HANDLE)CoreReserve (Memory, CorePoolBoot, CORE_HANDLE_SIZE);
  return *ImageHandle == NULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
