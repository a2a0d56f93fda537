// The platform's boot services, SMM services and the EFI_SMM_BASE2 and EFI_SMM_ACCESS2 protocols,
// written once for every target: each service's argument checks and UEFI 2.x / PI 1.x statuses
// over one record, and the fault rule and call log around a call. The EFIAPI entry points in the
// tables' slots (CoreEntryPoints.h) read the caller's arguments and run these.
#ifndef EMULATOR_CORE_CORE_SERVICES_H_
#define EMULATOR_CORE_CORE_SERVICES_H_

#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Uefi.h>

#include "Emulator/Core/CoreFaults.h"
#include "Emulator/Core/CoreHandleDatabase.h"
#include "Emulator/Core/CorePlatformMemory.h"

// A range of memory the platform knows, for walking what a caller hands in only as far as it is
// there to read.
typedef struct {
  UINT64 Address;
  UINT64 Size;
} CORE_MEMORY_RANGE;

// The most arguments of a slot a call's record carries: every slot but the variadic one has at
// most four.
#define CORE_CALL_MAX_ARGUMENTS 4

// What one call was handed, raw, for the environment's log to describe as it likes.
typedef struct {
  INTN         Service; // its BOARD_SERVICE, or -1 for one that takes no faults
  CONST CHAR8 *Name;    // the member name of its slot
  // The slot's parameters in their order, each widened to 64 bits (a pointer as its address).
  UINTN  ArgumentCount;
  UINT64 Arguments[CORE_CALL_MAX_ARGUMENTS];
  // InstallMultipleProtocolInterfaces' GUID / interface pairs as read, up to the NULL GUID pointer
  // or as many as the core holds; none for every other slot.
  CONST CORE_PROTOCOL_PAIR *Pairs;
  UINTN                     PairCount;
} CORE_CALL_ARGUMENTS;

// What the environment is told about each call and each notification; any hook may be NULL.
typedef struct {
  VOID *Context; // handed to every hook
  // A call starts, with the arguments it was handed (the record lives only during this hook).
  // What it answers is handed back to CallReturned for this call.
  UINTN (*CallStarted) (VOID *Context, CONST CORE_CALL_ARGUMENTS *Call, UINT64 Time);
  VOID (*CallReturned) (VOID *Context, INTN Service, UINTN Entry, EFI_STATUS Status, BOOLEAN Injected, UINT64 Time);
  // The time a call starts and returns at, as the log keeps it; without one, 0.
  UINT64 (*Clock) (VOID *Context);
  CORE_NOTIFICATION_RAN NotificationRan;
  // The caller reached the call's slot with RFLAGS.DF set, which the Microsoft x64 convention
  // forbids at a call; the flag is clear again. ReturnAddress is the caller's return address.
  VOID (*DirectionFlagSet) (VOID *Context, CONST CORE_CALL_ARGUMENTS *Call, UINT64 ReturnAddress);
  // Calls a notification function in place of the core (which calls it directly without one).
  CORE_NOTIFY_CALL CallNotification;
} CORE_SERVICE_HOOKS;

// Clears RFLAGS.DF; TRUE when it was set. The core's own string moves assume it clear, as every
// compiler for the convention does, so a slot clears it before anything else.
static inline BOOLEAN
CoreClearDirectionFlag (VOID)
{
  UINT64 Flags;

  // The compiler's own read of RFLAGS: a push in inline assembly would overwrite whatever the
  // enclosing function keeps in the System V red zone below RSP.
  Flags = __builtin_ia32_readeflags_u64 ();
  __asm__ __volatile__("cld" : : : "memory");
  return (BOOLEAN)((Flags & 0x400) != 0);
}

typedef struct {
  CONST CORE_PLATFORM_MEMORY *Memory;
  CORE_HANDLE_DATABASE       *BootHandles;
  CORE_HANDLE_DATABASE       *SmmHandles;
  CORE_REGISTRATIONS         *Registrations; // SMM notifications, which follow SmmHandles
  CORE_FAULTS                *Faults;
  EFI_SMM_SYSTEM_TABLE2      *Smst;       // what GetSmstLocation answers
  EFI_SMM_ACCESS2_PROTOCOL   *SmmAccess2; // its OpenState and LockState are SMRAM's
  UINT64                      SmramAddress;
  UINT64                      SmramSize;
  UINT32                      SmramRanges; // the map's ranges, of whole pages, the last taking the rest
  // Where a device path handed in may lie: a path is walked only inside the range it starts in.
  CONST CORE_MEMORY_RANGE *KnownMemory;
  UINTN                    KnownMemoryCount;
  CORE_SERVICE_HOOKS       Hooks;
} CORE_SERVICES;

// One call between CoreCallBegin and CoreCallEnd.
typedef struct {
  INTN                Service;
  CORE_FAULT_DECISION Decision;
  UINTN               Entry; // what CallStarted answered
} CORE_CALL;

// Logs the start of the call Arguments describes, counts it and decides its fault. TRUE when an
// injected error answers the call: the caller then ends it without running the service.
BOOLEAN
CoreCallBegin (CORE_SERVICES *Services, CORE_CALL *Call, CONST CORE_CALL_ARGUMENTS *Arguments);

// What the call answers, its service having answered Status (unused when CoreCallBegin answered
// TRUE), under the fault rule; logs it as returned.
EFI_STATUS
CoreCallEnd (CORE_SERVICES *Services, CORE_CALL *Call, EFI_STATUS Status);

// --- The services, once the fault rule lets a call through ---
// UEFI 2.x, chapter 7.
EFI_STATUS
CoreAllocatePool (CORE_SERVICES *Services, EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);

EFI_STATUS
CoreFreePool (CORE_SERVICES *Services, VOID *Buffer);

EFI_STATUS
CoreLocateProtocol (CORE_SERVICES *Services, CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

// InstallMultipleProtocolInterfaces, its variadic pairs read by its entry point.
EFI_STATUS
CoreInstallMultipleProtocolInterfaces (CORE_SERVICES            *Services,
                                       EFI_HANDLE               *Handle,
                                       CONST CORE_PROTOCOL_PAIR *Pairs,
                                       UINTN                     Count);

// PI 1.x, volume 4.
EFI_STATUS
CoreSmmAllocatePool (CORE_SERVICES *Services, EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);

EFI_STATUS
CoreSmmFreePool (CORE_SERVICES *Services, VOID *Buffer);

EFI_STATUS
CoreSmmInstallProtocolInterface (
    CORE_SERVICES *Services, EFI_HANDLE *Handle, CONST EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface);

EFI_STATUS
CoreSmmLocateProtocol (CORE_SERVICES *Services, CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

EFI_STATUS
CoreSmmRegisterProtocolNotify (CORE_SERVICES    *Services,
                               CONST EFI_GUID   *Protocol,
                               EFI_SMM_NOTIFY_FN Function,
                               VOID            **Registration);

// EFI_SMM_BASE2_PROTOCOL.
EFI_STATUS
CoreInSmm (CORE_SERVICES *Services, CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);

EFI_STATUS
CoreGetSmstLocation (CORE_SERVICES *Services, CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);

// EFI_SMM_ACCESS2_PROTOCOL.
EFI_STATUS
CoreOpenSmram (CORE_SERVICES *Services, EFI_SMM_ACCESS2_PROTOCOL *This);

EFI_STATUS
CoreCloseSmram (CORE_SERVICES *Services, EFI_SMM_ACCESS2_PROTOCOL *This);

EFI_STATUS
CoreLockSmram (CORE_SERVICES *Services, EFI_SMM_ACCESS2_PROTOCOL *This);

EFI_STATUS
CoreGetCapabilities (CORE_SERVICES                  *Services,
                     CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                     UINTN                          *SmramMapSize,
                     EFI_SMRAM_DESCRIPTOR           *SmramMap);

// --- The platform's own side: neither fault-injected nor logged ---
// Installs a protocol in the SMM database as another driver would (Handle NULL: on a new handle),
// then runs every notification registered for it before this call, in registration order.
EFI_STATUS
CoreInstallSmmProtocol (CORE_SERVICES *Services, CONST EFI_GUID *Guid, VOID *Interface, EFI_HANDLE *Handle);

// Writes the SMRAM map's Services->SmramRanges descriptors, with SMRAM's present state, to Map.
VOID CoreSmramMap (CONST CORE_SERVICES *Services, EFI_SMRAM_DESCRIPTOR *Map);

// The bytes of the device path at Path, its end-of-entire-path node included (UEFI 2.x, section
// 10.3), in *Size. EFI_INVALID_PARAMETER for a path outside the known memory, one with a node
// shorter than its header, and one that does not end before the known range it starts in does.
EFI_STATUS
CoreDevicePathSize (CONST CORE_SERVICES *Services, CONST VOID *Path, UINTN *Size);

#endif
