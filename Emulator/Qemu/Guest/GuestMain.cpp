// The guest's flow: read the Multiboot modules (the image and the scenario), set the chipset up,
// build the platform, place the image at the top of SMRAM with its stack below it, enter SMM and
// call the image's entry there, close and lock SMRAM, and write the report.
#include "Emulator/Qemu/GuestProtocol.h"

#include <Protocol/SmmEndOfDxe.h>

#include "Emulator/Core/CoreFirmwareVolume.h"
#include "Emulator/Core/CoreMemory.h"
#include "Emulator/Core/Registers.h"

#include "GuestChipset.h"
#include "GuestImage.h"
#include "GuestInterrupts.h"
#include "GuestLog.h"
#include "GuestPaging.h"
#include "GuestPlatform.h"
#include "GuestServices.h"
#include "GuestSmm.h"
#include "GuestSupport.h"

// Multiboot specification 0.6.96, section 3.3: the boot information the loader leaves in EBX.
#define MULTIBOOT_BOOTLOADER_MAGIC 0x2BADB002
#define MULTIBOOT_INFO_MODULES     0x00000008

// The beginning of the boot information, as far as the module fields. Those two hold something
// only if bit 3 of Flags is set.
typedef struct {
  UINT32 Flags;
  UINT32 MemoryLower;
  UINT32 MemoryUpper;
  UINT32 BootDevice;
  UINT32 CommandLine;
  UINT32 ModuleCount;
  UINT32 ModuleAddress;
} MULTIBOOT_INFO;

static_assert (OFFSET_OF (MULTIBOOT_INFO, ModuleCount) == 20, "mods_count");
static_assert (OFFSET_OF (MULTIBOOT_INFO, ModuleAddress) == 24, "mods_addr");

// Start and End are physical addresses, End being the first byte after the module.
typedef struct {
  UINT32 Start;
  UINT32 End;
  UINT32 String;
  UINT32 Reserved;
} MULTIBOOT_MODULE;

static_assert (sizeof (MULTIBOOT_MODULE) == 16, "module entry");

// The guest's own extent, from its linker script.
extern "C" UINT8 __GuestLoadStart[];
extern "C" UINT8 __GuestBssEnd[];

static VOID
GuestReportNameBuffer (VOID)
{
  CONST CORE_POOL *Pool = &gGuestPlatform.BootPool.Core;
  UINTN            Index;
  UINTN            Offset;

  for (Index = 0; Index < Pool->AllocatedCount; Index++) {
    CONST CORE_POOL_BLOCK *Block = &Pool->Allocated[Index];
    CONST UINT8           *Bytes = (CONST UINT8 *)Block->Address;
    BOOLEAN                Zero  = TRUE;

    if ((Block->Type != EfiRuntimeServicesData) || (Block->Size != BOARD_NAME_BUFFER_SIZE)) {
      continue;
    }

    // The header's two 64-bit words are the buffer's end and free addresses.
    for (Offset = BOARD_NAME_BUFFER_HEADER_SIZE; Offset < BOARD_NAME_BUFFER_SIZE; Offset++) {
      if (Bytes[Offset] != 0) {
        Zero = FALSE;
        break;
      }
    }

    GuestReportText ("name_buffer ");
    GuestReportHex (Block->Address);
    GuestReportText (" ");
    GuestReportHex (*(CONST UINT64 *)Bytes);
    GuestReportText (" ");
    GuestReportHex (*(CONST UINT64 *)(Bytes + 8));
    GuestReportText (Zero ? " 1" : " 0");
    GuestReportEndLine ();
    return;
  }

  GuestReportText ("name_buffer null");
  GuestReportEndLine ();
}

static VOID
GuestReportProtocols (CONST CHAR8 *World, CONST CORE_HANDLE_DATABASE *Database)
{
  UINTN Index;

  for (Index = 0; Index < Database->Count; Index++) {
    GuestReportText ("protocol ");
    GuestReportText (World);
    GuestReportText (" ");
    GuestReportGuid (&Database->Entries[Index].Guid);
    GuestReportText (" ");
    GuestReportHex ((UINT64)Database->Entries[Index].Handle);
    GuestReportText (" ");
    GuestReportHex ((UINT64)Database->Entries[Index].Interface);
    GuestReportEndLine ();
  }
}

static VOID
GuestReportPool (BOOLEAN Boot, CONST CORE_POOL *Pool)
{
  UINTN Index;

  for (Index = 0; Index < Pool->AllocatedCount; Index++) {
    GuestReportText (Boot ? "pool boot " : "pool smm ");
    if (Boot) {
      GuestReportDecimal (Pool->Allocated[Index].Type);
      GuestReportText (" ");
    }

    GuestReportDecimal (Pool->Allocated[Index].Size);
    GuestReportText (" ");
    GuestReportHex (Pool->Allocated[Index].Address);
    GuestReportEndLine ();
  }
}

// Called once the image has stopped, so the values are the settings in force at the end of the
// boot.
static VOID
GuestReportUart (CONST CHAR8 *Name, UINT16 Base)
{
  GUEST_UART_STATE State;

  GuestUartReadBack (Base, &State);
  GuestReportText ("uart ");
  GuestReportText (Name);
  GuestReportText (" ");
  GuestReportHex (State.Divisor);
  GuestReportText (" ");
  GuestReportHex (State.Lcr);
  GuestReportText (" ");
  GuestReportHex (State.Ier);
  GuestReportText (" ");
  GuestReportHex (State.Mcr);
  GuestReportEndLine ();
}

static CONST EFI_GUID mSmmEndOfDxeProtocolGuid = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;

// Run in SMM on the image's stack, as the SMM core signals End of DXE: the notifications
// registered for the protocol run from inside the installation.
static EFI_STATUS EFIAPI
GuestSignalEndOfDxe (IN VOID *Unused, IN VOID *Unused2)
{
  (VOID) Unused;
  (VOID) Unused2;
  if (EFI_ERROR (GuestInstallSmmProtocol (&mSmmEndOfDxeProtocolGuid, NULL, NULL))) {
    GuestFail ("cannot install the End-of-DXE protocol");
  }

  return EFI_SUCCESS;
}

// After End of DXE, boot-time memory belongs to what will become the operating system: SMM may
// reach only SMRAM and runtime-services pool (the name buffer) from then on.
static GUEST_END
GuestRunEndOfDxe (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario, UINT64 StackTop, UINT64 ImageBase)
{
  UINT64 Unused;

  return GuestSmmRunImageCall ((UINT64)&GuestSignalEndOfDxe, 0, 0, StackTop, Scenario, ImageBase, TRUE, &Unused);
}

static CONST EFI_GUID mSmmNameBufferProtocolGuid = {
    0x34FB30A8, 0xABA6, 0x4654, {0x93, 0x9E, 0x35, 0xB0, 0xB2, 0x65, 0xA9, 0xD8}};

static BOOLEAN
GuestDatabaseHolds (CONST CORE_HANDLE_DATABASE *Database, CONST EFI_GUID *Guid)
{
  UINTN Index;

  for (Index = 0; Index < Database->Count; Index++) {
    if (CoreGuidEqual (&Database->Entries[Index].Guid, Guid)) {
      return TRUE;
    }
  }

  return FALSE;
}

// What the operating system would find: SMRAM closed, locked and unreadable, the name buffer
// (runtime memory) readable with its header, and the module's SMM protocol in SMM's database only.
static VOID
GuestReportSmram (VOID)
{
  GUEST_SMRAM_STATE State;

  GuestSmmLock (&State);
  GuestReportText ("smram ");
  GuestReportText (State.Closed ? "1 " : "0 ");
  GuestReportText (State.Locked ? "1 " : "0 ");
  GuestReportHex (State.OutsideRead);
  GuestReportText (State.Blocked ? " 1" : " 0");
  GuestReportText (GuestDatabaseHolds (&gGuestPlatform.SmmHandles, &mSmmNameBufferProtocolGuid) &&
                           !GuestDatabaseHolds (&gGuestPlatform.BootHandles, &mSmmNameBufferProtocolGuid)
                       ? " 1"
                       : " 0");
  GuestReportEndLine ();
}

// The image module as a dispatcher finds it: a firmware volume of one SMM file, an SMM file
// alone, or else the bare image. The host checked it before the board started; a refusal here
// is the guest's failure.
static BOOLEAN
GuestReadFirmwareFile (CONST UINT8 *File, UINT64 FileSize, CORE_FV_SMM_FILE *SmmFile)
{
  CORE_FV_SMM_FILE Files[2];
  UINTN            Count;
  CORE_FV_RESULT   Result;
  EFI_STATUS       Status;

  if (CoreFvLooksLikeVolume (File, FileSize)) {
    Status = CoreFvReadVolume (File, FileSize, Files, 2, &Count, &Result);
    if (EFI_ERROR (Status) || (Count != 1)) {
      GuestFail ("the firmware volume is refused or holds other than one SMM file");
    }

    *SmmFile = Files[0];
    return TRUE;
  }

  if (!CoreFvLooksLikeSmmFile (File, FileSize)) {
    return FALSE;
  }

  // A file alone says its erase polarity by its state: complete under one of the two.
  Status = CoreFvReadFile (File, FileSize, 1, SmmFile, &Result);
  if (EFI_ERROR (Status) && (Result.Problem == CoreFvProblemFileState)) {
    Status = CoreFvReadFile (File, FileSize, 0, SmmFile, &Result);
  }

  if (EFI_ERROR (Status)) {
    GuestFail ("the SMM firmware file is refused");
  }

  return TRUE;
}

static BOOLEAN
GuestInstalledInEither (VOID *Context, CONST EFI_GUID *Guid)
{
  (VOID) Context;
  return GuestDatabaseHolds (&gGuestPlatform.SmmHandles, Guid) ||
         GuestDatabaseHolds (&gGuestPlatform.BootHandles, Guid);
}

// Evaluates the file's SMM dependency expression against both handle databases as they stand
// just before the entry would run (PI volume 4: an SMM driver waits for what it names), and
// reports the outcome.
static BOOLEAN
GuestDispatches (CONST CORE_FV_SMM_FILE *SmmFile)
{
  BOOLEAN      Value   = TRUE;
  CONST UINT8 *Missing = NULL;
  EFI_GUID     MissingGuid;

  // A file without an SMM dependency section has nothing to wait for.
  if ((SmmFile->Depex != NULL) && EFI_ERROR (CoreDepexEvaluate (SmmFile->Depex, SmmFile->DepexSize,
                                                                GuestInstalledInEither, NULL, &Value, &Missing))) {
    GuestFail ("the firmware file's dependency expression does not evaluate");
  }

  GuestReportText ("dispatch ");
  GuestReportGuid (&SmmFile->Name);
  GuestReportText (Value ? " 1 " : " 0 ");
  if (!Value && (Missing != NULL)) {
    CoreCopyMem (&MissingGuid, Missing, sizeof (MissingGuid));
    GuestReportGuid (&MissingGuid);
  } else {
    GuestReportText ("-");
  }

  GuestReportText (" ");
  if (SmmFile->Depex != NULL) {
    GuestReportBytes (SmmFile->Depex, SmmFile->DepexSize);
  } else {
    GuestReportText ("-");
  }

  GuestReportText (" ");
  if (SmmFile->UserInterface != NULL) {
    GuestReportBytes (SmmFile->UserInterface, SmmFile->UserInterfaceSize);
  } else {
    GuestReportText ("-");
  }

  GuestReportEndLine ();
  return Value;
}

// Another driver's protocols, installed before the module's file is dispatched.
static VOID
GuestInstallBeforeDispatch (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario)
{
  EFI_GUID Guid;

  for (UINT32 Index = 0; Index < Scenario->InstalledCount; Index++) {
    CoreCopyMem (&Guid, Scenario->Installed[Index], sizeof (Guid));
    if (EFI_ERROR (GuestInstallSmmProtocol (&Guid, NULL, NULL))) {
      GuestFail ("cannot install a protocol before dispatch");
    }
  }
}

static CONST NAMEBUFFER_QEMU_SCENARIO *
GuestScenario (CONST MULTIBOOT_MODULE *Module)
{
  CONST NAMEBUFFER_QEMU_SCENARIO *Scenario = (CONST NAMEBUFFER_QEMU_SCENARIO *)(UINT64)Module->Start;

  if (Module->End - Module->Start < sizeof (NAMEBUFFER_QEMU_SCENARIO)) {
    GuestFail ("the scenario module is shorter than the scenario");
  }

  if ((Scenario->Magic != NAMEBUFFER_QEMU_SCENARIO_MAGIC) || (Scenario->Version != NAMEBUFFER_QEMU_SCENARIO_VERSION) ||
      (Scenario->Size != sizeof (NAMEBUFFER_QEMU_SCENARIO))) {
    GuestFail ("the scenario module is not a scenario of this version");
  }

  if ((Scenario->CmosCount > NAMEBUFFER_QEMU_MAX_CMOS_BYTES) || (Scenario->FaultCount > NAMEBUFFER_QEMU_MAX_FAULTS)) {
    GuestFail ("the scenario holds more CMOS bytes or faults than it has room for");
  }

  if ((Scenario->SinkAfterCall != 0) &&
      ((Scenario->SinkPresent != 0) || (Scenario->SinkAfterService >= BoardServiceCount) ||
       (Scenario->SinkAfterNth == 0))) {
    GuestFail ("a sink installed during the boot needs a service, a call number from 1 and no sink before");
  }

  if ((Scenario->WatchdogPoint > NAMEBUFFER_QEMU_WATCHDOG_AT_RETURN) ||
      ((Scenario->WatchdogPoint == NAMEBUFFER_QEMU_WATCHDOG_IN_SERVICE) && (Scenario->WatchdogCall == 0))) {
    GuestFail ("a watchdog point the guest does not have, or a service call number from 1 missing");
  }

  for (UINT32 Index = 0; Index < Scenario->FaultCount; Index++) {
    if (Scenario->Faults[Index].Service >= BoardServiceCount) {
      GuestFail ("a fault names no service");
    }
  }

  if (Scenario->InstalledCount > NAMEBUFFER_QEMU_MAX_INSTALLED) {
    GuestFail ("the scenario holds more protocols to install than it has room for");
  }

  return Scenario;
}

extern "C" [[noreturn]] VOID
GuestMain (UINT32 Magic, UINT32 InfoAddress)
{
  CONST MULTIBOOT_INFO           *Info = (CONST MULTIBOOT_INFO *)(UINT64)InfoAddress;
  CONST MULTIBOOT_MODULE         *Modules;
  CONST NAMEBUFFER_QEMU_SCENARIO *Scenario;
  CONST UINT8                    *File;
  UINT64                          FileSize;
  UINT64                          ImageSize;
  UINT8                          *ImagePages;
  UINT8                          *StackPages;
  UINT64                          StackTop;
  GUEST_PLACED_IMAGE              Image;
  GUEST_END                       End;
  UINT64                          Status = 0;
  GUEST_MAPPED_RANGE              MappedRanges[7];
  CORE_FV_SMM_FILE                SmmFile;
  BOOLEAN                         FromFile;
  BOOLEAN                         Dispatched = TRUE;

  GuestReportText (NAMEBUFFER_QEMU_REPORT_HEADER);
  GuestReportEndLine ();
  if (Magic != MULTIBOOT_BOOTLOADER_MAGIC) {
    GuestFail ("not started by a Multiboot loader");
  }

  if (((Info->Flags & MULTIBOOT_INFO_MODULES) == 0) || (Info->ModuleCount < 2)) {
    GuestFail ("the loader gave fewer than two modules (image, scenario)");
  }

  Modules  = (CONST MULTIBOOT_MODULE *)(UINT64)Info->ModuleAddress;
  Scenario = GuestScenario (&Modules[1]);
  File     = (CONST UINT8 *)(UINT64)Modules[0].Start;
  FileSize = Modules[0].End - Modules[0].Start;
  if ((Modules[0].End > BOARD_BOOT_ARENA_ADDRESS) || (Modules[1].End > BOARD_BOOT_ARENA_ADDRESS)) {
    GuestFail ("a module lies where the platform's memory goes");
  }

  GuestChipsetInitialize (Scenario);
  GuestInterruptsInitialize ();
  GuestPlatformInitialize (Scenario);
  GuestInstallBeforeDispatch (Scenario);
  FromFile = GuestReadFirmwareFile (File, FileSize, &SmmFile);
  if (FromFile) {
    File     = SmmFile.Pe32;
    FileSize = SmmFile.Pe32Size;
  }

  ImageSize  = GuestImageSize (File, FileSize);
  ImagePages = (UINT8 *)GuestPoolReservePages (&gGuestPlatform.Smram, ImageSize);
  GuestImagePlace (File, FileSize, ImagePages, &Image);
  // SMM stacks lie in SMRAM too, below the image, with an unmapped page under them.
  StackPages      = (UINT8 *)GuestPoolReservePages (&gGuestPlatform.Smram, BOARD_IMAGE_STACK_SIZE + BOARD_PAGE_SIZE);
  MappedRanges[0] = {(UINT64)__GuestLoadStart, (UINT64)(__GuestBssEnd - __GuestLoadStart)};
  MappedRanges[1] = {Modules[0].Start, Modules[0].End - Modules[0].Start};
  MappedRanges[2] = {Modules[1].Start, Modules[1].End - Modules[1].Start};
  MappedRanges[3] = {BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE};
  MappedRanges[4] = {BOARD_SMRAM_ADDRESS, BOARD_SMRAM_DEFAULT_SIZE};
  MappedRanges[5] = {NAMEBUFFER_QEMU_PCIE_WINDOW, PCI_ECAM_SEGMENT_SIZE};
  MappedRanges[6] = {GuestLocalApicBase (), BOARD_PAGE_SIZE};
  GuestSmmInitialize (MappedRanges, sizeof (MappedRanges) / sizeof (MappedRanges[0]), (UINT64)StackPages);
  GuestRestrictMemory (&gGuestPageMap, MappedRanges, sizeof (MappedRanges) / sizeof (MappedRanges[0]),
                       (UINT64)StackPages);

  GuestReportText ("image ");
  GuestReportHex (Image.Base);
  GuestReportText (" ");
  GuestReportHex (Image.Size);
  GuestReportEndLine ();

  if (FromFile) {
    Dispatched = GuestDispatches (&SmmFile);
  }

  StackTop = (UINT64)StackPages + BOARD_PAGE_SIZE + BOARD_IMAGE_STACK_SIZE;
  End      = GuestEndReturned;
  if (Dispatched) {
    End = GuestSmmRunImageCall (Image.Entry, (UINT64)gGuestPlatform.ImageHandle,
                                (UINT64)gGuestPlatform.Tables.SystemTable, StackTop, Scenario, Image.Base, FALSE,
                                &Status);
  }

  if (Dispatched && (End == GuestEndReturned) && (Scenario->EndOfDxe != 0)) {
    End = GuestRunEndOfDxe (Scenario, StackTop, Image.Base);
  }

  GuestLogReport ();
  // Not dispatched, nothing of the module ran: the dispatch line is the outcome.
  if (Dispatched) {
    switch (End) {
    case GuestEndReturned:
      GuestReportText ("status ");
      GuestReportHex (Status);
      break;
    case GuestEndBreakpoint:
      GuestReportText ("halted breakpoint");
      break;
    case GuestEndDeadLoop:
      GuestReportText ("halted dead_loop");
      break;
    case GuestEndFault:
      GuestReportText ("halted fault");
      break;
    default:
      GuestReportText ("halted watchdog");
      break;
    }

    GuestReportEndLine ();
  }

  GuestReportSmram ();
  GuestReportNameBuffer ();
  GuestReportProtocols ("boot", &gGuestPlatform.BootHandles);
  GuestReportProtocols ("smm", &gGuestPlatform.SmmHandles);
  GuestReportPool (TRUE, &gGuestPlatform.BootPool.Core);
  GuestReportPool (FALSE, &gGuestPlatform.Smram.Core);
  GuestReportUart ("com1", BOARD_COM1_BASE);
  GuestReportUart ("com2", BOARD_COM2_BASE);
  if (gGuestPlatform.SinkInstalled) {
    GuestReportText ("sink ");
    GuestReportHex (gGuestPlatform.SinkMask);
  } else {
    GuestReportText ("sink null");
  }

  GuestReportEndLine ();
  GuestReportText (NAMEBUFFER_QEMU_REPORT_END);
  GuestReportEndLine ();
  GuestExit (!Dispatched                 ? NAMEBUFFER_QEMU_EXIT_NOT_DISPATCHED
             : (End == GuestEndReturned) ? NAMEBUFFER_QEMU_EXIT_RETURNED
                                         : NAMEBUFFER_QEMU_EXIT_HALTED);
}
