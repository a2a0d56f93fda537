// What the emulated boot services and SMM services do, under the UEFI 2.x and PI 1.x rules.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreHobList.h"
#include "Emulator/Core/CoreTables.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"
#include "Emulator/Services/ServicesState.h"

namespace emu {
namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kMinimumSmramSize = 64 << 10;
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

}  // namespace

ServicesState::ServicesState(ServicesSettings settings, ServicesReuse& reuse)
    : settings_(Validated(std::move(settings))),
      reuse_(reuse),
      boot_memory_(Services::kBootArenaAddress, Services::kBootArenaSize, reuse.mappings()),
      smram_memory_(Services::kSmramAddress, settings_.smram_size, reuse.mappings()),
      boot_arena_(boot_memory_.address(), boot_memory_.size(), settings_.pool_fill,
                  boot_memory_.poisoned()),
      smram_(smram_memory_.address(), smram_memory_.size(), settings_.pool_fill,
             smram_memory_.poisoned()),
      smram_pages_(smram_),
      memory_{this, &ServicesState::CoreAllocate, &ServicesState::CoreFree,
              &ServicesState::CoreReserve, &ServicesState::CoreRelease},
      boot_handles_(memory_, CorePoolBoot),
      smm_handles_(memory_, CorePoolSmram),
      registration_storage_(
          std::make_unique_for_overwrite<CORE_REGISTRATION[]>(kRegistrationCapacity)),
      tables_(BuildServiceTables(memory_, settings_.system_table_revision)) {
  calls_.reserve(kExpectedCalls);
  BindCore();
  InstallPlatformProtocols();
  BuildHobLists();
  // Before the kept pages are held: those are the previous instance's, not part of the build.
  // Holding them last moves no address: the pools hand out from the bottom, and they lie at the
  // top.
  if (!kAddressSanitizer) RememberBuilt();
  HoldKeptPages();
}

void ServicesState::BindCore() {
  CoreRegistrationsInitialize(&registrations_, registration_storage_.get(), kRegistrationCapacity,
                              &memory_, CorePoolSmram);
  known_memory_[0] = {boot_memory_.address(), boot_memory_.size()};
  known_memory_[1] = {smram_memory_.address(), smram_memory_.size()};
  core_.Memory = &memory_;
  core_.BootHandles = boot_handles_.core();
  core_.SmmHandles = smm_handles_.core();
  core_.Registrations = &registrations_;
  core_.Faults = faults_.core();
  core_.Smst = tables_.smst;
  core_.SmmAccess2 = tables_.smm_access2;
  core_.SmramAddress = smram_memory_.address();
  core_.SmramSize = smram_memory_.size();
  core_.SmramRanges = settings_.smram_ranges;
  core_.KnownMemory = known_memory_;
  core_.KnownMemoryCount = std::size(known_memory_);
  core_.Hooks = {this, &ServicesState::CallStarted, &ServicesState::CallReturned,
                 &ServicesState::Clock, &ServicesState::NotificationRan};
}

UINT64 ServicesState::CoreAllocate(VOID* context, CORE_POOL_ID pool, UINT32 type, UINT64 size) {
  return static_cast<ServicesState*>(context)
      ->PoolOf(pool)
      .Allocate(static_cast<EFI_MEMORY_TYPE>(type), size)
      .value_or(0);
}

BOOLEAN ServicesState::CoreFree(VOID* context, CORE_POOL_ID pool, UINT64 address) {
  return static_cast<ServicesState*>(context)->PoolOf(pool).Free(address);
}

VOID* ServicesState::CoreReserve(VOID* context, CORE_POOL_ID pool, UINT64 size) {
  return static_cast<ServicesState*>(context)->PoolOf(pool).TryReserve(size);
}

BOOLEAN ServicesState::CoreRelease(VOID* context, CORE_POOL_ID pool, const VOID* reservation) {
  return static_cast<ServicesState*>(context)->PoolOf(pool).Release(reservation);
}

UINTN ServicesState::CallStarted(VOID* context, INTN service, const CHAR8* name, UINT64 time) {
  auto* self = static_cast<ServicesState*>(context);
  if (service < 0) self->faults_.CountOther(name);
  const size_t index = self->calls_.size();
  self->calls_.push_back(
      {std::string(name), EFI_ABORTED, false, time, std::move(self->pending_arguments_)});
  return index;
}

VOID ServicesState::CallReturned(VOID* context, INTN, UINTN entry, EFI_STATUS status,
                                 BOOLEAN injected, UINT64 time) {
  auto* self = static_cast<ServicesState*>(context);
  Services::Call& call = self->calls_[entry];
  call.status = status;
  call.returned = true;
  call.end_ps = time;
  call.injected = injected;
  if (self->observer_) {
    // A copy: the observer may make logged calls of its own.
    const Services::Call returned = call;
    self->observer_(returned);
  }
}

UINT64 ServicesState::Clock(VOID* context) {
  const auto* self = static_cast<const ServicesState*>(context);
  return self->clock_ ? self->clock_() : 0;
}

VOID ServicesState::NotificationRan(VOID* context, const EFI_GUID* protocol,
                                    EFI_SMM_NOTIFY_FN function, EFI_STATUS status) {
  static_cast<ServicesState*>(context)->notification_runs_.push_back(
      {*protocol, reinterpret_cast<uint64_t>(function), status});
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
  registrations_.Count = 0;
  registrations_.NextSequence = 0;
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

void ServicesState::HoldKeptPages() {
  std::optional<ServicesReuse::KeptSmram>& kept = reuse_.kept_smram();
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
  reuse_.kept_smram() =
      ServicesReuse::KeptSmram{smram_memory_.address(), smram_memory_.size(), range};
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
  const CORE_TABLES tables = tables_.core();
  ThrowIfFailed(
      CoreInstallPlatformProtocols(&memory_, boot_handles_.core(), &tables, &image_handle_));
}

void ServicesState::BuildHobLists() {
  const uint64_t hertz = settings_.tsc_frequency_hob.value_or(0);
  std::vector<CORE_GUID_HOB> guid_hobs;
  guid_hobs.reserve(1 + settings_.guid_hobs.size());
  if (settings_.tsc_frequency_hob) guid_hobs.push_back({&kTscFrequencyGuid, &hertz, sizeof hertz});
  for (const GuidHob& hob : settings_.guid_hobs) guid_hobs.push_back(CoreGuidHob(hob));
  const CORE_HOB_LIST_CONTENTS contents{boot_memory_.address(),
                                        boot_memory_.address() + boot_memory_.size(),
                                        guid_hobs.data(), guid_hobs.size()};
  const auto& boot_described = settings_.described_hob_list;
  const auto& smm_described = settings_.described_smm_hob_list;
  const std::vector<CORE_HOB_SPEC> boot_hobs =
      boot_described ? CoreHobSpecs(*boot_described) : std::vector<CORE_HOB_SPEC>{};
  const std::vector<CORE_HOB_SPEC> smm_hobs =
      smm_described ? CoreHobSpecs(*smm_described) : std::vector<CORE_HOB_SPEC>{};
  const CORE_HOB_LISTS lists{&contents,
                             {boot_described.has_value(), boot_hobs.data(), boot_hobs.size()},
                             {smm_described.has_value(), smm_hobs.data(), smm_hobs.size()},
                             settings_.hob_list_in_uefi_config_table,
                             settings_.hob_list_in_smm_config_table,
                             settings_.smm_hob_list_entries};
  CORE_HOB_LIST_RANGE boot{};
  std::vector<CORE_HOB_LIST_RANGE> smm(
      settings_.hob_list_in_smm_config_table ? settings_.smm_hob_list_entries : 0);
  // Which list a HOB too long for its HobLength is in, for the text of the refusal.
  UINTN default_size = 0;
  const bool default_fits = CoreHobListSize(&contents, &default_size) == EFI_SUCCESS;
  const bool default_used = !boot_described || (lists.InSmmConfigurationTable && !smm_described);
  ThrowIfFailed(
      CoreBuildHobLists(&memory_, tables_.system_table, tables_.smst, &lists, &boot, smm.data()),
      default_used && !default_fits ? kGuidHobTooLong : kHobTooLong);
  boot_hob_range_ = Services::HobListRange{boot.Address, boot.Size};
  hob_list_ = reinterpret_cast<void*>(boot.Address);
  for (const CORE_HOB_LIST_RANGE& range : smm)
    smm_hob_ranges_.push_back({range.Address, range.Size});
  if (!smm_hob_ranges_.empty()) {
    smm_hob_list_ = reinterpret_cast<void*>(smm_hob_ranges_.front().address);
  }
}

// --- The services: the platform core's ---

EFI_STATUS ServicesState::UnusedService() { return EFI_UNSUPPORTED; }

EFI_STATUS ServicesState::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return CoreAllocatePool(&core_, type, size, buffer);
}

EFI_STATUS ServicesState::FreePool(VOID* buffer) { return CoreFreePool(&core_, buffer); }

EFI_STATUS ServicesState::SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return CoreSmmAllocatePool(&core_, type, size, buffer);
}

EFI_STATUS ServicesState::SmmFreePool(VOID* buffer) { return CoreSmmFreePool(&core_, buffer); }

EFI_STATUS ServicesState::LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  return CoreLocateProtocol(&core_, protocol, registration, interface);
}

EFI_STATUS ServicesState::InstallProtocols(EFI_HANDLE* handle,
                                           std::span<const CORE_PROTOCOL_PAIR> pairs) {
  return CoreInstallMultipleProtocolInterfaces(&core_, handle, pairs.data(), pairs.size());
}

EFI_STATUS ServicesState::SmmInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol,
                                                      EFI_INTERFACE_TYPE type, VOID* interface) {
  return CoreSmmInstallProtocolInterface(&core_, handle, protocol, type, interface);
}

EFI_STATUS ServicesState::InstallSmmProtocol(const EFI_GUID& guid, void* interface,
                                             EFI_HANDLE* handle) {
  return CoreInstallSmmProtocol(&core_, &guid, interface, handle);
}

EFI_STATUS ServicesState::SmmLocateProtocol(EFI_GUID* protocol, VOID* registration,
                                            VOID** interface) {
  return CoreSmmLocateProtocol(&core_, protocol, registration, interface);
}

EFI_STATUS ServicesState::SmmRegisterProtocolNotify(const EFI_GUID* protocol,
                                                    EFI_SMM_NOTIFY_FN function,
                                                    VOID** registration) {
  return CoreSmmRegisterProtocolNotify(&core_, protocol, function, registration);
}

std::vector<Notification> ServicesState::Notifications() const {
  std::vector<Notification> result;
  result.reserve(registrations_.Count);
  for (size_t i = 0; i < registrations_.Count; ++i) {
    const CORE_REGISTRATION& entry = registrations_.Entries[i];
    result.push_back({entry.Protocol, reinterpret_cast<uint64_t>(entry.Function),
                      reinterpret_cast<uint64_t>(entry.Registration)});
  }
  return result;
}

EFI_STATUS ServicesState::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* self,
                                          EFI_SMM_SYSTEM_TABLE2** smst) {
  return CoreGetSmstLocation(&core_, self, smst);
}

EFI_STATUS ServicesState::InSmm(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* in_smram) {
  return CoreInSmm(&core_, self, in_smram);
}

EFI_STATUS ServicesState::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* size,
                                          EFI_SMRAM_DESCRIPTOR* map) {
  return CoreGetCapabilities(&core_, self, size, map);
}

EFI_STATUS ServicesState::OpenSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  return CoreOpenSmram(&core_, self);
}

EFI_STATUS ServicesState::CloseSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  return CoreCloseSmram(&core_, self);
}

EFI_STATUS ServicesState::LockSmram(EFI_SMM_ACCESS2_PROTOCOL* self) {
  return CoreLockSmram(&core_, self);
}

std::vector<EFI_SMRAM_DESCRIPTOR> ServicesState::SmramMap() const {
  std::vector<EFI_SMRAM_DESCRIPTOR> ranges(core_.SmramRanges);
  CoreSmramMap(&core_, ranges.data());
  return ranges;
}

// --- Configuration tables ---

void ServicesState::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  ThrowIfFailed(CoreAddConfigurationTable(&memory_, tables_.system_table, &guid, table));
}

void ServicesState::AddSmmConfigurationTable(const EFI_GUID& guid, void* table) {
  ThrowIfFailed(CoreAddSmmConfigurationTable(&memory_, tables_.smst, &guid, table));
}

}  // namespace emu
