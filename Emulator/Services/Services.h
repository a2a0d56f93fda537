// The UEFI boot services and PI SMM services of the emulated platform: real C service tables whose
// EFIAPI functions reach one live Services object, with handle databases, pools in and outside
// SMRAM, SMM protocol notifications, the HOB list, fault injection and a log of every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Uefi.h>

#include "Emulator/Services/FaultInjector.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HandleDatabase.h"
#include "Emulator/Services/HobList.h"
#include "Emulator/Services/Pool.h"
#include "Emulator/Services/ServicesReuse.h"

namespace emu {

struct ServicesSettings {
  // When set, the HOB list carries the GUID-extension HOB gTscFrequencyHob
  // (3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA) with this UINT64, in hertz, as its data.
  std::optional<uint64_t> tsc_frequency_hob;
  // More GUID-extension HOBs, after the frequency HOB, in this order.
  std::vector<GuidHob> guid_hobs;
  // The UEFI configuration table holds the HOB list (EFI_HOB_LIST_GUID).
  bool hob_list_in_uefi_config_table = true;
  // The SMM configuration table holds a copy of the HOB list in SMRAM.
  bool hob_list_in_smm_config_table = false;
  // How many SMM configuration table entries name the HOB list when it is there: each points at a
  // copy of its own, so that which one a consumer took shows.
  unsigned smm_hob_list_entries = 1;
  // Lists described HOB by HOB (damaged ones included) in place of the built ones.
  std::optional<std::vector<HobSpec>> described_hob_list;
  std::optional<std::vector<HobSpec>> described_smm_hob_list;
  // The SMRAM arena: a multiple of 4 KiB, at least 64 KiB.
  size_t smram_size = 8 << 20;
  // Descriptors that GetCapabilities reports: the arena in this many ranges of at least 4 KiB.
  unsigned smram_ranges = 2;
  uint32_t system_table_revision = (2 << 16) | 70;
  // Written over pool memory when it is allocated and when it is freed (see Pool).
  uint8_t pool_fill = 0xAF;
  // Where runtime-services blocks start past a page boundary, in both pools
  // (CorePoolSetRuntimeLead): whole 8-byte units below a page.
  uint64_t runtime_pool_lead = 0;
  friend bool operator==(const ServicesSettings&, const ServicesSettings&) = default;
};

struct Notification {
  EFI_GUID protocol;
  uint64_t function;      // the EFI_SMM_NOTIFY_FN
  uint64_t registration;  // the value written to *Registration
  friend bool operator==(const Notification&, const Notification&) = default;
};

class ServicesState;

// The platform's services for one boot. The tables hold EFIAPI functions (Microsoft x64
// convention) that reach the one live instance through a static pointer; every slot the image is
// not expected to call answers EFI_UNSUPPORTED.
//
// Memory: boot-services pool and the platform's own boot-time structures (system table, boot and
// runtime services, configuration table, HOB list, the SMM_BASE2 and SMM_ACCESS2 instances,
// boot handles) lie in a 64 MiB arena outside SMRAM; SMM pool and the SMM structures (SMST, SMM
// configuration table, SMM handles, notification registrations) in the SMRAM arena, and image
// pages at its top. Both are mapped at fixed addresses when those are free, so that a boot's
// addresses repeat run to run.
//
// The boot handle database holds from the start the platform's EFI_SMM_BASE2_PROTOCOL and
// EFI_SMM_ACCESS2_PROTOCOL, each on a handle of its own. The services of Board.h's BOARD_SERVICE
// take injected faults under the platform core's rule (CoreFaults). Where the arenas lie and the
// tables' revisions are the board's (Emulator/Core/Board.h).
class Services {
 public:
  // At most one live instance per process: a second throws std::logic_error. Settings out of
  // range throw std::invalid_argument.
  //
  // A platform lives for one boot, and a session may boot thousands of times: an instance made
  // over a session's `reuse` hands its state when it dies, put back as it was built (memory and
  // books alike, and under AddressSanitizer the poisoning too), to the next instance of the same
  // settings over that `reuse`, which then starts where a fresh build would, at the same
  // addresses, without building anything; an instance whose settings differ in the HOB lists
  // alone takes it too and builds only its lists, where a fresh build would place them. `reuse`
  // outlives the instance. An instance made without one has a reuse of its own: it is built
  // afresh and everything it mapped goes with it.
  explicit Services(ServicesSettings settings = {});
  Services(ServicesSettings settings, ServicesReuse& reuse);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  EFI_SYSTEM_TABLE* system_table();
  EFI_SMM_SYSTEM_TABLE2* smst();
  EFI_SMM_BASE2_PROTOCOL* smm_base2();
  EFI_SMM_ACCESS2_PROTOCOL* smm_access2();
  // A unique non-NULL handle for the image. It is not in the boot handle database: no loaded
  // image protocol is emulated, so installing on it is refused as on any unknown handle.
  EFI_HANDLE image_handle();

  FaultInjector& faults();
  HandleDatabase& boot_handles();
  const HandleDatabase& boot_handles() const;
  HandleDatabase& smm_handles();
  const HandleDatabase& smm_handles() const;

  // Outstanding allocations made through AllocatePool / SmmAllocatePool (not the platform's own
  // structures), in allocation order.
  std::vector<PoolAllocation> boot_pool() const;
  // What SMM may still reach of boot-time pool once DXE has ended (see Pool::RuntimeRanges).
  std::vector<MappedMemory::Range> boot_runtime_ranges() const;
  std::vector<PoolAllocation> smm_pool() const;
  // Registered SMM protocol notifications, not cancelled, in registration order.
  std::vector<Notification> smm_notifications() const;

  // The descriptors GetCapabilities reports now (their RegionState follows Open, Close and Lock).
  std::vector<EFI_SMRAM_DESCRIPTOR> smram_map() const;
  bool InSmram(uint64_t address, size_t size) const;
  // The SMRAM arena: what smram_map() covers and InSmram() tests.
  uint64_t smram_base() const;
  size_t smram_size() const;

  // Pages of SMRAM for an image that the SMM core would load there: `size` rounded up to whole
  // 4 KiB pages (0 takes one), 4 KiB-aligned, zeroed, readable and writable, carved from the top
  // of the SMRAM arena, so that SMM pool allocations keep the addresses they have without them.
  // They are never listed in smm_pool() nor handed out by SmmAllocatePool, and stay reserved
  // until released or until this object dies. Throws std::length_error when SMRAM has no room.
  // The caller may change their protection while the image runs.
  void* ReserveSmramPages(size_t size);
  // The same without throwing, for a caller running on the image's stack (a platform event
  // inside a service call): NULL when SMRAM has no room. A C++ exception must not unwind there:
  // AddressSanitizer does not know that stack and would leave its frames' poison behind.
  void* TryReserveSmramPages(size_t size);
  // Makes pages from ReserveSmramPages readable and writable again and gives them back to SMRAM
  // for reuse (zeroed again when handed out). Throws std::invalid_argument for any other address.
  // A caller that never changed their protection says so, and no protection is set.
  void ReleaseSmramPages(void* pages, bool protection_unchanged = false);

  // Hands pages from ReserveSmramPages on to the next Services of this process as they stand,
  // contents and protection, instead of releasing them: a loaded image that the next platform
  // places at the same address need not be copied and protected again. The next Services over
  // the same SMRAM holds them out of its pool from the start, until TakeKeptSmramPages claims
  // them or DropKeptSmramPages gives them back; unclaimed when it goes, they pass on as they stand
  // to the Services after it when its state is reused (a host boot between two of the image),
  // and are made writable and zeroed with the rest of what it wrote when its state is destroyed.
  // Throws std::invalid_argument for other addresses.
  void KeepSmramPages(void* pages);
  // The pages the previous Services kept, when they are `size` bytes: a reservation of this one
  // from now on, holding what they held. NULL when there are none of that size.
  void* TakeKeptSmramPages(size_t size);
  // Gives the pages the previous Services kept back to SMRAM (readable, writable, zeroed when
  // handed out again), so that reservations fall where they would without them.
  void DropKeptSmramPages();

  // For the caller's last look at an allocation of boot-time pool, when nothing reads or writes
  // it again before this object dies (the caller owns the platform and ends it next): whether
  // its bytes from `offset` on are all zero, read in the pass that writes the pool's fill over
  // it, so that the next Services need neither clear those bytes nor fill them again when they
  // are allocated. nullopt for an address that is no outstanding allocation.
  std::optional<bool> RefillCheckingZero(uint64_t address, size_t offset);

  // The boot-time HOB list (built whether or not a configuration table holds it).
  void* hob_list();
  // Its copy in SMRAM, or NULL unless settings.hob_list_in_smm_config_table.
  void* smm_hob_list();
  // Where each HOB list lies: the boot-time one, then every SMRAM copy in table order.
  struct HobListRange {
    uint64_t address;
    size_t size;
  };
  HobListRange boot_hob_list_range() const;
  std::vector<HobListRange> smm_hob_list_ranges() const;

  // Platform-side actions, neither fault-injected nor logged. Installs a protocol in the SMM
  // handle database as another driver would (`handle` as for SmmInstallProtocolInterface; NULL
  // means a new handle); after a successful install, every notification registered for `guid`
  // runs, in registration order, called with (GUID, interface, handle).
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& guid, void* interface,
                                EFI_HANDLE* handle = nullptr);
  // Append an entry to the SMM / UEFI configuration table (duplicates are kept, in order, as a
  // malformed table would have them) and update the table's count and CRC32.
  void AddSmmConfigurationTable(const EFI_GUID& guid, void* table);
  void AddConfigurationTable(const EFI_GUID& guid, void* table);

  // The service-call log: every call through a table or protocol of the platform, in the order
  // the calls were made (a call made from a notification comes after the call that ran it), with
  // the member name (or "UnusedService") and the status answered. `returned` is false, and
  // `status` EFI_ABORTED, for a call that has not returned (the processor left it).
  struct Call {
    std::string service;
    EFI_STATUS status;
    bool returned = true;
    uint64_t time_ps = 0;  // the clock's reading when the call was made
    // The arguments a reader needs, by name ("protocol", "type", "size", "function", ...), the
    // values as text: GUIDs in registry form, pointers in hex, numbers in decimal.
    std::vector<std::pair<std::string, std::string>> arguments = {};
    uint64_t end_ps = 0;    // the clock's reading when the call returned; 0 until it has
    bool injected = false;  // `status` is the fault the injector chose (see FaultInjector)
  };
  const std::vector<Call>& calls() const;
  // The log, moved out: calls() is empty afterwards.
  std::vector<Call> TakeCalls();
  // Called with each call's record once it has returned, before the caller sees the status: a
  // platform event tied to a point of the boot (another driver installing its protocol) hooks in
  // here. One observer; an empty one removes it.
  using CallObserver = std::function<void(const Call&)>;
  void SetCallObserver(CallObserver observer);
  // Called when a caller reached a service with RFLAGS.DF set (the flag is clear again), with the
  // service's name and the caller's return address; it may leave by a jump. None: the call goes on.
  using DirectionFlagHandler = void (*)(const char* service, uint64_t return_address);
  void SetDirectionFlagHandler(DirectionFlagHandler handler);
  // Calls an SMM notification function (function, protocol, interface, handle) for the services,
  // which call it directly without one: the image's, through a check of its convention.
  using NotificationCaller = uint64_t (*)(uint64_t function, uint64_t protocol, uint64_t interface,
                                          uint64_t handle);
  void SetNotificationCaller(NotificationCaller caller);
  // What stamps each call with a time (the machine's virtual clock, in picoseconds); none: 0.
  void SetClock(std::function<uint64_t()> clock);

  // Every notification function that has run, in order, with what it answered.
  struct NotificationRun {
    EFI_GUID protocol;
    uint64_t function;
    EFI_STATUS status;
  };
  const std::vector<NotificationRun>& notification_runs() const;

 private:
  void Start(ServicesSettings settings);

  std::unique_ptr<ServicesReuse> own_reuse_;  // first: it outlives the state
  ServicesReuse& reuse_;
  std::unique_ptr<ServicesState> state_;
};

}  // namespace emu
