// The platform the guest builds before its image: the tables, the platform's protocols, the image
// handle and the HOB lists through the platform core (so that each lands where the emulated
// platform has it), then what is the guest's own: the SMM debug sink.
#include "GuestPlatform.h"

#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreHobList.h"
#include "Emulator/Core/CoreEntryPoints.h"
#include "Emulator/Core/CoreMemory.h"
#include "Emulator/Core/CoreTables.h"

#include <Guid/TscFrequency.h>

#include "GuestLog.h"
#include "GuestServices.h"
#include "GuestSupport.h"

// Fills the one global GUEST_PLATFORM with the tables, protocols and HOB lists an image finds. The
// objects come from the boot pool or the SMRAM pool by reservation, so adding, dropping or moving
// one can shift the addresses of those after it. GuestPlatformInitialize runs the steps: the CRC
// table and both pools must be ready before the first table is built, and a table is sealed once
// its fields are set, because the checksum covers them. Configuration entries added later go
// through GuestAppendEntry, which computes the checksum anew. GuestInstallSink can run during
// initialization or after it, on a page already put aside.
GUEST_PLATFORM gGuestPlatform;

static CONST EFI_GUID mTscFrequencyGuid = TSC_FREQUENCY_GUID;
static CONST EFI_GUID mSmmDebugSinkGuid = SMM_DEBUG_SINK_PROTOCOL_GUID;

#define GUEST_DEFAULT_REVISION BOARD_SYSTEM_TABLE_REVISION

static VOID
GuestBuildTables (UINT32 Revision)
{
  if (EFI_ERROR (CoreBuildTables (&gGuestPlatform.Memory, &gCoreEntryPoints, Revision, &gGuestPlatform.Tables))) {
    GuestFail ("cannot build the service tables");
  }
}

// Where the SMRAM copies of the HOB list lie: SmmHobListEntries is one byte.
static CORE_HOB_LIST_RANGE mSmmHobLists[256];

// The PEI phase's lists as the emulated platform leaves them: the hand-off HOB over the boot arena,
// the frequency HOB when asked for, and the end of the list; the scenario blob has no described
// lists and no other GUID HOBs.
static VOID
GuestBuildHobLists (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario)
{
  GUEST_PLATFORM        *Platform  = &gGuestPlatform;
  CORE_GUID_HOB          Frequency = {&mTscFrequencyGuid, &Scenario->TscFrequency, sizeof (Scenario->TscFrequency)};
  CORE_HOB_LIST_CONTENTS Contents  = {BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_ADDRESS + BOARD_BOOT_ARENA_SIZE,
                                      &Frequency, Scenario->TscFrequencyHobPresent != 0 ? 1U : 0U};
  CORE_HOB_LISTS         Lists;
  CORE_HOB_LIST_RANGE    BootRange;

  CoreSetMem (&Lists, sizeof (Lists), 0);
  Lists.Contents                = &Contents;
  Lists.InConfigurationTable    = (BOOLEAN)(Scenario->HobListPresent != 0);
  Lists.InSmmConfigurationTable = (BOOLEAN)(Scenario->SmmHobListPresent != 0);
  Lists.SmmEntries              = Scenario->SmmHobListEntries != 0 ? Scenario->SmmHobListEntries : 1U;
  if (EFI_ERROR (CoreBuildHobLists (&Platform->Memory, Platform->Tables.SystemTable, Platform->Tables.Smst, &Lists,
                                    &BootRange, mSmmHobLists))) {
    GuestFail ("cannot build the HOB lists");
  }
}

static VOID EFIAPI
GuestSinkWriteMessage (IN CHAR8 *Message, IN UINTN Length)
{
  (VOID) Length;
  // Length is not passed on, so the end of the text has to be found from Message alone.
  GuestLogSinkMessage (Message);
}

// Reads the mask at each call, so a later GuestInstallSink changes the answer; Argument has no
// influence.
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
  // In the x64 calling conventions the caller cleans up its arguments, so this function without
  // parameters can stand in for entries of other signatures.
  return EFI_UNSUPPORTED;
}

// Needs SinkStorage, so it must not run before GuestPlatformInitialize has reserved the page.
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
  // The mask is set before the installation, since a consumer may ask for it as soon as the
  // protocol can be found.
  gGuestPlatform.SinkMask = Mask;
  if (EFI_ERROR (GuestInstallSmmProtocol (&mSmmDebugSinkGuid, Sink, NULL))) {
    GuestFail ("cannot install the SMM debug sink");
  }

  gGuestPlatform.SinkInstalled = TRUE;
}

VOID
GuestPlatformInitialize (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario)
{
  GUEST_PLATFORM *Platform = &gGuestPlatform;
  UINT32 Revision = Scenario->SystemTableRevision != 0 ? Scenario->SystemTableRevision : GUEST_DEFAULT_REVISION;
  GuestFill (Platform, 0, sizeof (*Platform));
  Platform->Scenario = Scenario;
  GuestPoolInitialize (&Platform->BootPool, BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE, BOARD_POOL_FILL);
  GuestPoolInitialize (&Platform->Smram, BOARD_SMRAM_ADDRESS, BOARD_SMRAM_DEFAULT_SIZE, BOARD_POOL_FILL);
  if (!CorePoolSetRuntimeLead (&Platform->BootPool.Core, Scenario->RuntimePoolLead) ||
      !CorePoolSetRuntimeLead (&Platform->Smram.Core, Scenario->RuntimePoolLead)) {
    GuestFail ("a runtime pool lead the pools cannot take");
  }

  GuestMemoryInitialize ();
  GuestBuildTables (Revision);
  GuestServicesInitialize ();
  if (EFI_ERROR (CoreInstallPlatformProtocols (&Platform->Memory, &Platform->BootHandles, &Platform->Tables,
                                               &Platform->ImageHandle))) {
    GuestFail ("cannot install the platform's protocols");
  }

  GuestBuildHobLists (Scenario);

  // Taken before the image's pages, so that the sink has the same address however late it comes.
  Platform->SinkStorage =
      (SMM_DEBUG_SINK_PROTOCOL *)GuestPoolReservePages (&Platform->Smram, sizeof (SMM_DEBUG_SINK_PROTOCOL));
  if (Scenario->SinkPresent != 0) {
    GuestInstallSink (Scenario->SinkMask);
  }
}
