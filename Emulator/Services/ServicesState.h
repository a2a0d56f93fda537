// What the emulated boot and SMM services do: the state the C tables' functions reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreServices.h"
#include "Emulator/Services/FaultInjector.h"
#include "Emulator/Services/HandleDatabase.h"
#include "Emulator/Services/Pool.h"
#include "Emulator/Services/ServiceTables.h"
#include "Emulator/Services/Services.h"
#include "Emulator/Services/ServicesReuse.h"
#include "Emulator/Services/SmramPages.h"

namespace emu {

// One per live Services: the platform core's record of the services (which the tables' entry points
// run on) with the host's pools, call log and clock behind its hooks.
class ServicesState {
 public:
  // Draws its mappings from `reuse` and hands them back there, and the SMRAM pages kept for the
  // next instance (KeepSmramPages) go there too; `reuse` outlives it.
  ServicesState(ServicesSettings settings, ServicesReuse& reuse);
  // Keeps both memory areas mapped for the next platform, with what this one wrote zeroed.
  ~ServicesState();
  ServicesState(const ServicesState&) = delete;
  ServicesState& operator=(const ServicesState&) = delete;

  const ServicesSettings& settings() const { return settings_; }
  // Puts everything back as the constructor left it, for another platform of the same settings:
  // what the pools gave out and wrote is cleared and the built structures' bytes are copied back
  // (under AddressSanitizer, with the poisoning the build left over them). Pages a previous
  // instance kept and this one held untouched (no image was placed in them: a host build's boot
  // between two of the image) are kept again for the next. False, and nothing changes, for an
  // instance that built nothing to go back to; it is then destroyed instead.
  // Once the HOB lists were built again for other settings (ReuseFor), it puts back the state
  // the build had before them instead, and the next ReuseFor builds the lists of its settings.
  bool ResetForReuse();
  // Whether this instance, put back by ResetForReuse, serves a platform of `settings`: the same
  // settings, or settings that differ from them in the HOB lists alone, whose lists are then built
  // over the state the build had before them, where a fresh build of `settings` places them.
  // Throws as the constructor does for lists it cannot build; the instance is then destroyed.
  bool ReuseFor(const ServicesSettings& settings);
  // What the constructor does last, and a reused instance again: hold the SMRAM pages a previous
  // instance kept (see KeepSmramPages).
  void HoldKeptPages();

  // The platform core's record of these services: what the tables' entry points serve while this
  // instance is live (SetLiveState).
  CORE_SERVICES* core() { return &core_; }

  // --- The platform's side: neither fault-injected nor logged ---
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle);
  void AddConfigurationTable(const EFI_GUID& guid, void* table);
  void AddSmmConfigurationTable(const EFI_GUID& guid, void* table);
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramMap() const;
  std::vector<Notification> Notifications() const;

  const MappedMemory& smram_memory() const { return smram_memory_; }
  const Pool& boot_arena() const { return boot_arena_; }
  Pool& boot_arena() { return boot_arena_; }
  const Pool& smram() const { return smram_; }
  SmramPages& smram_pages() { return smram_pages_; }
  void KeepSmramPages(void* pages);
  void* TakeKeptSmramPages(size_t size);
  void DropKeptSmramPages();
  FaultInjector& faults() { return faults_; }
  HandleDatabase& boot_handles() { return boot_handles_; }
  HandleDatabase& smm_handles() { return smm_handles_; }
  const std::vector<Services::Call>& calls() const { return calls_; }
  std::vector<Services::Call> TakeCalls() { return std::exchange(calls_, {}); }
  void SetCallObserver(Services::CallObserver observer) { observer_ = std::move(observer); }
  void SetDirectionFlagHandler(Services::DirectionFlagHandler handler) {
    direction_flag_handler_ = handler;
  }
  void SetNotificationCaller(Services::NotificationCaller caller) { notification_caller_ = caller; }
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  const std::vector<Services::NotificationRun>& notification_runs() const {
    return notification_runs_;
  }

  EFI_SYSTEM_TABLE* system_table() const { return tables_.system_table; }
  EFI_SMM_SYSTEM_TABLE2* smst() const { return tables_.smst; }
  EFI_SMM_BASE2_PROTOCOL* smm_base2() const { return tables_.smm_base2; }
  EFI_SMM_ACCESS2_PROTOCOL* smm_access2() const { return tables_.smm_access2; }
  EFI_HANDLE image_handle() const { return image_handle_; }
  void* hob_list() const { return hob_list_; }
  void* smm_hob_list() const { return smm_hob_list_; }
  Services::HobListRange boot_hob_range() const { return boot_hob_range_; }
  const std::vector<Services::HobListRange>& smm_hob_ranges() const { return smm_hob_ranges_; }

 private:
  // Registrations one boot may hold at once.
  static constexpr size_t kRegistrationCapacity = 1024;
  // Room in the call log for a boot's calls from the start (a default boot makes ten).
  static constexpr size_t kExpectedCalls = 10;

  void InstallPlatformProtocols();
  void BuildHobLists();
  // The platform core's record of these services, and the hooks it reaches this state through.
  void BindCore();
  Pool& PoolOf(CORE_POOL_ID pool) { return pool == CorePoolSmram ? smram_ : boot_arena_; }
  static UINT64 CoreAllocate(VOID* context, CORE_POOL_ID pool, UINT32 type, UINT64 size);
  static BOOLEAN CoreFree(VOID* context, CORE_POOL_ID pool, UINT64 address);
  static VOID* CoreReserve(VOID* context, CORE_POOL_ID pool, UINT64 size);
  static BOOLEAN CoreRelease(VOID* context, CORE_POOL_ID pool, const VOID* reservation);
  static UINTN CallStarted(VOID* context, const CORE_CALL_ARGUMENTS* call, UINT64 time);
  static VOID CallReturned(VOID* context, INTN service, UINTN entry, EFI_STATUS status,
                           BOOLEAN injected, UINT64 time);
  static UINT64 Clock(VOID* context);
  static VOID DirectionFlagSet(VOID* context, const CORE_CALL_ARGUMENTS* call,
                               UINT64 return_address);
  static EFI_STATUS CallNotification(VOID* context, EFI_SMM_NOTIFY_FN function,
                                     const EFI_GUID* protocol, VOID* interface, EFI_HANDLE handle);
  static VOID NotificationRan(VOID* context, const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                              EFI_STATUS status);

  ServicesSettings settings_;
  ServicesReuse& reuse_;
  MappedMemory boot_memory_;
  MappedMemory smram_memory_;
  Pool boot_arena_;
  Pool smram_;
  SmramPages smram_pages_;
  CORE_PLATFORM_MEMORY memory_;  // the pools, as the core reaches them
  FaultInjector faults_;
  HandleDatabase boot_handles_;
  HandleDatabase smm_handles_;
  std::vector<Services::Call> calls_;
  Services::CallObserver observer_;
  Services::DirectionFlagHandler direction_flag_handler_ = nullptr;
  Services::NotificationCaller notification_caller_ = nullptr;
  std::function<uint64_t()> clock_;
  std::vector<Services::NotificationRun> notification_runs_;
  std::unique_ptr<CORE_REGISTRATION[]> registration_storage_;
  CORE_REGISTRATIONS registrations_{};
  CORE_MEMORY_RANGE known_memory_[2]{};  // the arenas, where the image and its data lie
  CORE_SERVICES core_{};
  ServiceTables tables_;
  EFI_HANDLE image_handle_ = nullptr;
  void* hob_list_ = nullptr;
  void* smm_hob_list_ = nullptr;
  Services::HobListRange boot_hob_range_{};
  std::vector<Services::HobListRange> smm_hob_ranges_;
  std::optional<MappedMemory::Range> held_kept_;  // kept by an earlier instance, not yet taken

  // The state the constructor left, for ResetForReuse: before the HOB lists were built (base_)
  // and after (built_, not kept once the lists were built again for other settings).
  struct Built {
    Pool::Books boot_books;
    Pool::Books smram_books;
    std::vector<ProtocolEntry> boot_entries;
    std::vector<ProtocolEntry> smm_entries;
    std::vector<MappedMemory::Range> ranges;  // what both pools had written
    std::vector<uint8_t> bytes;               // what those ranges held, one after the other
    std::vector<PoisonPicture> poisoning;     // under AddressSanitizer, how those were poisoned
  };
  Built base_;
  Built built_;
  bool built_kept_ = true;
  // Put back to base_: the next ReuseFor builds the HOB lists.
  bool hob_lists_pending_ = false;
  void RememberBuilt(Built& built);
  // Puts `built` back over what the pools gave out and wrote since (see ResetForReuse).
  void PutBack(const Built& built);
  // Drops the pages an earlier instance kept and gives back every reservation of SMRAM pages,
  // writable again.
  void ReleaseSmramPages();
};

}  // namespace emu
