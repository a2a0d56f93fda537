// The EFIAPI function of every slot the platform serves: the caller's arguments into a record for
// the log, the core's service run on the live services under the fault rule.
#include "Emulator/Core/CoreEntryPoints.h"

#include "Emulator/Core/Board.h"

// Zero-initialised, so no constructor runs on any target.
CORE_SERVICES *gCoreLiveServices = NULL;

// A slot's parameter as the record carries it.
#define CORE_ARGUMENT(Value) ((UINT64)(UINTN)(Value))

// Runs Body, a core service over Services, as the call Record describes under the fault rule: an
// injected error answers without Body running, having written its rule's output through Output
// (the slot's output pointer, or NULL for a slot without one) if the rule writes one.
#define CORE_ENTRY_SERVE(Record, Output, Body)                                        \
  do {                                                                                \
    CORE_SERVICES *Services = gCoreLiveServices;                                      \
    CORE_CALL      Call_;                                                             \
    BOOLEAN        DirectionFlag_ = CoreClearDirectionFlag ();                        \
                                                                                      \
    if (Services == NULL) {                                                           \
      return EFI_NOT_READY;                                                           \
    }                                                                                 \
                                                                                      \
    if (DirectionFlag_ && (Services->Hooks.DirectionFlagSet != NULL)) {               \
      Services->Hooks.DirectionFlagSet (Services->Hooks.Context, &(Record),           \
                                        (UINT64)(UINTN)__builtin_return_address (0)); \
    }                                                                                 \
                                                                                      \
    if (CoreCallBegin (Services, &Call_, &(Record))) {                                \
      CoreFaultWrite (&Call_.Decision, (Output));                                     \
      return CoreCallEnd (Services, &Call_, EFI_ABORTED);                             \
    }                                                                                 \
                                                                                      \
    return CoreCallEnd (Services, &Call_, (Body));                                    \
  } while (FALSE)

static EFI_STATUS EFIAPI
CoreEntryUnused (VOID)
{
  CONST CORE_CALL_ARGUMENTS Record = {-1, "UnusedService", 0, {0}, NULL, 0};

  CORE_ENTRY_SERVE (Record, NULL, EFI_UNSUPPORTED);
}

// --- EFI_BOOT_SERVICES ---

static EFI_STATUS EFIAPI
CoreEntryAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  CONST CORE_CALL_ARGUMENTS Record = {BoardServiceAllocatePool,
                                      "AllocatePool",
                                      3,
                                      {CORE_ARGUMENT (PoolType), CORE_ARGUMENT (Size), CORE_ARGUMENT (Buffer)},
                                      NULL,
                                      0};

  CORE_ENTRY_SERVE (Record, Buffer, CoreAllocatePool (Services, PoolType, Size, Buffer));
}

static EFI_STATUS EFIAPI
CoreEntryFreePool (IN VOID *Buffer)
{
  CONST CORE_CALL_ARGUMENTS Record = {BoardServiceFreePool, "FreePool", 1, {CORE_ARGUMENT (Buffer)}, NULL, 0};

  CORE_ENTRY_SERVE (Record, NULL, CoreFreePool (Services, Buffer));
}

static EFI_STATUS EFIAPI
CoreEntryLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface)
{
  CONST CORE_CALL_ARGUMENTS Record = {
      BoardServiceLocateProtocol,
      "LocateProtocol",
      3,
      {CORE_ARGUMENT (Protocol), CORE_ARGUMENT (Registration), CORE_ARGUMENT (Interface)},
      NULL,
      0};

  CORE_ENTRY_SERVE (Record, Interface, CoreLocateProtocol (Services, Protocol, Registration, Interface));
}

// The pairs are GUID pointer / interface pointer, up to a NULL GUID pointer (UEFI 2.x, section
// 7.3), Microsoft x64 variadic arguments (VA_LIST of the kit's Base.h is the ms_abi one on every
// build). They are read before the fault rule applies, so that the log holds them either way; past
// what the core holds, the call is refused whole rather than installing a part of it.
static EFI_STATUS EFIAPI
CoreEntryInstallMultipleProtocolInterfaces (IN OUT EFI_HANDLE *Handle, ...)
{
  CORE_PROTOCOL_PAIR Pairs[CORE_MAX_PROTOCOL_PAIRS];
  UINTN              Count   = 0;
  BOOLEAN            TooMany = FALSE;
  VA_LIST            Arguments;

  VA_START (Arguments, Handle);
  for (;;) {
    CONST EFI_GUID *Guid = VA_ARG (Arguments, EFI_GUID *);

    if (Guid == NULL) {
      break;
    }

    if (Count == CORE_MAX_PROTOCOL_PAIRS) {
      TooMany = TRUE;
      break;
    }

    Pairs[Count].Guid      = *Guid;
    Pairs[Count].Interface = VA_ARG (Arguments, VOID *);
    Count++;
  }

  VA_END (Arguments);

  CONST CORE_CALL_ARGUMENTS Record = {BoardServiceInstallMultipleProtocolInterfaces,
                                      "InstallMultipleProtocolInterfaces",
                                      1,
                                      {CORE_ARGUMENT (Handle)},
                                      Pairs,
                                      Count};

  CORE_ENTRY_SERVE (Record, NULL,
                    TooMany ? EFI_OUT_OF_RESOURCES
                            : CoreInstallMultipleProtocolInterfaces (Services, Handle, Pairs, Count));
}

// --- EFI_SMM_SYSTEM_TABLE2 ---

static EFI_STATUS EFIAPI
CoreEntrySmmAllocatePool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  CONST CORE_CALL_ARGUMENTS Record = {BoardServiceSmmAllocatePool,
                                      "SmmAllocatePool",
                                      3,
                                      {CORE_ARGUMENT (PoolType), CORE_ARGUMENT (Size), CORE_ARGUMENT (Buffer)},
                                      NULL,
                                      0};

  CORE_ENTRY_SERVE (Record, Buffer, CoreSmmAllocatePool (Services, PoolType, Size, Buffer));
}

static EFI_STATUS EFIAPI
CoreEntrySmmFreePool (IN VOID *Buffer)
{
  CONST CORE_CALL_ARGUMENTS Record = {BoardServiceSmmFreePool, "SmmFreePool", 1, {CORE_ARGUMENT (Buffer)}, NULL, 0};

  CORE_ENTRY_SERVE (Record, NULL, CoreSmmFreePool (Services, Buffer));
}

static EFI_STATUS EFIAPI
CoreEntrySmmInstallProtocolInterface (IN OUT EFI_HANDLE    *UserHandle,
                                      IN EFI_GUID          *Protocol,
                                      IN EFI_INTERFACE_TYPE InterfaceType,
                                      IN VOID              *Interface)
{
  CONST CORE_CALL_ARGUMENTS Record = {
      BoardServiceSmmInstallProtocolInterface,
      "SmmInstallProtocolInterface",
      4,
      {CORE_ARGUMENT (UserHandle), CORE_ARGUMENT (Protocol), CORE_ARGUMENT (InterfaceType), CORE_ARGUMENT (Interface)},
      NULL,
      0};

  CORE_ENTRY_SERVE (Record, NULL,
                    CoreSmmInstallProtocolInterface (Services, UserHandle, Protocol, InterfaceType, Interface));
}

static EFI_STATUS EFIAPI
CoreEntrySmmRegisterProtocolNotify (IN CONST EFI_GUID *Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID **Registration)
{
  CONST CORE_CALL_ARGUMENTS Record = {
      BoardServiceSmmRegisterProtocolNotify,
      "SmmRegisterProtocolNotify",
      3,
      {CORE_ARGUMENT (Protocol), CORE_ARGUMENT (Function), CORE_ARGUMENT (Registration)},
      NULL,
      0};

  CORE_ENTRY_SERVE (Record, Registration, CoreSmmRegisterProtocolNotify (Services, Protocol, Function, Registration));
}

static EFI_STATUS EFIAPI
CoreEntrySmmLocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface)
{
  CONST CORE_CALL_ARGUMENTS Record = {
      BoardServiceSmmLocateProtocol,
      "SmmLocateProtocol",
      3,
      {CORE_ARGUMENT (Protocol), CORE_ARGUMENT (Registration), CORE_ARGUMENT (Interface)},
      NULL,
      0};

  CORE_ENTRY_SERVE (Record, Interface, CoreSmmLocateProtocol (Services, Protocol, Registration, Interface));
}

// --- EFI_SMM_BASE2_PROTOCOL ---

static EFI_STATUS EFIAPI
CoreEntryInSmm (IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram)
{
  CONST CORE_CALL_ARGUMENTS Record = {-1, "InSmm", 2, {CORE_ARGUMENT (This), CORE_ARGUMENT (InSmram)}, NULL, 0};

  CORE_ENTRY_SERVE (Record, NULL, CoreInSmm (Services, This, InSmram));
}

static EFI_STATUS EFIAPI
CoreEntryGetSmstLocation (IN CONST EFI_SMM_BASE2_PROTOCOL *This, IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  CONST CORE_CALL_ARGUMENTS Record = {
      BoardServiceGetSmstLocation, "GetSmstLocation", 2, {CORE_ARGUMENT (This), CORE_ARGUMENT (Smst)}, NULL, 0};

  CORE_ENTRY_SERVE (Record, (VOID **)Smst, CoreGetSmstLocation (Services, This, Smst));
}

// --- EFI_SMM_ACCESS2_PROTOCOL ---

static EFI_STATUS EFIAPI
CoreEntryOpen (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  CONST CORE_CALL_ARGUMENTS Record = {-1, "Open", 1, {CORE_ARGUMENT (This)}, NULL, 0};

  CORE_ENTRY_SERVE (Record, NULL, CoreOpenSmram (Services, This));
}

static EFI_STATUS EFIAPI
CoreEntryClose (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  CONST CORE_CALL_ARGUMENTS Record = {-1, "Close", 1, {CORE_ARGUMENT (This)}, NULL, 0};

  CORE_ENTRY_SERVE (Record, NULL, CoreCloseSmram (Services, This));
}

static EFI_STATUS EFIAPI
CoreEntryLock (IN EFI_SMM_ACCESS2_PROTOCOL *This)
{
  CONST CORE_CALL_ARGUMENTS Record = {-1, "Lock", 1, {CORE_ARGUMENT (This)}, NULL, 0};

  CORE_ENTRY_SERVE (Record, NULL, CoreLockSmram (Services, This));
}

static EFI_STATUS EFIAPI
CoreEntryGetCapabilities (IN CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                          IN OUT UINTN                      *SmramMapSize,
                          IN OUT EFI_SMRAM_DESCRIPTOR       *SmramMap)
{
  CONST CORE_CALL_ARGUMENTS Record = {BoardServiceGetCapabilities,
                                      "GetCapabilities",
                                      3,
                                      {CORE_ARGUMENT (This), CORE_ARGUMENT (SmramMapSize), CORE_ARGUMENT (SmramMap)},
                                      NULL,
                                      0};

  CORE_ENTRY_SERVE (Record, NULL, CoreGetCapabilities (Services, This, SmramMapSize, SmramMap));
}

// In the order of CORE_SERVICE_FUNCTIONS; each initialiser must have its slot's exact type.
CONST CORE_SERVICE_FUNCTIONS gCoreEntryPoints = {
    &CoreEntryUnused,
    &CoreEntryAllocatePool,
    &CoreEntryFreePool,
    &CoreEntryLocateProtocol,
    &CoreEntryInstallMultipleProtocolInterfaces,
    &CoreEntrySmmAllocatePool,
    &CoreEntrySmmFreePool,
    &CoreEntrySmmInstallProtocolInterface,
    &CoreEntrySmmRegisterProtocolNotify,
    &CoreEntrySmmLocateProtocol,
    &CoreEntryInSmm,
    &CoreEntryGetSmstLocation,
    &CoreEntryOpen,
    &CoreEntryClose,
    &CoreEntryLock,
    &CoreEntryGetCapabilities,
};
