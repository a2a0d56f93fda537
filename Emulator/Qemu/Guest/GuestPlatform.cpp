// The platform's tables and structures, built in the emulated platform's order so that each lands
// at the address it has there: boot tables, the SMST, the platform's protocols, the image handle,
// the HOB lists under the configuration tables, and the SMM debug sink.
#include "GuestPlatform.h"

#include "Emulator/Core/CoreCrc32.h"

#include <Guid/HobList.h>
#include <Guid/TscFrequency.h>
#include <Pi/PiHob.h>

#include "GuestLog.h"
#include "GuestServices.h"
#include "GuestSupport.h"

GUEST_PLATFORM gGuestPlatform;

static CONST EFI_GUID mSmmBase2ProtocolGuid   = EFI_SMM_BASE2_PROTOCOL_GUID;
static CONST EFI_GUID mSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
static CONST EFI_GUID mHobListGuid            = EFI_HOB_LIST_GUID;
static CONST EFI_GUID mTscFrequencyGuid       = TSC_FREQUENCY_GUID;
static CONST EFI_GUID mSmmDebugSinkGuid       = SMM_DEBUG_SINK_PROTOCOL_GUID;

static CONST char16_t mFirmwareVendor[] = u"Emulated Platform";
#define GUEST_FIRMWARE_REVISION 0x00010000
#define GUEST_CPU_SAVE_STATE    0x400
#define GUEST_HANDLE_SIZE       8
#define GUEST_DEFAULT_REVISION  ((2 << 16) | 70)

// EFI_HOB_HANDOFF_INFO_TABLE (PI 1.x, volume 3, section 5.3), the first HOB of every list.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32                 Version;
  UINT32                 BootMode;
  EFI_PHYSICAL_ADDRESS   EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS   EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS   EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS   EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS   EfiEndOfHobList;
} GUEST_HOB_HANDOFF_INFO_TABLE;

static_assert (sizeof (GUEST_HOB_HANDOFF_INFO_TABLE) == 56, "EFI_HOB_HANDOFF_INFO_TABLE");
static_assert (OFFSET_OF (GUEST_HOB_HANDOFF_INFO_TABLE, Version) == 0x08, "Version");
static_assert (OFFSET_OF (GUEST_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 0x10, "EfiMemoryTop");
static_assert (OFFSET_OF (GUEST_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 0x30, "EfiEndOfHobList");

#define GUEST_HOB_HANDOFF_VERSION   0x0009
#define GUEST_BOOT_WITH_FULL_CONFIG 0x00

// A GUID-extension HOB that carries one UINT64.
typedef struct {
  EFI_HOB_GUID_TYPE Guid;
  UINT64            Value;
} GUEST_HOB_UINT64;

static_assert (sizeof (GUEST_HOB_UINT64) == 32, "a frequency HOB");
static_assert (OFFSET_OF (GUEST_HOB_UINT64, Value) == 0x18, "GUID HOB data");

static VOID
GuestSealTable (EFI_TABLE_HEADER *Header, UINT64 Signature, UINT32 Revision, UINT32 Size)
{
  Header->Signature  = Signature;
  Header->Revision   = Revision;
  Header->HeaderSize = Size;
  Header->Reserved   = 0;
  CoreUpdateTableCrc (Header);
}

// Every 8-byte slot in [First, End) of Table answers EFI_UNSUPPORTED; the caller then fills the
// slots it serves.
static VOID
GuestFillUnusedSlots (VOID *Table, UINTN First, UINTN End)
{
  EFI_UNUSED_SERVICE Unused = &GuestUnusedService;
  UINTN              Offset;

  for (Offset = First; Offset + sizeof (Unused) <= End; Offset += sizeof (Unused)) {
    GuestCopy ((UINT8 *)Table + Offset, &Unused, sizeof (Unused));
  }
}

static CHAR16 *
GuestVendorString (GUEST_POOL *Pool)
{
  CHAR16 *Text = (CHAR16 *)GuestPoolReserve (Pool, sizeof (mFirmwareVendor));

  GuestCopy (Text, mFirmwareVendor, sizeof (mFirmwareVendor));
  return Text;
}

static VOID
GuestBuildBootTables (UINT32 Revision)
{
  GUEST_PLATFORM           *Platform = &gGuestPlatform;
  EFI_RUNTIME_SERVICES     *Runtime;
  EFI_BOOT_SERVICES        *Services;
  EFI_SYSTEM_TABLE         *System;
  EFI_SMM_BASE2_PROTOCOL   *Base2;
  EFI_SMM_ACCESS2_PROTOCOL *Access2;

  Runtime = (EFI_RUNTIME_SERVICES *)GuestPoolReserve (&Platform->BootPool, sizeof (EFI_RUNTIME_SERVICES));
  GuestFillUnusedSlots (Runtime, sizeof (EFI_TABLE_HEADER), sizeof (EFI_RUNTIME_SERVICES));
  GuestSealTable (&Runtime->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, Revision, sizeof (EFI_RUNTIME_SERVICES));

  Services = (EFI_BOOT_SERVICES *)GuestPoolReserve (&Platform->BootPool, sizeof (EFI_BOOT_SERVICES));
  GuestFillUnusedSlots (Services, sizeof (EFI_TABLE_HEADER), sizeof (EFI_BOOT_SERVICES));
  Services->Reserved                          = NULL;
  Services->AllocatePool                      = &GuestAllocatePool;
  Services->FreePool                          = &GuestFreePool;
  Services->LocateProtocol                    = &GuestLocateProtocol;
  Services->InstallMultipleProtocolInterfaces = &GuestInstallMultipleProtocolInterfaces;
  GuestSealTable (&Services->Hdr, EFI_BOOT_SERVICES_SIGNATURE, Revision, sizeof (EFI_BOOT_SERVICES));

  System                   = (EFI_SYSTEM_TABLE *)GuestPoolReserve (&Platform->BootPool, sizeof (EFI_SYSTEM_TABLE));
  System->FirmwareVendor   = GuestVendorString (&Platform->BootPool);
  System->FirmwareRevision = GUEST_FIRMWARE_REVISION;
  System->RuntimeServices  = Runtime;
  System->BootServices     = Services;
  GuestSealTable (&System->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, Revision, sizeof (EFI_SYSTEM_TABLE));

  Base2        = (EFI_SMM_BASE2_PROTOCOL *)GuestPoolReserve (&Platform->BootPool, sizeof (EFI_SMM_BASE2_PROTOCOL));
  Base2->InSmm = &GuestInSmm;
  Base2->GetSmstLocation = &GuestGetSmstLocation;

  Access2       = (EFI_SMM_ACCESS2_PROTOCOL *)GuestPoolReserve (&Platform->BootPool, sizeof (EFI_SMM_ACCESS2_PROTOCOL));
  Access2->Open = &GuestOpenSmram;
  Access2->Close           = &GuestCloseSmram;
  Access2->Lock            = &GuestLockSmram;
  Access2->GetCapabilities = &GuestGetCapabilities;
  Access2->LockState       = FALSE;
  Access2->OpenState       = FALSE;

  Platform->RuntimeServices = Runtime;
  Platform->BootServices    = Services;
  Platform->SystemTable     = System;
  Platform->SmmBase2        = Base2;
  Platform->SmmAccess2      = Access2;
}

static VOID
GuestBuildSmst (VOID)
{
  GUEST_POOL            *Smram = &gGuestPlatform.Smram;
  EFI_SMM_SYSTEM_TABLE2 *Smst;

  Smst = (EFI_SMM_SYSTEM_TABLE2 *)GuestPoolReserve (Smram, sizeof (EFI_SMM_SYSTEM_TABLE2));
  GuestFillUnusedSlots (Smst, sizeof (EFI_TABLE_HEADER), sizeof (EFI_SMM_SYSTEM_TABLE2));
  Smst->SmmFirmwareVendor = GuestVendorString (Smram);
  // The revision's slot is 8 bytes wide; clear the padding the fill wrote.
  GuestFill (&Smst->SmmFirmwareRevision, 0, sizeof (UINT64));
  Smst->SmmFirmwareRevision         = GUEST_FIRMWARE_REVISION;
  Smst->SmmAllocatePool             = &GuestSmmAllocatePool;
  Smst->SmmFreePool                 = &GuestSmmFreePool;
  Smst->CurrentlyExecutingCpu       = 0;
  Smst->NumberOfCpus                = 1;
  Smst->CpuSaveStateSize            = (UINTN *)GuestPoolReserve (Smram, sizeof (UINTN));
  Smst->CpuSaveStateSize[0]         = GUEST_CPU_SAVE_STATE;
  Smst->CpuSaveState                = (VOID **)GuestPoolReserve (Smram, sizeof (VOID *));
  Smst->CpuSaveState[0]             = GuestPoolReserve (Smram, GUEST_CPU_SAVE_STATE);
  Smst->NumberOfTableEntries        = 0;
  Smst->SmmConfigurationTable       = NULL;
  Smst->SmmInstallProtocolInterface = &GuestSmmInstallProtocolInterface;
  Smst->SmmRegisterProtocolNotify   = &GuestSmmRegisterProtocolNotify;
  Smst->SmmLocateProtocol           = &GuestSmmLocateProtocol;
  GuestSealTable (&Smst->Hdr, SMM_SMST_SIGNATURE, EFI_SMM_SYSTEM_TABLE_REVISION, sizeof (EFI_SMM_SYSTEM_TABLE2));
  gGuestPlatform.Smst = Smst;
}

// Appends an entry to a configuration table: a new array one entry longer, the old one given back,
// and the owning table's CRC brought up to date.
static VOID
GuestAppendEntry (GUEST_POOL               *Pool,
                  EFI_CONFIGURATION_TABLE **Entries,
                  UINTN                    *Count,
                  EFI_TABLE_HEADER         *Header,
                  CONST EFI_GUID           *Guid,
                  VOID                     *Table)
{
  EFI_CONFIGURATION_TABLE *Grown;

  Grown = (EFI_CONFIGURATION_TABLE *)GuestPoolReserve (Pool, (*Count + 1) * sizeof (EFI_CONFIGURATION_TABLE));
  if (*Count != 0) {
    GuestCopy (Grown, *Entries, *Count * sizeof (EFI_CONFIGURATION_TABLE));
  }

  Grown[*Count].VendorGuid  = *Guid;
  Grown[*Count].VendorTable = Table;
  if (*Entries != NULL) {
    GuestPoolRelease (Pool, *Entries);
  }

  *Entries = Grown;
  (*Count)++;
  CoreUpdateTableCrc (Header);
}

// The PEI phase's list as the emulated platform leaves it: the hand-off HOB over the boot arena,
// the frequency HOB when asked for, and the end of the list. Its HOBs hold absolute addresses, so
// it is built in place.
static VOID *
GuestPlaceHobList (GUEST_POOL *Pool, BOOLEAN WithFrequency, UINT64 Frequency)
{
  UINTN                         Size;
  UINT8                        *List;
  GUEST_HOB_HANDOFF_INFO_TABLE *Handoff;
  GUEST_HOB_UINT64             *FrequencyHob;
  EFI_HOB_GENERIC_HEADER       *End;
  UINT64                        AfterList;

  Size = sizeof (GUEST_HOB_HANDOFF_INFO_TABLE) + (WithFrequency ? sizeof (GUEST_HOB_UINT64) : 0) +
         sizeof (EFI_HOB_GENERIC_HEADER);
  List    = (UINT8 *)GuestPoolReserve (Pool, Size);
  Handoff = (GUEST_HOB_HANDOFF_INFO_TABLE *)List;
  End     = (EFI_HOB_GENERIC_HEADER *)(List + Size - sizeof (EFI_HOB_GENERIC_HEADER));
  if (WithFrequency) {
    FrequencyHob                        = (GUEST_HOB_UINT64 *)(List + sizeof (GUEST_HOB_HANDOFF_INFO_TABLE));
    FrequencyHob->Guid.Header.HobType   = EFI_HOB_TYPE_GUID_EXTENSION;
    FrequencyHob->Guid.Header.HobLength = sizeof (GUEST_HOB_UINT64);
    FrequencyHob->Guid.Name             = mTscFrequencyGuid;
    FrequencyHob->Value                 = Frequency;
  }

  End->HobType   = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof (EFI_HOB_GENERIC_HEADER);

  AfterList                    = (UINT64)List + Size;
  Handoff->Header.HobType      = EFI_HOB_TYPE_HANDOFF;
  Handoff->Header.HobLength    = sizeof (GUEST_HOB_HANDOFF_INFO_TABLE);
  Handoff->Version             = GUEST_HOB_HANDOFF_VERSION;
  Handoff->BootMode            = GUEST_BOOT_WITH_FULL_CONFIG;
  Handoff->EfiMemoryTop        = GUEST_BOOT_ARENA_ADDRESS + GUEST_BOOT_ARENA_SIZE;
  Handoff->EfiMemoryBottom     = GUEST_BOOT_ARENA_ADDRESS;
  Handoff->EfiFreeMemoryTop    = GUEST_BOOT_ARENA_ADDRESS + GUEST_BOOT_ARENA_SIZE;
  Handoff->EfiFreeMemoryBottom = AfterList > GUEST_BOOT_ARENA_ADDRESS ? AfterList : GUEST_BOOT_ARENA_ADDRESS;
  Handoff->EfiEndOfHobList     = (UINT64)End;
  return List;
}

static VOID
GuestBuildHobLists (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario)
{
  GUEST_PLATFORM *Platform      = &gGuestPlatform;
  BOOLEAN         WithFrequency = (BOOLEAN)(Scenario->TscFrequencyHobPresent != 0);
  VOID           *List;
  UINT32          Entry;

  // The boot-time list is built whether or not the configuration table names it.
  List = GuestPlaceHobList (&Platform->BootPool, WithFrequency, Scenario->TscFrequency);
  if (Scenario->HobListPresent != 0) {
    GuestAppendEntry (&Platform->BootPool, &Platform->SystemTable->ConfigurationTable,
                      &Platform->SystemTable->NumberOfTableEntries, &Platform->SystemTable->Hdr, &mHobListGuid, List);
  }

  // Each entry points at a copy of its own, so that which one a consumer took shows.
  if (Scenario->SmmHobListPresent != 0) {
    for (Entry = 0; Entry < (Scenario->SmmHobListEntries != 0 ? Scenario->SmmHobListEntries : 1U); Entry++) {
      List = GuestPlaceHobList (&Platform->Smram, WithFrequency, Scenario->TscFrequency);
      GuestAppendEntry (&Platform->Smram, &Platform->Smst->SmmConfigurationTable, &Platform->Smst->NumberOfTableEntries,
                        &Platform->Smst->Hdr, &mHobListGuid, List);
    }
  }
}

static VOID EFIAPI
GuestSinkWriteMessage (IN CHAR8 *Message, IN UINTN Length)
{
  (VOID) Length;
  GuestLogSinkMessage (Message);
}

static UINT32 EFIAPI
GuestSinkGetErrorLevelMask (IN UINT8 Argument)
{
  (VOID) Argument;
  return gGuestPlatform.SinkMask;
}

// The sink's entries two to five, which the module does not use.
static EFI_STATUS EFIAPI
GuestSinkUnused (VOID)
{
  return EFI_UNSUPPORTED;
}

VOID
GuestInstallSink (UINT32 Mask)
{
  SMM_DEBUG_SINK_PROTOCOL *Sink = gGuestPlatform.SinkStorage;
  UINTN                    Index;

  GuestFill (Sink, 0, sizeof (*Sink));
  Sink->WriteMessage = &GuestSinkWriteMessage;
  for (Index = 0; Index < sizeof (Sink->Reserved) / sizeof (Sink->Reserved[0]); Index++) {
    Sink->Reserved[Index] = (VOID *)&GuestSinkUnused;
  }

  Sink->GetErrorLevelMask = &GuestSinkGetErrorLevelMask;
  gGuestPlatform.SinkMask = Mask;
  if (EFI_ERROR (GuestInstallSmmProtocol (&mSmmDebugSinkGuid, Sink, NULL))) {
    GuestFail ("cannot install the SMM debug sink");
  }

  gGuestPlatform.SinkInstalled = TRUE;
}

static VOID
GuestInstallOnNewHandle (CONST EFI_GUID *Guid, VOID *Interface)
{
  EFI_HANDLE         Handle = NULL;
  CORE_PROTOCOL_PAIR Pair   = {*Guid, Interface};

  CoreHandleInstall (&gGuestPlatform.BootHandles, &Handle, &Pair, 1);
}

VOID
GuestPlatformInitialize (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario)
{
  GUEST_PLATFORM *Platform = &gGuestPlatform;
  UINT32 Revision = Scenario->SystemTableRevision != 0 ? Scenario->SystemTableRevision : GUEST_DEFAULT_REVISION;

  GuestFill (Platform, 0, sizeof (*Platform));
  Platform->Scenario = Scenario;
  GuestPoolInitialize (&Platform->BootPool, GUEST_BOOT_ARENA_ADDRESS, GUEST_BOOT_ARENA_SIZE, GUEST_POOL_FILL);
  GuestPoolInitialize (&Platform->Smram, GUEST_SMRAM_ADDRESS, GUEST_SMRAM_SIZE, GUEST_POOL_FILL);

  GuestBuildBootTables (Revision);
  GuestBuildSmst ();
  GuestServicesInitialize ();
  GuestInstallOnNewHandle (&mSmmBase2ProtocolGuid, Platform->SmmBase2);
  GuestInstallOnNewHandle (&mSmmAccess2ProtocolGuid, Platform->SmmAccess2);
  Platform->ImageHandle = (EFI_HANDLE)GuestPoolReserve (&Platform->BootPool, GUEST_HANDLE_SIZE);
  GuestBuildHobLists (Scenario);

  // Taken before the image's pages, so that the sink has the same address however late it comes.
  Platform->SinkStorage =
      (SMM_DEBUG_SINK_PROTOCOL *)GuestPoolReservePages (&Platform->Smram, sizeof (SMM_DEBUG_SINK_PROTOCOL));
  if (Scenario->SinkPresent != 0) {
    GuestInstallSink (Scenario->SinkMask);
  }
}
