// What the emulated boot services and SMM services do: each member runs the platform core's rules
// (UEFI 2.x, PI 1.x), and the core's hooks reach this instance's pools, call log and clock.
#include <span>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/ServicesState.h"

namespace emu {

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

}  // namespace emu
