// The services' argument checks and statuses under UEFI 2.x and PI 1.x, and the fault rule and
// call log around each call.
#include "Emulator/Core/CoreServices.h"

#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreMemory.h"

// {09576E91-6D3F-11D2-8E39-00A0C969723B}: UEFI 2.x, section 10.2.
static CONST EFI_GUID mCoreDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// UEFI 2.x, section 10.3: a node's header (type, subtype, 16-bit length that counts the header)
// and the node that ends a path.
#define CORE_END_OF_PATH_TYPE   0x7F
#define CORE_END_OF_ENTIRE_PATH 0xFF
#define CORE_PATH_NODE_HEADER   4

// UEFI 2.x, AllocatePool: the first memory type of the OEM range.
#define CORE_OEM_MEMORY_TYPE_FIRST 0x70000000U

BOOLEAN
CoreCallBegin (CORE_SERVICES *Services, CORE_CALL *Call, CONST CORE_CALL_ARGUMENTS *Arguments)
{
  CONST CORE_SERVICE_HOOKS *Hooks = &Services->Hooks;
  UINT64                    Time  = Hooks->Clock != NULL ? Hooks->Clock (Hooks->Context) : 0;

  Call->Service  = Arguments->Service;
  Call->Entry    = Hooks->CallStarted != NULL ? Hooks->CallStarted (Hooks->Context, Arguments, Time) : 0;
  Call->Decision = CoreFaultsOnCall (Services->Faults, Arguments->Service);
  return CoreFaultAnswersAlone (&Call->Decision);
}

EFI_STATUS
CoreCallEnd (CORE_SERVICES *Services, CORE_CALL *Call, EFI_STATUS Status)
{
  CONST CORE_SERVICE_HOOKS *Hooks = &Services->Hooks;
  BOOLEAN                   Injected;
  EFI_STATUS                Answer = CoreFaultOutcome (&Call->Decision, Status, &Injected);

  if (Hooks->CallReturned != NULL) {
    Hooks->CallReturned (Hooks->Context, Call->Service, Call->Entry, Answer, Injected,
                         Hooks->Clock != NULL ? Hooks->Clock (Hooks->Context) : 0);
  }

  return Answer;
}

// --- Pool ---

// UEFI 2.x, AllocatePool: types from EfiMaxMemoryType up to the OEM range are reserved, and
// persistent and unaccepted memory are not pool memory.
static BOOLEAN
CoreIsBootPoolType (UINT32 Type)
{
  if ((Type >= EfiMaxMemoryType) && (Type < CORE_OEM_MEMORY_TYPE_FIRST)) {
    return FALSE;
  }

  return (BOOLEAN)(Type != EfiPersistentMemory && Type != EfiUnacceptedMemoryType);
}

// PI 1.x, volume 4, SmmAllocatePool: SMRAM holds runtime-services pool only.
static BOOLEAN
CoreIsSmmPoolType (UINT32 Type)
{
  return (BOOLEAN)(Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData);
}

static EFI_STATUS
CoreAllocate (CORE_SERVICES *Services, CORE_POOL_ID Pool, BOOLEAN ValidType, UINT32 Type, UINTN Size, VOID **Buffer)
{
  CONST CORE_PLATFORM_MEMORY *Memory = Services->Memory;
  UINT64                      Address;

  if ((Buffer == NULL) || !ValidType) {
    return EFI_INVALID_PARAMETER;
  }

  Address = Memory->Allocate (Memory->Context, Pool, Type, Size);
  if (Address == 0) {
    return EFI_OUT_OF_RESOURCES;
  }

  *Buffer = (VOID *)(UINTN)Address;
  return EFI_SUCCESS;
}

// UEFI 2.x FreePool and PI SmmFreePool: anything but an outstanding allocation of this pool (NULL,
// the inside of a block, a block already freed, the other world's pool, the platform's own
// structures) is an invalid Buffer.
static EFI_STATUS
CoreFree (CORE_SERVICES *Services, CORE_POOL_ID Pool, VOID *Buffer)
{
  CONST CORE_PLATFORM_MEMORY *Memory = Services->Memory;

  return Memory->Free (Memory->Context, Pool, (UINT64)(UINTN)Buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS
CoreAllocatePool (CORE_SERVICES *Services, EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  return CoreAllocate (Services, CorePoolBoot, CoreIsBootPoolType ((UINT32)Type), (UINT32)Type, Size, Buffer);
}

EFI_STATUS
CoreFreePool (CORE_SERVICES *Services, VOID *Buffer)
{
  return CoreFree (Services, CorePoolBoot, Buffer);
}

EFI_STATUS
CoreSmmAllocatePool (CORE_SERVICES *Services, EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  return CoreAllocate (Services, CorePoolSmram, CoreIsSmmPoolType ((UINT32)Type), (UINT32)Type, Size, Buffer);
}

EFI_STATUS
CoreSmmFreePool (CORE_SERVICES *Services, VOID *Buffer)
{
  return CoreFree (Services, CorePoolSmram, Buffer);
}

// --- Device paths ---

EFI_STATUS
CoreDevicePathSize (CONST CORE_SERVICES *Services, CONST VOID *Path, UINTN *Size)
{
  UINT64       Start = (UINT64)(UINTN)Path;
  UINT64       Room  = 0;
  UINT64       Offset;
  CONST UINT8 *Bytes = (CONST UINT8 *)Path;
  UINTN        Index;

  // Only as far as the range the path starts in: past it may lie nothing mapped at all.
  for (Index = 0; Index < Services->KnownMemoryCount; Index++) {
    CONST CORE_MEMORY_RANGE *Range = &Services->KnownMemory[Index];

    if ((Start >= Range->Address) && (Start - Range->Address < Range->Size)) {
      Room = Range->Size - (Start - Range->Address);
      break;
    }
  }

  for (Offset = 0; (Offset < Room) && (Room - Offset >= CORE_PATH_NODE_HEADER);) {
    CONST UINT8 *Node   = Bytes + Offset;
    UINT64       Length = Node[2] | ((UINT64)Node[3] << 8);

    if ((Length < CORE_PATH_NODE_HEADER) || (Length > Room - Offset)) {
      return EFI_INVALID_PARAMETER;
    }

    Offset += Length;
    if ((Node[0] == CORE_END_OF_PATH_TYPE) && (Node[1] == CORE_END_OF_ENTIRE_PATH)) {
      *Size = (UINTN)Offset;
      return EFI_SUCCESS;
    }
  }

  return EFI_INVALID_PARAMETER;
}

// A device path that some boot handle already carries, compared up to its end.
static BOOLEAN
CoreDevicePathInstalled (CONST CORE_SERVICES *Services, CONST VOID *Path, UINTN Size)
{
  CONST CORE_HANDLE_DATABASE *Database = Services->BootHandles;
  UINTN                       Index;
  UINTN                       OtherSize;

  for (Index = 0; Index < Database->Count; Index++) {
    CONST CORE_PROTOCOL_ENTRY *Entry = &Database->Entries[Index];

    if (!CoreGuidEqual (&Entry->Guid, &mCoreDevicePathProtocolGuid) || (Entry->Interface == NULL)) {
      continue;
    }

    if (!EFI_ERROR (CoreDevicePathSize (Services, Entry->Interface, &OtherSize)) && (OtherSize == Size) &&
        (CoreCompareMem (Entry->Interface, Path, Size) == 0)) {
      return TRUE;
    }
  }

  return FALSE;
}

// --- Protocols ---

EFI_STATUS
CoreLocateProtocol (CORE_SERVICES *Services, CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  if ((Protocol == NULL) || (Interface == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Registration != NULL) {
    // UEFI 2.x: a registration key finds only what is new for it, and the boot services' own
    // RegisterProtocolNotify is not offered, so no key has anything new.
    *Interface = NULL;
    return EFI_NOT_FOUND;
  }

  return CoreHandleLocate (Services->BootHandles, Protocol, Interface);
}

EFI_STATUS
CoreInstallMultipleProtocolInterfaces (CORE_SERVICES            *Services,
                                       EFI_HANDLE               *Handle,
                                       CONST CORE_PROTOCOL_PAIR *Pairs,
                                       UINTN                     Count)
{
  UINTN Index;
  UINTN Size;

  if (Handle == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // UEFI 2.x, InstallMultipleProtocolInterfaces: a device path that some handle already carries
  // would make two handles for one device. One that cannot be read to its end is refused.
  for (Index = 0; Index < Count; Index++) {
    if (!CoreGuidEqual (&Pairs[Index].Guid, &mCoreDevicePathProtocolGuid) || (Pairs[Index].Interface == NULL)) {
      continue;
    }

    if (EFI_ERROR (CoreDevicePathSize (Services, Pairs[Index].Interface, &Size))) {
      return EFI_INVALID_PARAMETER;
    }

    if (CoreDevicePathInstalled (Services, Pairs[Index].Interface, Size)) {
      return EFI_ALREADY_STARTED;
    }
  }

  return CoreHandleInstall (Services->BootHandles, Handle, Pairs, Count);
}

static VOID
CoreNotificationRan (VOID *Context, CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, EFI_STATUS Status)
{
  CONST CORE_SERVICE_HOOKS *Hooks = (CONST CORE_SERVICE_HOOKS *)Context;

  if (Hooks->NotificationRan != NULL) {
    Hooks->NotificationRan (Hooks->Context, Protocol, Function, Status);
  }
}

static EFI_STATUS
CoreNotifyCall (VOID *Context, EFI_SMM_NOTIFY_FN Function, CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  CONST CORE_SERVICE_HOOKS *Hooks = (CONST CORE_SERVICE_HOOKS *)Context;

  if (Hooks->CallNotification != NULL) {
    return Hooks->CallNotification (Hooks->Context, Function, Protocol, Interface, Handle);
  }

  return Function (Protocol, Interface, Handle);
}

EFI_STATUS
CoreInstallSmmProtocol (CORE_SERVICES *Services, CONST EFI_GUID *Guid, VOID *Interface, EFI_HANDLE *Handle)
{
  EFI_HANDLE         Local  = NULL;
  EFI_HANDLE        *Target = Handle != NULL ? Handle : &Local;
  CORE_PROTOCOL_PAIR Pair;
  EFI_STATUS         Status;

  Pair.Guid      = *Guid;
  Pair.Interface = Interface;
  Status         = CoreHandleInstall (Services->SmmHandles, Target, &Pair, 1);
  if (!EFI_ERROR (Status)) {
    CoreRunNotifications (Services->Registrations, &Pair.Guid, Interface, *Target, &CoreNotificationRan,
                          &CoreNotifyCall, &Services->Hooks);
  }

  return Status;
}

EFI_STATUS
CoreSmmInstallProtocolInterface (
    CORE_SERVICES *Services, EFI_HANDLE *Handle, CONST EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface)
{
  if ((Handle == NULL) || (Protocol == NULL) || (Type != EFI_NATIVE_INTERFACE)) {
    return EFI_INVALID_PARAMETER;
  }

  return CoreInstallSmmProtocol (Services, Protocol, Interface, Handle);
}

EFI_STATUS
CoreSmmLocateProtocol (CORE_SERVICES *Services, CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  CORE_REGISTRATION *Entry;

  if ((Protocol == NULL) || (Interface == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Registration == NULL) {
    return CoreHandleLocate (Services->SmmHandles, Protocol, Interface);
  }

  // PI 1.x, volume 4, after UEFI LocateProtocol: with a registration key, the next installation
  // of the protocol since the registration that no call has given yet. A key that is not a
  // registration of this protocol matches nothing.
  Entry = CoreRegistrationFind (Services->Registrations, Protocol, Registration);
  if (Entry == NULL) {
    *Interface = NULL;
    return EFI_NOT_FOUND;
  }

  return CoreHandleLocateFrom (Services->SmmHandles, Protocol, &Entry->NextInstallation, Interface);
}

EFI_STATUS
CoreSmmRegisterProtocolNotify (CORE_SERVICES    *Services,
                               CONST EFI_GUID   *Protocol,
                               EFI_SMM_NOTIFY_FN Function,
                               VOID            **Registration)
{
  if ((Protocol == NULL) || (Registration == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Function != NULL) {
    return CoreRegistrationAdd (Services->Registrations, Protocol, Function, Services->SmmHandles->Count, Registration);
  }

  // PI 1.x, volume 4: a NULL Function cancels the registration *Registration of that protocol.
  return CoreRegistrationCancel (Services->Registrations, Protocol, *Registration);
}

// --- SMM_BASE2 and SMM_ACCESS2 ---

EFI_STATUS
CoreInSmm (CORE_SERVICES *Services, CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram)
{
  (VOID) Services;
  if ((This == NULL) || (InSmram == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The image's constructors and entry run at load, as a DXE-phase SMM driver's do: not in SMM.
  *InSmram = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS
CoreGetSmstLocation (CORE_SERVICES *Services, CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  if ((This == NULL) || (Smst == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Smst = Services->Smst;
  return EFI_SUCCESS;
}

// PI 1.x, volume 4, section 5.3: SMRAM cannot be opened once locked.
EFI_STATUS
CoreOpenSmram (CORE_SERVICES *Services, EFI_SMM_ACCESS2_PROTOCOL *This)
{
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Services->SmmAccess2->LockState) {
    return EFI_DEVICE_ERROR;
  }

  Services->SmmAccess2->OpenState = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS
CoreCloseSmram (CORE_SERVICES *Services, EFI_SMM_ACCESS2_PROTOCOL *This)
{
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Services->SmmAccess2->OpenState = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS
CoreLockSmram (CORE_SERVICES *Services, EFI_SMM_ACCESS2_PROTOCOL *This)
{
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Services->SmmAccess2->LockState = TRUE;
  return EFI_SUCCESS;
}

VOID
CoreSmramMap (CONST CORE_SERVICES *Services, EFI_SMRAM_DESCRIPTOR *Map)
{
  CONST EFI_SMM_ACCESS2_PROTOCOL *Access = Services->SmmAccess2;
  UINT32                          Count  = Services->SmramRanges;
  UINT64                          Chunk;
  UINT64                          State;
  UINT32                          Index;

  if (Count == 0) {
    return;
  }

  Chunk = (Services->SmramSize / Count) & ~(BOARD_PAGE_SIZE - 1);
  State = (Access->OpenState ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) | (Access->LockState ? EFI_SMRAM_LOCKED : 0);
  for (Index = 0; Index < Count; Index++) {
    Map[Index].PhysicalStart = Services->SmramAddress + Index * Chunk;
    Map[Index].CpuStart      = Map[Index].PhysicalStart;
    Map[Index].PhysicalSize  = Index + 1 == Count ? Services->SmramSize - Index * Chunk : Chunk;
    // The first range is where the SMM core itself lives.
    Map[Index].RegionState = State | EFI_CACHEABLE | (Index == 0 ? EFI_ALLOCATED : 0);
  }
}

EFI_STATUS
CoreGetCapabilities (CORE_SERVICES                  *Services,
                     CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                     UINTN                          *SmramMapSize,
                     EFI_SMRAM_DESCRIPTOR           *SmramMap)
{
  UINTN Needed;

  if ((This == NULL) || (SmramMapSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Needed = Services->SmramRanges * sizeof (EFI_SMRAM_DESCRIPTOR);
  if (*SmramMapSize < Needed) {
    *SmramMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  if ((SmramMap == NULL) && (Needed != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  CoreSmramMap (Services, SmramMap);
  *SmramMapSize = Needed;
  return EFI_SUCCESS;
}
