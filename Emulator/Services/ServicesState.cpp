// What the emulated boot services and SMM services do, under the UEFI 2.x and PI 1.x rules.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"
#include "Emulator/Services/ServicesState.h"
#include "Emulator/Services/TableHeader.h"

namespace emu {
namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kMinimumSmramSize = 64 << 10;
constexpr size_t kHandleSize = 8;
constexpr size_t kRegistrationSize = 8;
// Room in the call log for a boot's calls from the start (a default boot makes ten).
constexpr size_t kExpectedCalls = 10;

ServicesSettings Validated(ServicesSettings settings) {
  if (settings.smram_size < kMinimumSmramSize || settings.smram_size % kPageSize != 0) {
    throw std::invalid_argument("SMRAM is a multiple of 4 KiB, at least 64 KiB");
  }
  if (settings.smram_ranges > settings.smram_size / kPageSize) {
    throw std::invalid_argument("each SMRAM range holds at least 4 KiB");
  }
  return settings;
}

// The 32-bit field the caller passed, OEM and operating-system types included.
uint32_t TypeValue(EFI_MEMORY_TYPE type) { return static_cast<uint32_t>(type); }

// UEFI 2.x, EFI_BOOT_SERVICES.AllocatePool: types from EfiMaxMemoryType up to the OEM range
// (0x70000000) are reserved, and persistent and unaccepted memory are not pool memory.
bool IsBootPoolType(EFI_MEMORY_TYPE type) {
  const uint32_t value = TypeValue(type);
  if (value >= EfiMaxMemoryType && value < 0x70000000u) return false;
  return value != EfiPersistentMemory && value != EfiUnacceptedMemoryType;
}

// PI 1.x, volume 4, SmmAllocatePool: SMRAM holds runtime-services pool only.
bool IsSmmPoolType(EFI_MEMORY_TYPE type) {
  const uint32_t value = TypeValue(type);
  return value == EfiRuntimeServicesCode || value == EfiRuntimeServicesData;
}

// UEFI 2.x, section 10.3: a device path is a list of nodes (type, subtype, 16-bit length that
// counts the 4-byte header) that ends with the end-of-entire-path node, which it includes.
constexpr uint8_t kEndOfPathType = 0x7F;
constexpr uint8_t kEndOfEntirePath = 0xFF;
constexpr size_t kNodeHeaderSize = 4;

// The bytes of a device path, end node included; nullopt for one whose nodes do not chain.
std::optional<std::span<const uint8_t>> DevicePathBytes(const void* path) {
  if (path == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(path);
  size_t size = 0;
  for (;;) {
    const uint8_t* node = bytes + size;
    const size_t length = node[2] | size_t{node[3]} << 8;
    if (length < kNodeHeaderSize) return std::nullopt;
    size += length;
    if (node[0] == kEndOfPathType && node[1] == kEndOfEntirePath) return {{bytes, size}};
  }
}

}  // namespace

ServicesState::ServicesState(ServicesSettings settings)
    : settings_(Validated(std::move(settings))),
      boot_memory_(Services::kBootArenaAddress, Services::kBootArenaSize),
      smram_memory_(Services::kSmramAddress, settings_.smram_size),
      boot_arena_(boot_memory_.address(), boot_memory_.size(), settings_.pool_fill,
                  boot_memory_.poisoned()),
      smram_(smram_memory_.address(), smram_memory_.size(), settings_.pool_fill,
             smram_memory_.poisoned()),
      smram_pages_(smram_),
      boot_handles_([this] { return boot_arena_.Reserve(kHandleSize); }),
      smm_handles_([this] { return smram_.Reserve(kHandleSize); }),
      tables_(BuildServiceTables(boot_arena_, smram_, settings_.system_table_revision)) {
  calls_.reserve(kExpectedCalls);
  InstallPlatformProtocols();
  image_handle_ = boot_arena_.Reserve(kHandleSize);
  BuildHobLists();
  // Before the kept pages are held: those are the previous instance's, not part of the build.
  // Holding them last moves no address: the pools hand out from the bottom, and they lie at the
  // top.
  if (!kAddressSanitizer) RememberBuilt();
  HoldKeptPages();
}

void ServicesState::RememberBuilt() {
  built_.boot_books = boot_arena_.books();
  built_.smram_books = smram_.books();
  built_.boot_entries = boot_handles_.entries();
  built_.smm_entries = smm_handles_.entries();
  for (const Pool* pool : {&boot_arena_, &smram_}) {
    for (const MappedMemory::Range& range : pool->written_ranges()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(range.address);
      built_.ranges.push_back(range);
      built_.bytes.insert(built_.bytes.end(), bytes, bytes + range.size);
    }
  }
}

void ServicesState::ReleaseSmramPages() {
  DropKeptSmramPages();
  // Pages still out may carry the protection their user gave them; clearing needs them writable.
  while (!smram_pages_.reserved().empty()) {
    smram_pages_.Release(reinterpret_cast<void*>(smram_pages_.reserved().begin()->first));
  }
}

bool ServicesState::ResetForReuse() {
  if (kAddressSanitizer || built_.ranges.empty()) return false;
  ReleaseSmramPages();
  // The built bytes are put back over their ranges next, and what the pools know holds their
  // fill is as a fresh pool's allocation of it would be: neither needs clearing.
  ClearRanges(boot_arena_.written_ranges(), {built_.ranges, boot_arena_.prefilled()});
  ClearRanges(smram_.written_ranges(), {built_.ranges, smram_.prefilled()});
  const uint8_t* built = built_.bytes.data();
  for (const MappedMemory::Range& range : built_.ranges) {
    std::memcpy(reinterpret_cast<void*>(range.address), built, range.size);
    built += range.size;
  }
  boot_arena_.Restore(built_.boot_books);
  smram_.Restore(built_.smram_books);
  boot_handles_.Restore(built_.boot_entries);
  smm_handles_.Restore(built_.smm_entries);
  faults_.Reset();
  calls_.clear();
  calls_.reserve(kExpectedCalls);
  observer_ = {};
  clock_ = {};
  notification_runs_.clear();
  registrations_.clear();
  next_registration_sequence_ = 0;
  held_kept_.reset();
  return true;
}

ServicesState::~ServicesState() {
  ReleaseSmramPages();
  boot_memory_.Recycle(boot_arena_.written_ranges());
  smram_memory_.Recycle(smram_.written_ranges());
  boot_arena_.LeavePoisoned();
  smram_.LeavePoisoned();
}

namespace {

// Pages of SMRAM kept for the next instance: where, and in which mapping.
struct KeptSmram {
  uint64_t mapping;
  size_t mapping_size;
  MappedMemory::Range pages;
};
std::optional<KeptSmram>& Kept() {
  static std::optional<KeptSmram> kept;
  return kept;
}

}  // namespace

void ServicesState::HoldKeptPages() {
  std::optional<KeptSmram>& kept = Kept();
  if (!kept || kept->mapping != smram_memory_.address() ||
      kept->mapping_size != smram_memory_.size()) {
    return;
  }
  if (smram_pages_.Adopt(kept->pages.address, kept->pages.size)) held_kept_ = kept->pages;
  kept.reset();
}

void ServicesState::KeepSmramPages(void* pages) {
  const auto found = smram_pages_.reserved().find(reinterpret_cast<uint64_t>(pages));
  if (found == smram_pages_.reserved().end()) {
    throw std::invalid_argument("not SMRAM pages that are reserved");
  }
  const MappedMemory::Range range{found->first, found->second};
  smram_pages_.Keep(pages);
  Kept() = KeptSmram{smram_memory_.address(), smram_memory_.size(), range};
}

void* ServicesState::TakeKeptSmramPages(size_t size) {
  if (!held_kept_ || held_kept_->size != size) return nullptr;
  void* pages = reinterpret_cast<void*>(held_kept_->address);
  held_kept_.reset();
  return pages;
}

void ServicesState::DropKeptSmramPages() {
  if (!held_kept_) return;
  smram_pages_.Release(reinterpret_cast<void*>(held_kept_->address));
  held_kept_.reset();
}

void ServicesState::InstallPlatformProtocols() {
  auto install_on_new_handle = [this](const EFI_GUID& guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    const std::pair<EFI_GUID, void*> protocol{guid, interface};
    boot_handles_.Install(&handle, {&protocol, 1});
  };
  install_on_new_handle(kSmmBase2ProtocolGuid, tables_.smm_base2);
  install_on_new_handle(kSmmAccess2ProtocolGuid, tables_.smm_access2);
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

  // The built list holds addresses of its own (the hand-off HOB's); a described one is placed
  // as its bytes stand.
  auto place = [&](Pool& pool, const std::optional<std::vector<HobSpec>>& described) {
    std::vector<uint8_t> bytes =
        described ? BuildHobs(*described).bytes : BuildHobList(0, contents);
    // A walk reads a header at the list's start even when it holds no HOB, and a damaged list
    // (no end HOB, a last HobLength that jumps past its bytes) is walked beyond its end. A
    // described list is followed by zeroed memory as far as one HOB can reach (HobLength is 16
    // bits), so that such a walk reads a HOB of length 0, which ends it as damaged, on every
    // target alike, and not whatever lies next in the pool.
    constexpr size_t kFurthestHobStep = 0x10000;
    void* list = pool.Reserve(described ? bytes.size() + kFurthestHobStep
                                        : std::max(bytes.size(), sizeof(EFI_HOB_GENERIC_HEADER)));
    if (!described) bytes = BuildHobList(reinterpret_cast<uint64_t>(list), contents);
    if (!bytes.empty()) std::memcpy(list, bytes.data(), bytes.size());  // a list of no HOBs
    return Services::HobListRange{reinterpret_cast<uint64_t>(list), bytes.size()};
  };
  boot_hob_range_ = place(boot_arena_, settings_.described_hob_list);
  hob_list_ = reinterpret_cast<void*>(boot_hob_range_.address);
  if (settings_.hob_list_in_uefi_config_table) AddConfigurationTable(kHobListGuid, hob_list_);
  if (settings_.hob_list_in_smm_config_table) {
    for (unsigned entry = 0; entry < settings_.smm_hob_list_entries; ++entry) {
      smm_hob_ranges_.push_back(place(smram_, settings_.described_smm_hob_list));
      AddSmmConfigurationTable(kHobListGuid,
                               reinterpret_cast<void*>(smm_hob_ranges_.back().address));
    }
    if (!smm_hob_ranges_.empty()) {
      smm_hob_list_ = reinterpret_cast<void*>(smm_hob_ranges_.front().address);
    }
  }
}

// --- Pool ---

EFI_STATUS ServicesState::UnusedService() { return EFI_UNSUPPORTED; }

EFI_STATUS ServicesState::Allocate(Pool& pool, bool valid_type, EFI_MEMORY_TYPE type, UINTN size,
                                   VOID** buffer) {
  if (buffer == nullptr || !valid_type) return EFI_INVALID_PARAMETER;
  const std::optional<uint64_t> address = pool.Allocate(type, size);
  if (!address) return EFI_OUT_OF_RESOURCES;
  *buffer = reinterpret_cast<VOID*>(*address);
  return EFI_SUCCESS;
}

// UEFI 2.x FreePool and PI SmmFreePool: anything but an outstanding allocation of this pool
// (NULL, the inside of a block, a block already freed, the other world's pool, the platform's
// own structures) is an invalid Buffer.
EFI_STATUS ServicesState::Free(Pool& pool, VOID* buffer) {
  return pool.Free(reinterpret_cast<uint64_t>(buffer)) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS ServicesState::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return Allocate(boot_arena_, IsBootPoolType(type), type, size, buffer);
}

EFI_STATUS ServicesState::FreePool(VOID* buffer) { return Free(boot_arena_, buffer); }

EFI_STATUS ServicesState::SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return Allocate(smram_, IsSmmPoolType(type), type, size, buffer);
}

EFI_STATUS ServicesState::SmmFreePool(VOID* buffer) { return Free(smram_, buffer); }

// --- Protocols ---

EFI_STATUS ServicesState::LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  if (registration != nullptr) {
    // UEFI 2.x: a registration key finds only what is new for it, and the boot services' own
    // RegisterProtocolNotify is not emulated, so no key has anything new.
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  return boot_handles_.Locate(*protocol, interface);
}

bool ServicesState::DevicePathInstalled(const void* device_path) const {
  const std::optional<std::span<const uint8_t>> path = DevicePathBytes(device_path);
  if (!path) return false;
  for (const ProtocolEntry& entry : boot_handles_.entries()) {
    if (entry.guid != kDevicePathProtocolGuid) continue;
    const std::optional<std::span<const uint8_t>> other = DevicePathBytes(entry.interface);
    if (other && std::equal(path->begin(), path->end(), other->begin(), other->end())) return true;
  }
  return false;
}

EFI_STATUS ServicesState::InstallProtocols(EFI_HANDLE* handle,
                                           std::span<const std::pair<EFI_GUID, void*>> pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  // UEFI 2.x, InstallMultipleProtocolInterfaces: a device path that some handle already carries
  // would make two handles for one device.
  for (const auto& [guid, interface] : pairs) {
    if (guid == kDevicePathProtocolGuid && DevicePathInstalled(interface)) {
      return EFI_ALREADY_STARTED;
    }
  }
  return boot_handles_.Install(handle, pairs);
}

EFI_STATUS ServicesState::SmmInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol,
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

EFI_STATUS ServicesState::SmmLocateProtocol(EFI_GUID* protocol, VOID* registration,
                                            VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  if (registration == nullptr) return smm_handles_.Locate(*protocol, interface);
  // PI 1.x, volume 4, after UEFI LocateProtocol: with a registration key, the next installation
  // of the protocol since the registration that no call has given yet. A key that is not a
  // registration of this protocol matches nothing.
  const auto found =
      std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& entry) {
        return entry.registration == registration && entry.protocol == *protocol;
      });
  if (found == registrations_.end()) {
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  return smm_handles_.LocateFrom(*protocol, &found->next_installation, interface);
}

void ServicesState::RunNotifications(const EFI_GUID& guid, void* interface, EFI_HANDLE handle) {
  // A notification may register or cancel others; those registered now run at the next install,
  // and one cancelled before its turn does not run. Nothing here lives on the heap: a notification
  // may leave by a jump (a halting breakpoint, a fault), past every destructor of this frame.
  const uint64_t registered_before = next_registration_sequence_;
  uint64_t next = 0;
  for (;;) {
    const auto found =
        std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& entry) {
          return entry.protocol == guid && entry.sequence >= next &&
                 entry.sequence < registered_before;
        });
    if (found == registrations_.end()) break;
    next = found->sequence + 1;
    const EFI_SMM_NOTIFY_FN function = found->function;
    const EFI_GUID protocol = guid;
    // PI leaves what the notification answers unused; the report shows it.
    const EFI_STATUS status = function(&protocol, interface, handle);
    notification_runs_.push_back({guid, reinterpret_cast<uint64_t>(function), status});
  }
}

EFI_STATUS ServicesState::SmmRegisterProtocolNotify(const EFI_GUID* protocol,
                                                    EFI_SMM_NOTIFY_FN function,
                                                    VOID** registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function != nullptr) {
    // Registration values are never given back, so a stale one cannot cancel a newer one.
    void* token = smram_.Reserve(kRegistrationSize);
    registrations_.push_back(
        {*protocol, function, token, smm_handles_.installations(), next_registration_sequence_++});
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

std::vector<Notification> ServicesState::Notifications() const {
  std::vector<Notification> result;
  for (const Registration& entry : registrations_) {
    result.push_back({entry.protocol, reinterpret_cast<uint64_t>(entry.function),
                      reinterpret_cast<uint64_t>(entry.registration)});
  }
  return result;
}

// --- SMM_BASE2 and SMM_ACCESS2 ---

EFI_STATUS ServicesState::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* self,
                                          EFI_SMM_SYSTEM_TABLE2** smst) {
  if (self == nullptr || smst == nullptr) return EFI_INVALID_PARAMETER;
  *smst = tables_.smst;
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* in_smram) {
  if (self == nullptr || in_smram == nullptr) return EFI_INVALID_PARAMETER;
  // The image's constructors and entry run at load, as a DXE-phase SMM driver's do: not in SMM.
  *in_smram = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* size,
                                          EFI_SMRAM_DESCRIPTOR* map) {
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
  if (tables_.smm_access2->LockState) return EFI_DEVICE_ERROR;
  tables_.smm_access2->OpenState = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::CloseSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  tables_.smm_access2->OpenState = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS ServicesState::LockSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  tables_.smm_access2->LockState = TRUE;
  return EFI_SUCCESS;
}

std::vector<EFI_SMRAM_DESCRIPTOR> ServicesState::SmramMap() const {
  std::vector<EFI_SMRAM_DESCRIPTOR> ranges;
  const unsigned count = settings_.smram_ranges;
  if (count == 0) return ranges;
  ranges.reserve(count);
  const uint64_t base = smram_memory_.address();
  const uint64_t total = smram_memory_.size();
  const uint64_t chunk = (total / count) & ~uint64_t{kPageSize - 1};
  const EFI_SMM_ACCESS2_PROTOCOL* access = tables_.smm_access2;
  const uint64_t state = (access->OpenState ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) |
                         (access->LockState ? EFI_SMRAM_LOCKED : 0);
  for (unsigned i = 0; i < count; ++i) {
    EFI_SMRAM_DESCRIPTOR range{};
    range.PhysicalStart = base + i * chunk;
    range.CpuStart = range.PhysicalStart;
    range.PhysicalSize = i + 1 == count ? total - i * chunk : chunk;
    // The first range is where the SMM core itself lives.
    range.RegionState = state | EFI_CACHEABLE | (i == 0 ? EFI_ALLOCATED : 0);
    ranges.push_back(range);
  }
  return ranges;
}

// --- Configuration tables ---

namespace {

// Appends an entry to the configuration table of `header`'s table in `pool`.
void AppendEntry(Pool& pool, EFI_CONFIGURATION_TABLE*& entries, UINTN& count,
                 EFI_TABLE_HEADER* header, const EFI_GUID& guid, void* table) {
  auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(pool.Reserve((count + 1) * sizeof(*entries)));
  if (count != 0) std::memcpy(grown, entries, count * sizeof(*entries));
  grown[count].VendorGuid = guid;
  grown[count].VendorTable = table;
  if (entries != nullptr) pool.Release(entries);
  entries = grown;
  ++count;
  UpdateTableCrc(header);
}

}  // namespace

void ServicesState::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  EFI_SYSTEM_TABLE* system = tables_.system_table;
  AppendEntry(boot_arena_, system->ConfigurationTable, system->NumberOfTableEntries, &system->Hdr,
              guid, table);
}

void ServicesState::AddSmmConfigurationTable(const EFI_GUID& guid, void* table) {
  EFI_SMM_SYSTEM_TABLE2* smst = tables_.smst;
  AppendEntry(smram_, smst->SmmConfigurationTable, smst->NumberOfTableEntries, &smst->Hdr, guid,
              table);
}

}  // namespace emu
