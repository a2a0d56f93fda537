// The public face of the emulated platform services: one live ServicesState at a time, taken over
// from the session's spare where it can be.
#include <memory>
#include <stdexcept>
#include <utility>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/ServiceTables.h"
#include "Emulator/Services/Services.h"
#include "Emulator/Services/ServicesState.h"

namespace emu {
Services::Services(ServicesSettings settings)
    : own_reuse_(std::make_unique<ServicesReuse>()), reuse_(*own_reuse_) {
  Start(std::move(settings));
}

Services::Services(ServicesSettings settings, ServicesReuse& reuse) : reuse_(reuse) {
  Start(std::move(settings));
}

void Services::Start(ServicesSettings settings) {
  // Checked before anything is mapped: a refused instance maps nothing.
  if (LiveState() != nullptr) {
    throw std::logic_error(
        "one emulated platform at a time: its service tables reach it through one pointer");
  }
  std::unique_ptr<ServicesState>& spare = reuse_.spare();
  bool reused = false;
  try {
    reused = spare && spare->ReuseFor(settings);
  } catch (...) {
    // Its lists half built: it is not what any build left.
    spare.reset();
    throw;
  }
  if (reused) {
    state_ = std::move(spare);
    state_->HoldKeptPages();
  } else {
    // Gone first: its memory is mapped where this instance's goes.
    spare.reset();
    state_ = std::make_unique<ServicesState>(std::move(settings), reuse_);
  }
  SetLiveState(state_.get());
}

Services::~Services() {
  SetLiveState(nullptr);
  // An instance of its own has no successor: what it holds goes with it.
  if (!own_reuse_ && state_->ResetForReuse()) reuse_.spare() = std::move(state_);
}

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
void Services::SetClock(std::function<uint64_t()> clock) { state_->SetClock(std::move(clock)); }

const std::vector<Services::NotificationRun>& Services::notification_runs() const {
  return state_->notification_runs();
}

std::vector<PoolAllocation> Services::boot_pool() const {
  return state_->boot_arena().allocations();
}
std::vector<MappedMemory::Range> Services::boot_runtime_ranges() const {
  return state_->boot_arena().RuntimeRanges();
}
std::vector<PoolAllocation> Services::smm_pool() const { return state_->smram().allocations(); }
std::vector<Notification> Services::smm_notifications() const { return state_->Notifications(); }
std::vector<EFI_SMRAM_DESCRIPTOR> Services::smram_map() const { return state_->SmramMap(); }
bool Services::InSmram(uint64_t address, size_t size) const {
  return state_->smram_memory().Contains(address, size);
}
uint64_t Services::smram_base() const { return state_->smram_memory().address(); }
size_t Services::smram_size() const { return state_->smram_memory().size(); }
void* Services::ReserveSmramPages(size_t size) { return state_->smram_pages().Reserve(size); }
void* Services::TryReserveSmramPages(size_t size) { return state_->smram_pages().TryReserve(size); }
void Services::ReleaseSmramPages(void* pages, bool protection_unchanged) {
  state_->smram_pages().Release(pages, protection_unchanged);
}
void Services::KeepSmramPages(void* pages) { state_->KeepSmramPages(pages); }
void* Services::TakeKeptSmramPages(size_t size) { return state_->TakeKeptSmramPages(size); }
void Services::DropKeptSmramPages() { state_->DropKeptSmramPages(); }

std::optional<bool> Services::RefillCheckingZero(uint64_t address, size_t offset) {
  return state_->boot_arena().RefillCheckingZero(address, offset);
}

void* Services::hob_list() { return state_->hob_list(); }
void* Services::smm_hob_list() { return state_->smm_hob_list(); }
Services::HobListRange Services::boot_hob_list_range() const { return state_->boot_hob_range(); }
std::vector<Services::HobListRange> Services::smm_hob_list_ranges() const {
  return state_->smm_hob_ranges();
}
EFI_STATUS Services::InstallSmmProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle) {
  return state_->InstallSmmProtocol(guid, interface, handle);
}
void Services::AddSmmConfigurationTable(const EFI_GUID& guid, void* table) {
  state_->AddSmmConfigurationTable(guid, table);
}
void Services::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  state_->AddConfigurationTable(guid, table);
}
const std::vector<Services::Call>& Services::calls() const { return state_->calls(); }
std::vector<Services::Call> Services::TakeCalls() { return state_->TakeCalls(); }
void Services::SetCallObserver(CallObserver observer) {
  state_->SetCallObserver(std::move(observer));
}
void Services::SetDirectionFlagHandler(DirectionFlagHandler handler) {
  state_->SetDirectionFlagHandler(handler);
}
void Services::SetNotificationCaller(NotificationCaller caller) {
  state_->SetNotificationCaller(caller);
}

}  // namespace emu
