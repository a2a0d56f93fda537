// The emulated UEFI boot services and PI SMM services: the C tables, their EFIAPI functions and
// the state they reach.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/Services.h"
#include "Emulator/Services/TableHeader.h"

namespace emu {
namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kMinimumSmramSize = 64 << 10;
constexpr size_t kHandleSize = 8;
constexpr size_t kRegistrationSize = 8;
constexpr size_t kCpuSaveStateSize = 0x400;
constexpr char16_t kFirmwareVendor[] = u"Emulated Platform";

ServicesSettings Validated(ServicesSettings settings) {
  if (settings.smram_size < kMinimumSmramSize || settings.smram_size % kPageSize != 0) {
    throw std::invalid_argument("SMRAM is a multiple of 4 KiB, at least 64 KiB");
  }
  if (settings.smram_ranges > settings.smram_size / kPageSize) {
    throw std::invalid_argument("each SMRAM range holds at least 4 KiB");
  }
  return settings;
}

// UEFI 2.x, EFI_BOOT_SERVICES.AllocatePool: types from EfiMaxMemoryType up to the OEM range
// (0x70000000) are reserved, and persistent and unaccepted memory are not pool memory.
bool IsBootPoolType(EFI_MEMORY_TYPE type) {
  const auto value = static_cast<uint32_t>(type);
  if (value >= EfiMaxMemoryType && value < 0x70000000u) return false;
  return value != EfiPersistentMemory && value != EfiUnacceptedMemoryType;
}

// PI 1.x, volume 4, SmmAllocatePool: SMRAM holds runtime-services pool only.
bool IsSmmPoolType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

// Which handle database, pool and configuration table a service works on.
enum class World { kBoot, kSmm };

}  // namespace

// What the tables reach: one per live Services.
class ServicesState {
 public:
  explicit ServicesState(ServicesSettings settings);

  // Runs one service call under the fault rule and logs it.
  template <typename Body>
  EFI_STATUS Serve(std::string_view service, Body body) {
    const size_t index = calls_.size();
    calls_.push_back({std::string(service), EFI_ABORTED, false});
    const std::optional<EFI_STATUS> fault = faults_.OnCall(service);
    EFI_STATUS status;
    if (fault && EFI_ERROR(*fault)) {
      status = *fault;
    } else {
      status = body();
      if (fault && !EFI_ERROR(status)) status = *fault;
    }
    calls_[index].status = status;
    calls_[index].returned = true;
    if (observer_) {
      // A copy: the observer may make logged calls of its own.
      const Services::Call call = calls_[index];
      observer_(call);
    }
    return status;
  }

  // The services, after the fault rule.
  EFI_STATUS AllocatePool(World world, EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(World world, VOID* buffer);
  EFI_STATUS LocateProtocol(World world, const EFI_GUID* protocol, VOID** interface) const;
  EFI_STATUS InstallProtocols(EFI_HANDLE* handle,
                              std::span<const std::pair<EFI_GUID, void*>> pairs);
  EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                         EFI_INTERFACE_TYPE type, VOID* interface);
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                    VOID** registration);
  EFI_STATUS GetSmstLocation(const void* self, EFI_SMM_SYSTEM_TABLE2** smst) const;
  EFI_STATUS InSmm(const void* self, BOOLEAN* in_smram) const;
  EFI_STATUS GetCapabilities(const void* self, UINTN* size, EFI_SMRAM_DESCRIPTOR* map) const;
  EFI_STATUS OpenSmram(EFI_SMM_ACCESS2_PROTOCOL* self);
  EFI_STATUS CloseSmram(EFI_SMM_ACCESS2_PROTOCOL* self);
  EFI_STATUS LockSmram(EFI_SMM_ACCESS2_PROTOCOL* self);

  void AddConfigurationTable(World world, const EFI_GUID& guid, void* table);
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramMap() const;
  std::vector<Notification> Notifications() const;

  const ServicesSettings& settings() const { return settings_; }
  const MappedMemory& smram_memory() const { return smram_memory_; }
  Pool& boot_arena() { return boot_arena_; }
  Pool& smram() { return smram_; }
  const Pool& boot_arena() const { return boot_arena_; }
  const Pool& smram() const { return smram_; }
  FaultInjector& faults() { return faults_; }
  HandleDatabase& boot_handles() { return boot_handles_; }
  HandleDatabase& smm_handles() { return smm_handles_; }
  const std::vector<Services::Call>& calls() const { return calls_; }
  void SetCallObserver(Services::CallObserver observer) { observer_ = std::move(observer); }

  EFI_SYSTEM_TABLE* system_table() const { return system_table_; }
  EFI_SMM_SYSTEM_TABLE2* smst() const { return smst_; }
  EFI_SMM_BASE2_PROTOCOL* smm_base2() const { return smm_base2_; }
  EFI_SMM_ACCESS2_PROTOCOL* smm_access2() const { return smm_access2_; }
  EFI_HANDLE image_handle() const { return image_handle_; }
  void* hob_list() const { return hob_list_; }
  void* smm_hob_list() const { return smm_hob_list_; }

 private:
  struct Registration {
    EFI_GUID protocol;
    EFI_SMM_NOTIFY_FN function;
    void* registration;
  };

  Pool& PoolOf(World world) { return world == World::kSmm ? smram_ : boot_arena_; }
  const HandleDatabase& DatabaseOf(World world) const {
    return world == World::kSmm ? smm_handles_ : boot_handles_;
  }
  void BuildBootTables();
  void BuildSmmTables();
  void BuildHobLists();
  void RunNotifications(const EFI_GUID& guid, void* interface, EFI_HANDLE handle);
  CHAR16* VendorString(Pool& pool);

  ServicesSettings settings_;
  MappedMemory boot_memory_;
  MappedMemory smram_memory_;
  Pool boot_arena_;
  Pool smram_;
  FaultInjector faults_;
  HandleDatabase boot_handles_;
  HandleDatabase smm_handles_;
  std::vector<Services::Call> calls_;
  Services::CallObserver observer_;
  std::vector<Registration> registrations_;

  EFI_SYSTEM_TABLE* system_table_ = nullptr;
  EFI_BOOT_SERVICES* boot_services_ = nullptr;
  EFI_RUNTIME_SERVICES* runtime_services_ = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst_ = nullptr;
  EFI_SMM_BASE2_PROTOCOL* smm_base2_ = nullptr;
  EFI_SMM_ACCESS2_PROTOCOL* smm_access2_ = nullptr;
  EFI_HANDLE image_handle_ = nullptr;
  void* hob_list_ = nullptr;
  void* smm_hob_list_ = nullptr;
};

namespace {

// The state of the live Services; the tables reach it only through this pointer.
ServicesState* g_live = nullptr;

template <typename Body>
EFI_STATUS Serve(std::string_view service, Body body) {
  ServicesState* state = g_live;
  // A table pointer kept past the end of its platform.
  if (state == nullptr) return EFI_NOT_READY;
  return state->Serve(service, [&] { return body(*state); });
}

// --- The EFIAPI functions of the tables ---

EFI_STATUS EFIAPI EmulatedUnusedService() {
  return Serve("UnusedService", [](ServicesState&) { return EFI_UNSUPPORTED; });
}

EFI_STATUS EFIAPI EmulatedAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return Serve("AllocatePool", [&](ServicesState& state) {
    return state.AllocatePool(World::kBoot, PoolType, Size, Buffer);
  });
}

EFI_STATUS EFIAPI EmulatedFreePool(VOID* Buffer) {
  return Serve("FreePool",
               [&](ServicesState& state) { return state.FreePool(World::kBoot, Buffer); });
}

EFI_STATUS EFIAPI EmulatedLocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  (void)Registration;  // only meaningful with RegisterProtocolNotify, which is not emulated
  return Serve("LocateProtocol", [&](ServicesState& state) {
    return state.LocateProtocol(World::kBoot, Protocol, Interface);
  });
}

EFI_STATUS EFIAPI EmulatedInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  // GUID pointer / interface pointer pairs up to a NULL GUID pointer (UEFI 2.x, section 7.3).
  std::vector<std::pair<EFI_GUID, void*>> pairs;
  VA_LIST arguments;
  VA_START(arguments, Handle);
  for (;;) {
    const EFI_GUID* guid = VA_ARG(arguments, EFI_GUID*);
    if (guid == nullptr) break;
    void* interface = VA_ARG(arguments, void*);
    pairs.emplace_back(*guid, interface);
  }
  VA_END(arguments);
  return Serve("InstallMultipleProtocolInterfaces",
               [&](ServicesState& state) { return state.InstallProtocols(Handle, pairs); });
}

EFI_STATUS EFIAPI EmulatedSmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return Serve("SmmAllocatePool", [&](ServicesState& state) {
    return state.AllocatePool(World::kSmm, PoolType, Size, Buffer);
  });
}

EFI_STATUS EFIAPI EmulatedSmmFreePool(VOID* Buffer) {
  return Serve("SmmFreePool",
               [&](ServicesState& state) { return state.FreePool(World::kSmm, Buffer); });
}

EFI_STATUS EFIAPI EmulatedSmmInstallProtocolInterface(EFI_HANDLE* UserHandle, EFI_GUID* Protocol,
                                                      EFI_INTERFACE_TYPE InterfaceType,
                                                      VOID* Interface) {
  return Serve("SmmInstallProtocolInterface", [&](ServicesState& state) {
    return state.SmmInstallProtocolInterface(UserHandle, Protocol, InterfaceType, Interface);
  });
}

EFI_STATUS EFIAPI EmulatedSmmLocateProtocol(EFI_GUID* Protocol, VOID* Registration,
                                            VOID** Interface) {
  (void)Registration;  // the position of a notification's search: not emulated
  return Serve("SmmLocateProtocol", [&](ServicesState& state) {
    return state.LocateProtocol(World::kSmm, Protocol, Interface);
  });
}

EFI_STATUS EFIAPI EmulatedSmmRegisterProtocolNotify(const EFI_GUID* Protocol,
                                                    EFI_SMM_NOTIFY_FN Function,
                                                    VOID** Registration) {
  return Serve("SmmRegisterProtocolNotify", [&](ServicesState& state) {
    return state.RegisterProtocolNotify(Protocol, Function, Registration);
  });
}

EFI_STATUS EFIAPI EmulatedInSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram) {
  return Serve("InSmm", [&](ServicesState& state) { return state.InSmm(This, InSmram); });
}

EFI_STATUS EFIAPI EmulatedGetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This,
                                          EFI_SMM_SYSTEM_TABLE2** Smst) {
  return Serve("GetSmstLocation",
               [&](ServicesState& state) { return state.GetSmstLocation(This, Smst); });
}

EFI_STATUS EFIAPI EmulatedSmramOpen(EFI_SMM_ACCESS2_PROTOCOL* This) {
  return Serve("Open", [&](ServicesState& state) { return state.OpenSmram(This); });
}

EFI_STATUS EFIAPI EmulatedSmramClose(EFI_SMM_ACCESS2_PROTOCOL* This) {
  return Serve("Close", [&](ServicesState& state) { return state.CloseSmram(This); });
}

EFI_STATUS EFIAPI EmulatedSmramLock(EFI_SMM_ACCESS2_PROTOCOL* This) {
  return Serve("Lock", [&](ServicesState& state) { return state.LockSmram(This); });
}

EFI_STATUS EFIAPI EmulatedGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                          EFI_SMRAM_DESCRIPTOR* SmramMap) {
  return Serve("GetCapabilities", [&](ServicesState& state) {
    return state.GetCapabilities(This, SmramMapSize, SmramMap);
  });
}

// Each function has exactly the type of the slot it fills.
static_assert(std::is_same_v<decltype(&EmulatedUnusedService), EFI_UNUSED_SERVICE>);
static_assert(std::is_same_v<decltype(&EmulatedAllocatePool), EFI_ALLOCATE_POOL>);
static_assert(std::is_same_v<decltype(&EmulatedFreePool), EFI_FREE_POOL>);
static_assert(std::is_same_v<decltype(&EmulatedLocateProtocol), EFI_LOCATE_PROTOCOL>);
static_assert(std::is_same_v<decltype(&EmulatedInstallMultipleProtocolInterfaces),
                             EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES>);
static_assert(std::is_same_v<decltype(&EmulatedSmmAllocatePool), EFI_SMM_ALLOCATE_POOL>);
static_assert(std::is_same_v<decltype(&EmulatedSmmFreePool), EFI_SMM_FREE_POOL>);
static_assert(std::is_same_v<decltype(&EmulatedSmmInstallProtocolInterface),
                             EFI_SMM_INSTALL_PROTOCOL_INTERFACE>);
static_assert(std::is_same_v<decltype(&EmulatedSmmLocateProtocol), EFI_SMM_LOCATE_PROTOCOL>);
static_assert(
    std::is_same_v<decltype(&EmulatedSmmRegisterProtocolNotify), EFI_SMM_REGISTER_PROTOCOL_NOTIFY>);
static_assert(std::is_same_v<decltype(&EmulatedInSmm), EFI_SMM_INSIDE_OUT2>);
static_assert(std::is_same_v<decltype(&EmulatedGetSmstLocation), EFI_SMM_GET_SMST_LOCATION2>);
static_assert(std::is_same_v<decltype(&EmulatedSmramOpen), EFI_SMM_OPEN2>);
static_assert(std::is_same_v<decltype(&EmulatedSmramClose), EFI_SMM_CLOSE2>);
static_assert(std::is_same_v<decltype(&EmulatedSmramLock), EFI_SMM_LOCK2>);
static_assert(std::is_same_v<decltype(&EmulatedGetCapabilities), EFI_SMM_CAPABILITIES2>);

// Puts the unused service into every 8-byte slot in [first, end) of `table`; the caller then
// sets the slots and fields that mean something else.
void FillUnusedSlots(void* table, size_t first, size_t end) {
  const EFI_UNUSED_SERVICE unused = EmulatedUnusedService;
  for (size_t offset = first; offset + sizeof(unused) <= end; offset += sizeof(unused)) {
    std::memcpy(static_cast<uint8_t*>(table) + offset, &unused, sizeof(unused));
  }
}

template <typename T>
T* Place(Pool& pool) {
  return static_cast<T*>(pool.Reserve(sizeof(T)));
}

}  // namespace

// --- The state ---

ServicesState::ServicesState(ServicesSettings settings)
    : settings_(Validated(std::move(settings))),
      boot_memory_(Services::kBootArenaAddress, Services::kBootArenaSize),
      smram_memory_(Services::kSmramAddress, settings_.smram_size),
      boot_arena_(boot_memory_.address(), boot_memory_.size(), settings_.pool_fill),
      smram_(smram_memory_.address(), smram_memory_.size(), settings_.pool_fill),
      boot_handles_([this] { return boot_arena_.Reserve(kHandleSize); }),
      smm_handles_([this] { return smram_.Reserve(kHandleSize); }) {
  BuildBootTables();
  BuildSmmTables();
  BuildHobLists();
}

CHAR16* ServicesState::VendorString(Pool& pool) {
  auto* text = static_cast<CHAR16*>(pool.Reserve(sizeof(kFirmwareVendor)));
  std::memcpy(text, kFirmwareVendor, sizeof(kFirmwareVendor));
  return text;
}

void ServicesState::BuildBootTables() {
  const uint32_t revision = settings_.system_table_revision;

  runtime_services_ = Place<EFI_RUNTIME_SERVICES>(boot_arena_);
  FillUnusedSlots(runtime_services_, sizeof(EFI_TABLE_HEADER), sizeof(EFI_RUNTIME_SERVICES));
  SealTable(&runtime_services_->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, revision,
            sizeof(EFI_RUNTIME_SERVICES));

  boot_services_ = Place<EFI_BOOT_SERVICES>(boot_arena_);
  FillUnusedSlots(boot_services_, sizeof(EFI_TABLE_HEADER), sizeof(EFI_BOOT_SERVICES));
  boot_services_->Reserved = nullptr;
  boot_services_->AllocatePool = EmulatedAllocatePool;
  boot_services_->FreePool = EmulatedFreePool;
  boot_services_->LocateProtocol = EmulatedLocateProtocol;
  boot_services_->InstallMultipleProtocolInterfaces = EmulatedInstallMultipleProtocolInterfaces;
  SealTable(&boot_services_->Hdr, EFI_BOOT_SERVICES_SIGNATURE, revision, sizeof(EFI_BOOT_SERVICES));

  system_table_ = Place<EFI_SYSTEM_TABLE>(boot_arena_);
  system_table_->FirmwareVendor = VendorString(boot_arena_);
  system_table_->FirmwareRevision = Services::kFirmwareRevision;
  system_table_->RuntimeServices = runtime_services_;
  system_table_->BootServices = boot_services_;
  SealTable(&system_table_->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, revision, sizeof(EFI_SYSTEM_TABLE));

  smm_base2_ = Place<EFI_SMM_BASE2_PROTOCOL>(boot_arena_);
  smm_base2_->InSmm = EmulatedInSmm;
  smm_base2_->GetSmstLocation = EmulatedGetSmstLocation;
  smm_access2_ = Place<EFI_SMM_ACCESS2_PROTOCOL>(boot_arena_);
  smm_access2_->Open = EmulatedSmramOpen;
  smm_access2_->Close = EmulatedSmramClose;
  smm_access2_->Lock = EmulatedSmramLock;
  smm_access2_->GetCapabilities = EmulatedGetCapabilities;
  smm_access2_->LockState = FALSE;
  smm_access2_->OpenState = FALSE;
  auto install_on_new_handle = [this](const EFI_GUID& guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    const std::pair<EFI_GUID, void*> protocol{guid, interface};
    boot_handles_.Install(&handle, {&protocol, 1});
  };
  install_on_new_handle(kSmmBase2ProtocolGuid, smm_base2_);
  install_on_new_handle(kSmmAccess2ProtocolGuid, smm_access2_);

  image_handle_ = boot_arena_.Reserve(kHandleSize);
}

void ServicesState::BuildSmmTables() {
  smst_ = Place<EFI_SMM_SYSTEM_TABLE2>(smram_);
  FillUnusedSlots(smst_, sizeof(EFI_TABLE_HEADER), sizeof(EFI_SMM_SYSTEM_TABLE2));
  smst_->SmmFirmwareVendor = VendorString(smram_);
  // The revision's slot is 8 bytes wide; clear the padding the fill wrote.
  std::memset(&smst_->SmmFirmwareRevision, 0, sizeof(UINT64));
  smst_->SmmFirmwareRevision = Services::kFirmwareRevision;
  smst_->SmmAllocatePool = EmulatedSmmAllocatePool;
  smst_->SmmFreePool = EmulatedSmmFreePool;
  smst_->CurrentlyExecutingCpu = 0;
  smst_->NumberOfCpus = 1;
  smst_->CpuSaveStateSize = Place<UINTN>(smram_);
  smst_->CpuSaveStateSize[0] = kCpuSaveStateSize;
  smst_->CpuSaveState = Place<VOID*>(smram_);
  smst_->CpuSaveState[0] = smram_.Reserve(kCpuSaveStateSize);
  smst_->NumberOfTableEntries = 0;
  smst_->SmmConfigurationTable = nullptr;
  smst_->SmmInstallProtocolInterface = EmulatedSmmInstallProtocolInterface;
  smst_->SmmRegisterProtocolNotify = EmulatedSmmRegisterProtocolNotify;
  smst_->SmmLocateProtocol = EmulatedSmmLocateProtocol;
  SealTable(&smst_->Hdr, SMM_SMST_SIGNATURE, EFI_SMM_SYSTEM_TABLE_REVISION,
            sizeof(EFI_SMM_SYSTEM_TABLE2));
}

void ServicesState::BuildHobLists() {
  HobListContents contents;
  contents.memory_bottom = boot_memory_.address();
  contents.memory_top = boot_memory_.address() + boot_memory_.size();
  if (settings_.tsc_frequency_hob) {
    GuidHob frequency{kTscFrequencyGuid, std::vector<uint8_t>(sizeof(uint64_t))};
    std::memcpy(frequency.data.data(), &*settings_.tsc_frequency_hob, sizeof(uint64_t));
    contents.guid_hobs.push_back(std::move(frequency));
  }
  contents.guid_hobs.insert(contents.guid_hobs.end(), settings_.guid_hobs.begin(),
                            settings_.guid_hobs.end());

  auto place = [&](Pool& pool) {
    const size_t size = BuildHobList(0, contents).size();
    void* list = pool.Reserve(size);
    const std::vector<uint8_t> bytes = BuildHobList(reinterpret_cast<uint64_t>(list), contents);
    std::memcpy(list, bytes.data(), bytes.size());
    return list;
  };
  hob_list_ = place(boot_arena_);
  if (settings_.hob_list_in_uefi_config_table)
    AddConfigurationTable(World::kBoot, kHobListGuid, hob_list_);
  if (settings_.hob_list_in_smm_config_table) {
    smm_hob_list_ = place(smram_);
    AddConfigurationTable(World::kSmm, kHobListGuid, smm_hob_list_);
  }
}

EFI_STATUS ServicesState::AllocatePool(World world, EFI_MEMORY_TYPE type, UINTN size,
                                       VOID** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  const bool valid = world == World::kSmm ? IsSmmPoolType(type) : IsBootPoolType(type);
  if (!valid) return EFI_INVALID_PARAMETER;
  const std::optional<uint64_t> address = PoolOf(world).Allocate(type, size);
  if (!address) return EFI_OUT_OF_RESOURCES;
  *buffer = reinterpret_cast<VOID*>(*address);
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::FreePool(World world, VOID* buffer) {
  const bool freed = PoolOf(world).Free(reinterpret_cast<uint64_t>(buffer));
  return freed ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS ServicesState::LocateProtocol(World world, const EFI_GUID* protocol,
                                         VOID** interface) const {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  return DatabaseOf(world).Locate(*protocol, interface);
}

EFI_STATUS ServicesState::InstallProtocols(EFI_HANDLE* handle,
                                           std::span<const std::pair<EFI_GUID, void*>> pairs) {
  return boot_handles_.Install(handle, pairs);
}

EFI_STATUS ServicesState::SmmInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                      EFI_INTERFACE_TYPE type, VOID* interface) {
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return InstallSmmProtocol(*protocol, interface, handle);
}

EFI_STATUS ServicesState::InstallSmmProtocol(const EFI_GUID& guid, void* interface,
                                             EFI_HANDLE* handle) {
  EFI_HANDLE local = nullptr;
  EFI_HANDLE* target = handle != nullptr ? handle : &local;
  const std::pair<EFI_GUID, void*> pair{guid, interface};
  const EFI_STATUS status = smm_handles_.Install(target, {&pair, 1});
  if (!EFI_ERROR(status)) RunNotifications(guid, interface, *target);
  return status;
}

void ServicesState::RunNotifications(const EFI_GUID& guid, void* interface, EFI_HANDLE handle) {
  // A notification may register or cancel others; those registered now run at the next install,
  // and one cancelled before its turn does not run.
  std::vector<void*> due;
  for (const Registration& entry : registrations_) {
    if (entry.protocol == guid) due.push_back(entry.registration);
  }
  for (void* registration : due) {
    const auto found =
        std::find_if(registrations_.begin(), registrations_.end(),
                     [&](const Registration& entry) { return entry.registration == registration; });
    if (found == registrations_.end()) continue;
    const EFI_SMM_NOTIFY_FN function = found->function;
    const EFI_GUID protocol = guid;
    // PI leaves what the notification answers unused.
    (void)function(&protocol, interface, handle);
  }
}

EFI_STATUS ServicesState::RegisterProtocolNotify(const EFI_GUID* protocol,
                                                 EFI_SMM_NOTIFY_FN function, VOID** registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function != nullptr) {
    // Registration values are never given back, so a stale one cannot cancel a newer one.
    void* token = smram_.Reserve(kRegistrationSize);
    registrations_.push_back({*protocol, function, token});
    *registration = token;
    return EFI_SUCCESS;
  }
  // PI 1.x, volume 4: a NULL Function cancels the registration *Registration of that protocol.
  const auto found =
      std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& entry) {
        return entry.registration == *registration && entry.protocol == *protocol;
      });
  if (found == registrations_.end()) return EFI_NOT_FOUND;
  registrations_.erase(found);
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::GetSmstLocation(const void* self, EFI_SMM_SYSTEM_TABLE2** smst) const {
  if (self == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  *smst = smst_;
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::InSmm(const void* self, BOOLEAN* in_smram) const {
  if (self == nullptr || in_smram == nullptr) return EFI_INVALID_PARAMETER;
  // The image's constructors and entry run at load, as a DXE-phase SMM driver's do: not in SMM.
  *in_smram = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::GetCapabilities(const void* self, UINTN* size,
                                          EFI_SMRAM_DESCRIPTOR* map) const {
  if (self == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<EFI_SMRAM_DESCRIPTOR> ranges = SmramMap();
  const UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr && needed != 0) return EFI_INVALID_PARAMETER;
  if (needed != 0) std::memcpy(map, ranges.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

// PI 1.x, volume 4, section 5.3: SMRAM cannot be opened once locked.
EFI_STATUS ServicesState::OpenSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (smm_access2_->LockState) return EFI_DEVICE_ERROR;
  smm_access2_->OpenState = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::CloseSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  smm_access2_->OpenState = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::LockSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  smm_access2_->LockState = TRUE;
  return EFI_SUCCESS;
}

std::vector<EFI_SMRAM_DESCRIPTOR> ServicesState::SmramMap() const {
  std::vector<EFI_SMRAM_DESCRIPTOR> ranges;
  const unsigned count = settings_.smram_ranges;
  if (count == 0) return ranges;
  const uint64_t base = smram_memory_.address();
  const uint64_t total = smram_memory_.size();
  const uint64_t chunk = (total / count) & ~uint64_t{kPageSize - 1};
  const uint64_t access = (smm_access2_->OpenState ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) |
                          (smm_access2_->LockState ? EFI_SMRAM_LOCKED : 0);
  for (unsigned i = 0; i < count; ++i) {
    EFI_SMRAM_DESCRIPTOR range{};
    range.PhysicalStart = base + i * chunk;
    range.CpuStart = range.PhysicalStart;
    range.PhysicalSize = i + 1 == count ? total - i * chunk : chunk;
    // The first range is where the SMM core itself lives.
    range.RegionState = access | EFI_CACHEABLE | (i == 0 ? EFI_ALLOCATED : 0);
    ranges.push_back(range);
  }
  return ranges;
}

void ServicesState::AddConfigurationTable(World world, const EFI_GUID& guid, void* table) {
  const bool smm = world == World::kSmm;
  Pool& pool = PoolOf(world);
  EFI_CONFIGURATION_TABLE*& entries =
      smm ? smst_->SmmConfigurationTable : system_table_->ConfigurationTable;
  UINTN& count = smm ? smst_->NumberOfTableEntries : system_table_->NumberOfTableEntries;
  auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(pool.Reserve((count + 1) * sizeof(*entries)));
  if (count != 0) std::memcpy(grown, entries, count * sizeof(*entries));
  grown[count].VendorGuid = guid;
  grown[count].VendorTable = table;
  if (entries != nullptr) pool.Release(entries);
  entries = grown;
  ++count;
  UpdateTableCrc(smm ? &smst_->Hdr : &system_table_->Hdr);
}

std::vector<Notification> ServicesState::Notifications() const {
  std::vector<Notification> result;
  for (const Registration& entry : registrations_) {
    result.push_back({entry.protocol, reinterpret_cast<uint64_t>(entry.function),
                      reinterpret_cast<uint64_t>(entry.registration)});
  }
  return result;
}

// --- Services ---

Services::Services(ServicesSettings settings) {
  if (g_live != nullptr) {
    throw std::logic_error(
        "one emulated platform at a time: its service tables reach it through one pointer");
  }
  state_ = std::make_unique<ServicesState>(std::move(settings));
  g_live = state_.get();
}

Services::~Services() { g_live = nullptr; }

EFI_SYSTEM_TABLE* Services::system_table() { return state_->system_table(); }
EFI_SMM_SYSTEM_TABLE2* Services::smst() { return state_->smst(); }
EFI_SMM_BASE2_PROTOCOL* Services::smm_base2() { return state_->smm_base2(); }
EFI_SMM_ACCESS2_PROTOCOL* Services::smm_access2() { return state_->smm_access2(); }
EFI_HANDLE Services::image_handle() { return state_->image_handle(); }
FaultInjector& Services::faults() { return state_->faults(); }
HandleDatabase& Services::boot_handles() { return state_->boot_handles(); }
const HandleDatabase& Services::boot_handles() const { return state_->boot_handles(); }
HandleDatabase& Services::smm_handles() { return state_->smm_handles(); }
const HandleDatabase& Services::smm_handles() const { return state_->smm_handles(); }
std::vector<PoolAllocation> Services::boot_pool() const {
  return state_->boot_arena().allocations();
}
std::vector<PoolAllocation> Services::smm_pool() const { return state_->smram().allocations(); }
std::vector<Notification> Services::smm_notifications() const { return state_->Notifications(); }
std::vector<EFI_SMRAM_DESCRIPTOR> Services::smram_map() const { return state_->SmramMap(); }
bool Services::InSmram(uint64_t address, size_t size) const {
  return state_->smram_memory().Contains(address, size);
}
void* Services::hob_list() { return state_->hob_list(); }
void* Services::smm_hob_list() { return state_->smm_hob_list(); }
EFI_STATUS Services::InstallSmmProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle) {
  return state_->InstallSmmProtocol(guid, interface, handle);
}
void Services::AddSmmConfigurationTable(const EFI_GUID& guid, void* table) {
  state_->AddConfigurationTable(World::kSmm, guid, table);
}
void Services::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  state_->AddConfigurationTable(World::kBoot, guid, table);
}
const std::vector<Services::Call>& Services::calls() const { return state_->calls(); }
void Services::SetCallObserver(CallObserver observer) {
  state_->SetCallObserver(std::move(observer));
}

}  // namespace emu
