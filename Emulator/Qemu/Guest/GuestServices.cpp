// What the platform's services do, under the UEFI 2.x and PI 1.x rules and with the emulated
// platform's fault rule: an injected error changes nothing and is answered; an injected warning
// lets the call do its work, then is answered unless the call itself failed.
#include "GuestServices.h"

#include "GuestLog.h"
#include "GuestSupport.h"

// {09576E91-6D3F-11D2-8E39-00A0C969723B}: UEFI 2.x, section 10.2.
static CONST EFI_GUID mDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// The most pairs one InstallMultipleProtocolInterfaces call may carry here.
#define GUEST_MAX_PAIRS 32

// UEFI 2.x, section 10.3: a device path node's header, and the node that ends a path.
#define END_OF_PATH_TYPE   0x7F
#define END_OF_ENTIRE_PATH 0xFF
#define PATH_NODE_HEADER   4
#define REGISTRATION_SIZE  8
#define HANDLE_SIZE        8

typedef struct {
  INTN       ServiceId;
  UINTN      LogIndex;
  BOOLEAN    HasFault;
  EFI_STATUS Fault;
} GUEST_CALL;

// Counts the call of ServiceId and picks the fault that applies to it: one for this call number
// wins over an every-call one; among rules of one kind the later wins.
static BOOLEAN
GuestFaultFor (INTN ServiceId, EFI_STATUS *Fault)
{
  CONST NAMEBUFFER_QEMU_SCENARIO *Scenario = gGuestPlatform.Scenario;
  UINT32                          Call;
  UINT32                          Index;
  BOOLEAN                         HasEveryCall = FALSE;
  BOOLEAN                         HasThisCall  = FALSE;
  EFI_STATUS                      EveryCall    = EFI_SUCCESS;
  EFI_STATUS                      ThisCall     = EFI_SUCCESS;

  if (ServiceId < 0) {
    return FALSE;
  }

  Call = ++gGuestPlatform.Calls[ServiceId];
  for (Index = 0; Index < Scenario->FaultCount; Index++) {
    CONST NAMEBUFFER_QEMU_FAULT *Rule = &Scenario->Faults[Index];

    if (Rule->Service != (UINT32)ServiceId) {
      continue;
    }

    if (Rule->Nth == 0) {
      HasEveryCall = TRUE;
      EveryCall    = Rule->Status;
    } else if (Rule->Nth == Call) {
      HasThisCall = TRUE;
      ThisCall    = Rule->Status;
    }
  }

  if (HasThisCall) {
    *Fault = ThisCall;
    return TRUE;
  }

  *Fault = EveryCall;
  return HasEveryCall;
}

// A platform event tied to a point of the boot: another driver installs the SMM debug sink right
// after the chosen call has returned, before its caller sees the status.
static VOID
GuestAfterCall (INTN ServiceId)
{
  CONST NAMEBUFFER_QEMU_SCENARIO *Scenario = gGuestPlatform.Scenario;

  if (ServiceId < 0) {
    return;
  }

  gGuestPlatform.Returned[ServiceId]++;
  if ((Scenario->SinkAfterCall != 0) && !gGuestPlatform.SinkInstalled && (Scenario->SinkAfterService == ServiceId) &&
      (gGuestPlatform.Returned[ServiceId] == Scenario->SinkAfterNth)) {
    GuestInstallSink (Scenario->SinkMask);
  }
}

// Logs the call and returns TRUE when an injected error answers it without its body running.
static BOOLEAN
GuestCallBegin (GUEST_CALL *Call, CONST CHAR8 *Name, INTN ServiceId)
{
  GUEST_LOG_ENTRY *Entry;

  Call->ServiceId = ServiceId;
  Call->LogIndex  = GuestLogAdd (GuestLogCall);
  Entry           = GuestLogEntry (Call->LogIndex);
  Entry->Service  = Name;
  Entry->Status   = EFI_ABORTED;
  Call->HasFault  = GuestFaultFor (ServiceId, &Call->Fault);
  return (BOOLEAN)(Call->HasFault && EFI_ERROR (Call->Fault));
}

static EFI_STATUS
GuestCallEnd (GUEST_CALL *Call, EFI_STATUS Status)
{
  GUEST_LOG_ENTRY *Entry    = GuestLogEntry (Call->LogIndex);
  BOOLEAN          Injected = FALSE;

  // Only a status the rule chose counts as injected: a warning yields to the body's own error.
  if (Call->HasFault && (EFI_ERROR (Call->Fault) || !EFI_ERROR (Status))) {
    Status   = Call->Fault;
    Injected = TRUE;
  }

  Entry->Status   = Status;
  Entry->Injected = Injected;
  GuestAfterCall (Call->ServiceId);
  return Status;
}

// --- Handle databases ---

static BOOLEAN
GuestHandleKnown (CONST GUEST_HANDLE_DATABASE *Database, EFI_HANDLE Handle)
{
  UINTN Index;

  for (Index = 0; Index < Database->Count; Index++) {
    if (Database->Entries[Index].Handle == Handle) {
      return TRUE;
    }
  }

  return FALSE;
}

static BOOLEAN
GuestHandleCarries (CONST GUEST_HANDLE_DATABASE *Database, EFI_HANDLE Handle, CONST EFI_GUID *Guid)
{
  UINTN Index;

  for (Index = 0; Index < Database->Count; Index++) {
    if ((Database->Entries[Index].Handle == Handle) && GuestGuidEqual (&Database->Entries[Index].Guid, Guid)) {
      return TRUE;
    }
  }

  return FALSE;
}

EFI_STATUS
GuestHandleInstall (
    GUEST_HANDLE_DATABASE *Database, EFI_HANDLE *Handle, CONST EFI_GUID *Guids, VOID *CONST *Interfaces, UINTN Count)
{
  UINTN      Index;
  UINTN      Other;
  EFI_HANDLE Target;

  if (Handle == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if ((*Handle != NULL) && !GuestHandleKnown (Database, *Handle)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Count == 0) {
    return EFI_SUCCESS;
  }

  for (Index = 0; Index < Count; Index++) {
    if ((*Handle != NULL) && GuestHandleCarries (Database, *Handle, &Guids[Index])) {
      return EFI_INVALID_PARAMETER;
    }

    for (Other = 0; Other < Index; Other++) {
      if (GuestGuidEqual (&Guids[Other], &Guids[Index])) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  if (Database->Count + Count > GUEST_MAX_PROTOCOLS) {
    GuestFail ("a handle database is full");
  }

  Target = *Handle != NULL ? *Handle : (EFI_HANDLE)GuestPoolReserve (Database->HandlePool, HANDLE_SIZE);
  for (Index = 0; Index < Count; Index++) {
    Database->Entries[Database->Count].Guid      = Guids[Index];
    Database->Entries[Database->Count].Handle    = Target;
    Database->Entries[Database->Count].Interface = Interfaces[Index];
    Database->Count++;
  }

  *Handle = Target;
  return EFI_SUCCESS;
}

// The first installation of Guid from position *Position on; *Position moves past it.
static EFI_STATUS
GuestHandleLocateFrom (CONST GUEST_HANDLE_DATABASE *Database, CONST EFI_GUID *Guid, UINTN *Position, VOID **Interface)
{
  UINTN Index;

  for (Index = *Position; Index < Database->Count; Index++) {
    if (GuestGuidEqual (&Database->Entries[Index].Guid, Guid)) {
      *Interface = Database->Entries[Index].Interface;
      *Position  = Index + 1;
      return EFI_SUCCESS;
    }
  }

  *Interface = NULL;
  return EFI_NOT_FOUND;
}

static EFI_STATUS
GuestHandleLocate (CONST GUEST_HANDLE_DATABASE *Database, CONST EFI_GUID *Guid, VOID **Interface)
{
  UINTN Position = 0;

  return GuestHandleLocateFrom (Database, Guid, &Position, Interface);
}

// --- Pool ---

// UEFI 2.x AllocatePool: types from EfiMaxMemoryType up to the OEM range are reserved, and
// persistent and unaccepted memory are not pool memory.
static BOOLEAN
GuestIsBootPoolType (UINT32 Type)
{
  if ((Type >= EfiMaxMemoryType) && (Type < 0x70000000U)) {
    return FALSE;
  }

  return (BOOLEAN)(Type != EfiPersistentMemory && Type != EfiUnacceptedMemoryType);
}

// PI 1.x, volume 4, SmmAllocatePool: SMRAM holds runtime-services pool only.
static BOOLEAN
GuestIsSmmPoolType (UINT32 Type)
{
  return (BOOLEAN)(Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData);
}

static EFI_STATUS
GuestAllocate (GUEST_POOL *Pool, BOOLEAN ValidType, UINT32 Type, UINTN Size, VOID **Buffer)
{
  UINT64 Address;

  if ((Buffer == NULL) || !ValidType) {
    return EFI_INVALID_PARAMETER;
  }

  Address = GuestPoolAllocate (Pool, Type, Size);
  if (Address == 0) {
    return EFI_OUT_OF_RESOURCES;
  }

  *Buffer = (VOID *)Address;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
GuestUnusedService (VOID)
{
  GUEST_CALL Call;

  GuestCallBegin (&Call, "UnusedService", -1);
  return GuestCallEnd (&Call, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI
GuestAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  GUEST_CALL Call;

  if (GuestCallBegin (&Call, "AllocatePool", BoardServiceAllocatePool)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  return GuestCallEnd (
      &Call, GuestAllocate (&gGuestPlatform.BootPool, GuestIsBootPoolType (PoolType), PoolType, Size, Buffer));
}

// UEFI 2.x FreePool and PI SmmFreePool: anything but an outstanding allocation of this pool is an
// invalid Buffer.
EFI_STATUS EFIAPI
GuestFreePool (IN VOID *Buffer)
{
  GUEST_CALL Call;

  if (GuestCallBegin (&Call, "FreePool", BoardServiceFreePool)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  return GuestCallEnd (&Call,
                       GuestPoolFree (&gGuestPlatform.BootPool, (UINT64)Buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI
GuestSmmAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  GUEST_CALL Call;

  if (GuestCallBegin (&Call, "SmmAllocatePool", BoardServiceSmmAllocatePool)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  return GuestCallEnd (&Call,
                       GuestAllocate (&gGuestPlatform.Smram, GuestIsSmmPoolType (PoolType), PoolType, Size, Buffer));
}

EFI_STATUS EFIAPI
GuestSmmFreePool (IN VOID *Buffer)
{
  GUEST_CALL Call;

  if (GuestCallBegin (&Call, "SmmFreePool", BoardServiceSmmFreePool)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  return GuestCallEnd (&Call,
                       GuestPoolFree (&gGuestPlatform.Smram, (UINT64)Buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

// --- Protocols ---

EFI_STATUS EFIAPI
GuestLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface)
{
  GUEST_CALL Call;

  if (GuestCallBegin (&Call, "LocateProtocol", BoardServiceLocateProtocol)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  if ((Protocol == NULL) || (Interface == NULL)) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  if (Registration != NULL) {
    // A registration key finds only what is new for it, and the boot services' own
    // RegisterProtocolNotify is not offered, so no key has anything new.
    *Interface = NULL;
    return GuestCallEnd (&Call, EFI_NOT_FOUND);
  }

  return GuestCallEnd (&Call, GuestHandleLocate (&gGuestPlatform.BootHandles, Protocol, Interface));
}

// The bytes of a device path, its end node included; 0 for one whose nodes do not chain.
static UINTN
GuestDevicePathSize (CONST VOID *Path)
{
  CONST UINT8 *Bytes = (CONST UINT8 *)Path;
  UINTN        Size  = 0;

  if (Path == NULL) {
    return 0;
  }

  for (;;) {
    CONST UINT8 *Node   = Bytes + Size;
    UINTN        Length = Node[2] | ((UINTN)Node[3] << 8);

    if (Length < PATH_NODE_HEADER) {
      return 0;
    }

    Size += Length;
    if ((Node[0] == END_OF_PATH_TYPE) && (Node[1] == END_OF_ENTIRE_PATH)) {
      return Size;
    }
  }
}

static BOOLEAN
GuestDevicePathInstalled (CONST VOID *Path)
{
  CONST GUEST_HANDLE_DATABASE *Database = &gGuestPlatform.BootHandles;
  UINTN                        Size     = GuestDevicePathSize (Path);
  UINTN                        Index;

  if (Size == 0) {
    return FALSE;
  }

  for (Index = 0; Index < Database->Count; Index++) {
    if (!GuestGuidEqual (&Database->Entries[Index].Guid, &mDevicePathProtocolGuid)) {
      continue;
    }

    if ((GuestDevicePathSize (Database->Entries[Index].Interface) == Size) &&
        (GuestCompare (Database->Entries[Index].Interface, Path, Size) == 0)) {
      return TRUE;
    }
  }

  return FALSE;
}

// The pairs are GUID pointer / interface pointer, up to a NULL GUID pointer (UEFI 2.x, section
// 7.3), read as Microsoft x64 variadic arguments before the fault rule applies, as the emulated
// platform reads them.
EFI_STATUS EFIAPI
GuestInstallMultipleProtocolInterfaces (IN OUT EFI_HANDLE *Handle, ...)
{
  EFI_GUID   Guids[GUEST_MAX_PAIRS];
  VOID      *Interfaces[GUEST_MAX_PAIRS];
  UINTN      Count = 0;
  UINTN      Index;
  VA_LIST    Arguments;
  GUEST_CALL Call;

  VA_START (Arguments, Handle);
  for (;;) {
    CONST EFI_GUID *Guid = VA_ARG (Arguments, EFI_GUID *);

    if (Guid == NULL) {
      break;
    }

    if (Count == GUEST_MAX_PAIRS) {
      GuestFail ("more protocol pairs in one call than the guest holds");
    }

    Guids[Count]      = *Guid;
    Interfaces[Count] = VA_ARG (Arguments, VOID *);
    Count++;
  }

  VA_END (Arguments);

  if (GuestCallBegin (&Call, "InstallMultipleProtocolInterfaces", BoardServiceInstallMultipleProtocolInterfaces)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  if (Handle == NULL) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  // A device path that some handle already carries would make two handles for one device.
  for (Index = 0; Index < Count; Index++) {
    if (GuestGuidEqual (&Guids[Index], &mDevicePathProtocolGuid) && GuestDevicePathInstalled (Interfaces[Index])) {
      return GuestCallEnd (&Call, EFI_ALREADY_STARTED);
    }
  }

  return GuestCallEnd (&Call, GuestHandleInstall (&gGuestPlatform.BootHandles, Handle, Guids, Interfaces, Count));
}

static VOID
GuestRunNotifications (CONST EFI_GUID *Guid, VOID *Interface, EFI_HANDLE Handle)
{
  // A notification may register or cancel others: those registered now run at the next install,
  // and one cancelled before its turn does not run.
  UINT64 RegisteredBefore = gGuestPlatform.NextRegistrationSequence;
  UINT64 Next             = 0;

  for (;;) {
    UINTN             Index;
    EFI_SMM_NOTIFY_FN Function = NULL;
    EFI_GUID          Protocol = *Guid;

    for (Index = 0; Index < gGuestPlatform.RegistrationCount; Index++) {
      GUEST_REGISTRATION *Entry = &gGuestPlatform.Registrations[Index];

      if (GuestGuidEqual (&Entry->Protocol, Guid) && (Entry->Sequence >= Next) &&
          (Entry->Sequence < RegisteredBefore)) {
        Function = Entry->Function;
        Next     = Entry->Sequence + 1;
        break;
      }
    }

    if (Function == NULL) {
      return;
    }

    // PI leaves what the notification answers unused.
    Function (&Protocol, Interface, Handle);
  }
}

EFI_STATUS
GuestInstallSmmProtocol (CONST EFI_GUID *Guid, VOID *Interface, EFI_HANDLE *Handle)
{
  EFI_HANDLE  Local  = NULL;
  EFI_HANDLE *Target = Handle != NULL ? Handle : &Local;
  EFI_STATUS  Status;

  Status = GuestHandleInstall (&gGuestPlatform.SmmHandles, Target, Guid, &Interface, 1);
  if (!EFI_ERROR (Status)) {
    GuestRunNotifications (Guid, Interface, *Target);
  }

  return Status;
}

EFI_STATUS EFIAPI
GuestSmmInstallProtocolInterface (IN OUT EFI_HANDLE    *UserHandle,
                                  IN EFI_GUID          *Protocol,
                                  IN EFI_INTERFACE_TYPE InterfaceType,
                                  IN VOID              *Interface)
{
  GUEST_CALL Call;

  if (GuestCallBegin (&Call, "SmmInstallProtocolInterface", BoardServiceSmmInstallProtocolInterface)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  if ((UserHandle == NULL) || (Protocol == NULL) || (InterfaceType != EFI_NATIVE_INTERFACE)) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  return GuestCallEnd (&Call, GuestInstallSmmProtocol (Protocol, Interface, UserHandle));
}

EFI_STATUS EFIAPI
GuestSmmLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface)
{
  GUEST_CALL Call;
  UINTN      Index;

  if (GuestCallBegin (&Call, "SmmLocateProtocol", BoardServiceSmmLocateProtocol)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  if ((Protocol == NULL) || (Interface == NULL)) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  if (Registration == NULL) {
    return GuestCallEnd (&Call, GuestHandleLocate (&gGuestPlatform.SmmHandles, Protocol, Interface));
  }

  // PI 1.x, volume 4, after UEFI LocateProtocol: with a registration key, the next installation
  // of the protocol since the registration that no call has given yet. A key that is not a
  // registration of this protocol matches nothing.
  for (Index = 0; Index < gGuestPlatform.RegistrationCount; Index++) {
    GUEST_REGISTRATION *Entry = &gGuestPlatform.Registrations[Index];

    if ((Entry->Registration == Registration) && GuestGuidEqual (&Entry->Protocol, Protocol)) {
      return GuestCallEnd (
          &Call, GuestHandleLocateFrom (&gGuestPlatform.SmmHandles, Protocol, &Entry->NextInstallation, Interface));
    }
  }

  *Interface = NULL;
  return GuestCallEnd (&Call, EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI
GuestSmmRegisterProtocolNotify (IN CONST EFI_GUID *Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID **Registration)
{
  GUEST_CALL          Call;
  UINTN               Index;
  GUEST_REGISTRATION *Entry;

  if (GuestCallBegin (&Call, "SmmRegisterProtocolNotify", BoardServiceSmmRegisterProtocolNotify)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  if ((Protocol == NULL) || (Registration == NULL)) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  if (Function != NULL) {
    if (gGuestPlatform.RegistrationCount == GUEST_MAX_REGISTRATIONS) {
      GuestFail ("the notification table is full");
    }

    // Registration values are never given back, so a stale one cannot cancel a newer one.
    Entry                   = &gGuestPlatform.Registrations[gGuestPlatform.RegistrationCount++];
    Entry->Protocol         = *Protocol;
    Entry->Function         = Function;
    Entry->Registration     = GuestPoolReserve (&gGuestPlatform.Smram, REGISTRATION_SIZE);
    Entry->NextInstallation = gGuestPlatform.SmmHandles.Count;
    Entry->Sequence         = gGuestPlatform.NextRegistrationSequence++;
    *Registration           = Entry->Registration;
    return GuestCallEnd (&Call, EFI_SUCCESS);
  }

  // PI 1.x, volume 4: a NULL Function cancels the registration *Registration of that protocol.
  for (Index = 0; Index < gGuestPlatform.RegistrationCount; Index++) {
    Entry = &gGuestPlatform.Registrations[Index];
    if ((Entry->Registration == *Registration) && GuestGuidEqual (&Entry->Protocol, Protocol)) {
      GuestCopy (Entry, Entry + 1, (gGuestPlatform.RegistrationCount - Index - 1) * sizeof (GUEST_REGISTRATION));
      gGuestPlatform.RegistrationCount--;
      return GuestCallEnd (&Call, EFI_SUCCESS);
    }
  }

  return GuestCallEnd (&Call, EFI_NOT_FOUND);
}

// --- SMM_BASE2 and SMM_ACCESS2 ---

EFI_STATUS EFIAPI
GuestInSmm (IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram)
{
  GUEST_CALL Call;

  GuestCallBegin (&Call, "InSmm", -1);
  if ((This == NULL) || (InSmram == NULL)) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  // The image's constructors and entry run at load, as a DXE-phase SMM driver's do: not in SMM.
  *InSmram = FALSE;
  return GuestCallEnd (&Call, EFI_SUCCESS);
}

EFI_STATUS EFIAPI
GuestGetSmstLocation (IN CONST EFI_SMM_BASE2_PROTOCOL *This, IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  GUEST_CALL Call;

  if (GuestCallBegin (&Call, "GetSmstLocation", BoardServiceGetSmstLocation)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  if ((This == NULL) || (Smst == NULL)) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  *Smst = gGuestPlatform.Smst;
  return GuestCallEnd (&Call, EFI_SUCCESS);
}

// PI 1.x, volume 4, section 5.3: SMRAM cannot be opened once locked.
EFI_STATUS EFIAPI
GuestOpenSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  GUEST_CALL Call;

  GuestCallBegin (&Call, "Open", -1);
  if (This == NULL) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  if (gGuestPlatform.SmmAccess2->LockState) {
    return GuestCallEnd (&Call, EFI_DEVICE_ERROR);
  }

  gGuestPlatform.SmmAccess2->OpenState = TRUE;
  return GuestCallEnd (&Call, EFI_SUCCESS);
}

EFI_STATUS EFIAPI
GuestCloseSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  GUEST_CALL Call;

  GuestCallBegin (&Call, "Close", -1);
  if (This == NULL) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  gGuestPlatform.SmmAccess2->OpenState = FALSE;
  return GuestCallEnd (&Call, EFI_SUCCESS);
}

EFI_STATUS EFIAPI
GuestLockSmram (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  GUEST_CALL Call;

  GuestCallBegin (&Call, "Lock", -1);
  if (This == NULL) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  gGuestPlatform.SmmAccess2->LockState = TRUE;
  return GuestCallEnd (&Call, EFI_SUCCESS);
}

// SMRAM in two ranges of whole pages, the first where the SMM core itself lives.
#define GUEST_SMRAM_RANGES 2

EFI_STATUS EFIAPI
GuestGetCapabilities (IN CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                      IN OUT UINTN                      *SmramMapSize,
                      IN OUT EFI_SMRAM_DESCRIPTOR       *SmramMap)
{
  GUEST_CALL                      Call;
  CONST EFI_SMM_ACCESS2_PROTOCOL *Access = gGuestPlatform.SmmAccess2;
  UINTN                           Needed = GUEST_SMRAM_RANGES * sizeof (EFI_SMRAM_DESCRIPTOR);
  UINT64                          Chunk = (GUEST_SMRAM_SIZE / GUEST_SMRAM_RANGES) & ~(UINT64)(GUEST_POOL_PAGE_SIZE - 1);
  UINT64                          State;
  UINTN                           Index;

  if (GuestCallBegin (&Call, "GetCapabilities", BoardServiceGetCapabilities)) {
    return GuestCallEnd (&Call, Call.Fault);
  }

  if ((This == NULL) || (SmramMapSize == NULL)) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  if (*SmramMapSize < Needed) {
    *SmramMapSize = Needed;
    return GuestCallEnd (&Call, EFI_BUFFER_TOO_SMALL);
  }

  if (SmramMap == NULL) {
    return GuestCallEnd (&Call, EFI_INVALID_PARAMETER);
  }

  State = (Access->OpenState ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) | (Access->LockState ? EFI_SMRAM_LOCKED : 0);
  for (Index = 0; Index < GUEST_SMRAM_RANGES; Index++) {
    SmramMap[Index].PhysicalStart = GUEST_SMRAM_ADDRESS + Index * Chunk;
    SmramMap[Index].CpuStart      = SmramMap[Index].PhysicalStart;
    SmramMap[Index].PhysicalSize  = Index + 1 == GUEST_SMRAM_RANGES ? GUEST_SMRAM_SIZE - Index * Chunk : Chunk;
    SmramMap[Index].RegionState   = State | EFI_CACHEABLE | (Index == 0 ? EFI_ALLOCATED : 0);
  }

  *SmramMapSize = Needed;
  return GuestCallEnd (&Call, EFI_SUCCESS);
}
