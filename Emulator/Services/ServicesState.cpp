// The emulated boot services and SMM services over the platform core's rules (UEFI 2.x, PI 1.x):
// the core's hooks reach this instance's pools, call log and clock.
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
  core_.Hooks = {this,
                 &ServicesState::CallStarted,
                 &ServicesState::CallReturned,
                 &ServicesState::Clock,
                 &ServicesState::NotificationRan,
                 &ServicesState::DirectionFlagSet,
                 &ServicesState::CallNotification};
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

UINTN ServicesState::CallStarted(VOID* context, const CORE_CALL_ARGUMENTS* call, UINT64 time) {
  auto* self = static_cast<ServicesState*>(context);
  if (call->Service < 0) self->faults_.CountOther(call->Name);
  const size_t index = self->calls_.size();
  self->calls_.push_back({std::string(call->Name), EFI_ABORTED, false, time, DescribeCall(*call)});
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

VOID ServicesState::DirectionFlagSet(VOID* context, const CORE_CALL_ARGUMENTS* call,
                                     UINT64 return_address) {
  const auto* self = static_cast<const ServicesState*>(context);
  if (self->direction_flag_handler_ != nullptr) {
    self->direction_flag_handler_(call->Name, return_address);
  }
}

EFI_STATUS ServicesState::CallNotification(VOID* context, EFI_SMM_NOTIFY_FN function,
                                           const EFI_GUID* protocol, VOID* interface,
                                           EFI_HANDLE handle) {
  const auto* self = static_cast<const ServicesState*>(context);
  if (self->notification_caller_ == nullptr) return function(protocol, interface, handle);
  return self->notification_caller_(
      reinterpret_cast<uint64_t>(function), reinterpret_cast<uint64_t>(protocol),
      reinterpret_cast<uint64_t>(interface), reinterpret_cast<uint64_t>(handle));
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

EFI_STATUS ServicesState::InstallSmmProtocol(const EFI_GUID& guid, void* interface,
                                             EFI_HANDLE* handle) {
  return CoreInstallSmmProtocol(&core_, &guid, interface, handle);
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

std::vector<EFI_SMRAM_DESCRIPTOR> ServicesState::SmramMap() const {
  std::vector<EFI_SMRAM_DESCRIPTOR> ranges(core_.SmramRanges);
  CoreSmramMap(&core_, ranges.data());
  return ranges;
}

}  // namespace emu
