// The guest's side of the platform core's services: the core's hooks into the guest's pools and
// call log, the moment a driver installs the SMM debug sink, and binding the core's entry points
// (Emulator/Core/CoreEntryPoints.h), which the tables' slots hold, to the guest's record.
#include "GuestServices.h"

#include "Emulator/Core/CoreEntryPoints.h"

#include "GuestInterrupts.h"
#include "GuestLog.h"
#include "GuestSupport.h"

// SMRAM in two ranges of whole pages, the first where the SMM core itself lives.
#define GUEST_SMRAM_RANGES 2

#define GUEST_SERVICES (&gGuestPlatform.Services)

// --- The core's hooks ---

static GUEST_POOL *
GuestPoolOf (VOID *Context, CORE_POOL_ID Pool)
{
  GUEST_PLATFORM *Platform = (GUEST_PLATFORM *)Context;

  return Pool == CorePoolSmram ? &Platform->Smram : &Platform->BootPool;
}

static UINT64
GuestMemoryAllocate (VOID *Context, CORE_POOL_ID Pool, UINT32 Type, UINT64 Size)
{
  return CorePoolAllocate (&GuestPoolOf (Context, Pool)->Core, Type, Size);
}

static BOOLEAN
GuestMemoryFree (VOID *Context, CORE_POOL_ID Pool, UINT64 Address)
{
  return CorePoolFree (&GuestPoolOf (Context, Pool)->Core, Address);
}

static VOID *
GuestMemoryReserve (VOID *Context, CORE_POOL_ID Pool, UINT64 Size)
{
  return CorePoolReserve (&GuestPoolOf (Context, Pool)->Core, Size);
}

static BOOLEAN
GuestMemoryRelease (VOID *Context, CORE_POOL_ID Pool, CONST VOID *Reservation)
{
  return CorePoolRelease (&GuestPoolOf (Context, Pool)->Core, Reservation);
}

// The guest's log keeps a call's name and status only: the arguments are the host's to describe.
static UINTN
GuestCallStarted (VOID *Context, CONST CORE_CALL_ARGUMENTS *Call, UINT64 Time)
{
  UINTN            Index = GuestLogAdd (GuestLogCall);
  GUEST_LOG_ENTRY *Entry = GuestLogEntry (Index);

  (VOID) Context;
  (VOID) Time;
  // Amid the log entry: a tick that ended the call here would leave it without its name.
  GuestWatchdogPoint (NAMEBUFFER_QEMU_WATCHDOG_IN_SERVICE);
  Entry->Service = Call->Name;
  Entry->Status  = EFI_ABORTED;
  return Index;
}

// A platform event tied to a point of the boot: another driver installs the SMM debug sink right
// after the chosen call has returned, before its caller sees the status.
static VOID
GuestCallReturned (VOID *Context, INTN Service, UINTN Index, EFI_STATUS Status, BOOLEAN Injected, UINT64 Time)
{
  GUEST_PLATFORM                 *Platform = (GUEST_PLATFORM *)Context;
  CONST NAMEBUFFER_QEMU_SCENARIO *Scenario = Platform->Scenario;
  GUEST_LOG_ENTRY                *Entry    = GuestLogEntry (Index);

  (VOID) Time;
  Entry->Status   = Status;
  Entry->Injected = Injected;
  if (Service >= 0) {
    Platform->Returned[Service]++;
    if ((Scenario->SinkAfterCall != 0) && !Platform->SinkInstalled && (Scenario->SinkAfterService == Service) &&
        (Platform->Returned[Service] == Scenario->SinkAfterNth)) {
      GuestInstallSink (Scenario->SinkMask);
    }
  }

  GuestWatchdogServiceReturned ();
}

VOID
GuestMemoryInitialize (VOID)
{
  GUEST_PLATFORM *Platform = &gGuestPlatform;

  Platform->Memory.Context  = Platform;
  Platform->Memory.Allocate = &GuestMemoryAllocate;
  Platform->Memory.Free     = &GuestMemoryFree;
  Platform->Memory.Reserve  = &GuestMemoryReserve;
  Platform->Memory.Release  = &GuestMemoryRelease;
}

VOID
GuestServicesInitialize (VOID)
{
  GUEST_PLATFORM                 *Platform = &gGuestPlatform;
  CONST NAMEBUFFER_QEMU_SCENARIO *Scenario = Platform->Scenario;
  CORE_SERVICES                  *Services = &Platform->Services;
  UINT32                          Index;

  CoreHandleDatabaseInitialize (&Platform->BootHandles, Platform->BootEntries, GUEST_MAX_PROTOCOLS, &Platform->Memory,
                                CorePoolBoot);
  CoreHandleDatabaseInitialize (&Platform->SmmHandles, Platform->SmmEntries, GUEST_MAX_PROTOCOLS, &Platform->Memory,
                                CorePoolSmram);
  CoreRegistrationsInitialize (&Platform->Registrations, Platform->RegistrationEntries, GUEST_MAX_REGISTRATIONS,
                               &Platform->Memory, CorePoolSmram);
  CoreFaultsInitialize (&Platform->Faults, Platform->FaultRules, NAMEBUFFER_QEMU_MAX_FAULTS);
  for (Index = 0; Index < Scenario->FaultCount; Index++) {
    CONST NAMEBUFFER_QEMU_FAULT *Rule = &Scenario->Faults[Index];
    EFI_STATUS                   Status;

    if (Rule->Writes > 1) {
      GuestFail ("a fault rule the platform cannot hold");
    }

    Status = Rule->Writes != 0
                 ? CoreFaultsAddWriting (&Platform->Faults, Rule->Service, Rule->Nth, Rule->Status, Rule->Output)
                 : CoreFaultsAdd (&Platform->Faults, Rule->Service, Rule->Nth, Rule->Status);
    if (EFI_ERROR (Status)) {
      GuestFail ("a fault rule the platform cannot hold");
    }
  }

  Platform->KnownMemory[0].Address = BOARD_BOOT_ARENA_ADDRESS;
  Platform->KnownMemory[0].Size    = BOARD_BOOT_ARENA_SIZE;
  Platform->KnownMemory[1].Address = BOARD_SMRAM_ADDRESS;
  Platform->KnownMemory[1].Size    = BOARD_SMRAM_DEFAULT_SIZE;

  Services->Memory                = &Platform->Memory;
  Services->BootHandles           = &Platform->BootHandles;
  Services->SmmHandles            = &Platform->SmmHandles;
  Services->Registrations         = &Platform->Registrations;
  Services->Faults                = &Platform->Faults;
  Services->Smst                  = Platform->Tables.Smst;
  Services->SmmAccess2            = Platform->Tables.SmmAccess2;
  Services->SmramAddress          = BOARD_SMRAM_ADDRESS;
  Services->SmramSize             = BOARD_SMRAM_DEFAULT_SIZE;
  Services->SmramRanges           = GUEST_SMRAM_RANGES;
  Services->KnownMemory           = Platform->KnownMemory;
  Services->KnownMemoryCount      = sizeof (Platform->KnownMemory) / sizeof (Platform->KnownMemory[0]);
  Services->Hooks.Context         = Platform;
  Services->Hooks.CallStarted     = &GuestCallStarted;
  Services->Hooks.CallReturned    = &GuestCallReturned;
  Services->Hooks.Clock           = NULL;
  Services->Hooks.NotificationRan = NULL;
  // The guest's image runs in ring 0 as on a board: DF is cleared at each slot all the same, and
  // notifications are called directly.
  Services->Hooks.DirectionFlagSet = NULL;
  Services->Hooks.CallNotification = NULL;
  gCoreLiveServices                = Services;
}

EFI_STATUS
GuestInstallSmmProtocol (CONST EFI_GUID *Guid, VOID *Interface, EFI_HANDLE *Handle)
{
  return CoreInstallSmmProtocol (GUEST_SERVICES, Guid, Interface, Handle);
}
