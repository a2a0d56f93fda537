// The EFIAPI functions in the guest's service tables: each reads its caller's arguments and runs
// the platform core's service (Emulator/Core/CoreServices.h) under the core's fault rule; the
// guest's own part is its call log and the moment a driver installs the SMM debug sink.
#include "GuestServices.h"

#include "GuestInterrupts.h"
#include "GuestLog.h"
#include "GuestSupport.h"

// The most pairs one InstallMultipleProtocolInterfaces call may carry here.
#define GUEST_MAX_PAIRS 32

// SMRAM in two ranges of whole pages, the first where the SMM core itself lives.
#define GUEST_SMRAM_RANGES 2

#define GUEST_SERVICES (&gGuestPlatform.Services)

// Runs Body, a core service, as the call Name of BOARD_SERVICE Service (-1: one that takes no
// faults) under the fault rule: an injected error answers without Body running.
#define GUEST_SERVE(Service, Name, Body)                             \
  do {                                                               \
    CORE_CALL Call_;                                                 \
    if (CoreCallBegin (GUEST_SERVICES, &Call_, (Service), (Name))) { \
      return CoreCallEnd (GUEST_SERVICES, &Call_, EFI_ABORTED);      \
    }                                                                \
    return CoreCallEnd (GUEST_SERVICES, &Call_, (Body));             \
  } while (FALSE)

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

static UINTN
GuestCallStarted (VOID *Context, INTN Service, CONST CHAR8 *Name, UINT64 Time)
{
  UINTN            Index = GuestLogAdd (GuestLogCall);
  GUEST_LOG_ENTRY *Entry = GuestLogEntry (Index);

  (VOID) Context;
  (VOID) Service;
  (VOID) Time;
  // Amid the log entry: a tick that ended the call here would leave it without its name.
  GuestWatchdogPoint (NAMEBUFFER_QEMU_WATCHDOG_IN_SERVICE);
  Entry->Service = Name;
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

    if (EFI_ERROR (CoreFaultsAdd (&Platform->Faults, Rule->Service, Rule->Nth, Rule->Status))) {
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
  Services->Smst                  = Platform->Smst;
  Services->SmmAccess2            = Platform->SmmAccess2;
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
}

// --- The trampolines ---

EFI_STATUS EFIAPI
GuestUnusedService (VOID)
{
  GUEST_SERVE (-1, "UnusedService", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI
GuestAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  GUEST_SERVE (BoardServiceAllocatePool, "AllocatePool", CoreAllocatePool (GUEST_SERVICES, PoolType, Size, Buffer));
}

EFI_STATUS EFIAPI
GuestFreePool (IN VOID *Buffer)
{
  GUEST_SERVE (BoardServiceFreePool, "FreePool", CoreFreePool (GUEST_SERVICES, Buffer));
}

EFI_STATUS EFIAPI
GuestSmmAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  GUEST_SERVE (BoardServiceSmmAllocatePool, "SmmAllocatePool",
               CoreSmmAllocatePool (GUEST_SERVICES, PoolType, Size, Buffer));
}

EFI_STATUS EFIAPI
GuestSmmFreePool (IN VOID *Buffer)
{
  GUEST_SERVE (BoardServiceSmmFreePool, "SmmFreePool", CoreSmmFreePool (GUEST_SERVICES, Buffer));
}

EFI_STATUS EFIAPI
GuestLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface)
{
  GUEST_SERVE (BoardServiceLocateProtocol, "LocateProtocol",
               CoreLocateProtocol (GUEST_SERVICES, Protocol, Registration, Interface));
}

// The pairs are GUID pointer / interface pointer, up to a NULL GUID pointer (UEFI 2.x, section
// 7.3), read as Microsoft x64 variadic arguments before the fault rule applies, as the emulated
// platform reads them.
EFI_STATUS EFIAPI
GuestInstallMultipleProtocolInterfaces (IN OUT EFI_HANDLE *Handle, ...)
{
  CORE_PROTOCOL_PAIR Pairs[GUEST_MAX_PAIRS];
  UINTN              Count = 0;
  VA_LIST            Arguments;

  VA_START (Arguments, Handle);
  for (;;) {
    CONST EFI_GUID *Guid = VA_ARG (Arguments, EFI_GUID *);

    if (Guid == NULL) {
      break;
    }

    if (Count == GUEST_MAX_PAIRS) {
      GuestFail ("more protocol pairs in one call than the guest holds");
    }

    Pairs[Count].Guid      = *Guid;
    Pairs[Count].Interface = VA_ARG (Arguments, VOID *);
    Count++;
  }

  VA_END (Arguments);

  GUEST_SERVE (BoardServiceInstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces",
               CoreInstallMultipleProtocolInterfaces (GUEST_SERVICES, Handle, Pairs, Count));
}

EFI_STATUS
GuestInstallSmmProtocol (CONST EFI_GUID *Guid, VOID *Interface, EFI_HANDLE *Handle)
{
  return CoreInstallSmmProtocol (GUEST_SERVICES, Guid, Interface, Handle);
}

EFI_STATUS EFIAPI
GuestSmmInstallProtocolInterface (IN OUT EFI_HANDLE    *UserHandle,
                                  IN EFI_GUID          *Protocol,
                                  IN EFI_INTERFACE_TYPE InterfaceType,
                                  IN VOID              *Interface)
{
  GUEST_SERVE (BoardServiceSmmInstallProtocolInterface, "SmmInstallProtocolInterface",
               CoreSmmInstallProtocolInterface (GUEST_SERVICES, UserHandle, Protocol, InterfaceType, Interface));
}

EFI_STATUS EFIAPI
GuestSmmLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface)
{
  GUEST_SERVE (BoardServiceSmmLocateProtocol, "SmmLocateProtocol",
               CoreSmmLocateProtocol (GUEST_SERVICES, Protocol, Registration, Interface));
}

EFI_STATUS EFIAPI
GuestSmmRegisterProtocolNotify (IN CONST EFI_GUID *Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID **Registration)
{
  GUEST_SERVE (BoardServiceSmmRegisterProtocolNotify, "SmmRegisterProtocolNotify",
               CoreSmmRegisterProtocolNotify (GUEST_SERVICES, Protocol, Function, Registration));
}

EFI_STATUS EFIAPI
GuestInSmm (IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram)
{
  GUEST_SERVE (-1, "InSmm", CoreInSmm (GUEST_SERVICES, This, InSmram));
}

EFI_STATUS EFIAPI
GuestGetSmstLocation (IN CONST EFI_SMM_BASE2_PROTOCOL *This, IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  GUEST_SERVE (BoardServiceGetSmstLocation, "GetSmstLocation", CoreGetSmstLocation (GUEST_SERVICES, This, Smst));
}

EFI_STATUS EFIAPI
GuestOpenSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  GUEST_SERVE (-1, "Open", CoreOpenSmram (GUEST_SERVICES, This));
}

EFI_STATUS EFIAPI
GuestCloseSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  GUEST_SERVE (-1, "Close", CoreCloseSmram (GUEST_SERVICES, This));
}

EFI_STATUS EFIAPI
GuestLockSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  GUEST_SERVE (-1, "Lock", CoreLockSmram (GUEST_SERVICES, This));
}

EFI_STATUS EFIAPI
GuestGetCapabilities (IN CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                      IN OUT UINTN                      *SmramMapSize,
                      IN OUT EFI_SMRAM_DESCRIPTOR       *SmramMap)
{
  GUEST_SERVE (BoardServiceGetCapabilities, "GetCapabilities",
               CoreGetCapabilities (GUEST_SERVICES, This, SmramMapSize, SmramMap));
}
