// What a ServicesState builds when it is made: its two memory areas and their pools, the service
// tables, the platform's own protocols, the HOB lists and the entries of both configuration tables,
// all placed by the platform core in one fixed order.
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreHobList.h"
#include "Emulator/Core/CoreTables.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"
#include "Emulator/Services/ServicesState.h"

namespace emu {
namespace {

constexpr size_t kPageSize = BOARD_PAGE_SIZE;
constexpr size_t kMinimumSmramSize = 64 << 10;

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
      boot_memory_(BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE, reuse.mappings()),
      smram_memory_(BOARD_SMRAM_ADDRESS, settings_.smram_size, reuse.mappings()),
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
  boot_arena_.SetRuntimeLead(settings_.runtime_pool_lead);
  smram_.SetRuntimeLead(settings_.runtime_pool_lead);
  BindCore();
  InstallPlatformProtocols();
  RememberBuilt(base_);
  BuildHobLists();
  // Before the kept pages are held: those are the previous instance's, not part of the build.
  // Holding them last moves no address: the pools hand out from the bottom, and they lie at the
  // top.
  RememberBuilt(built_);
  HoldKeptPages();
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
  smm_hob_ranges_.clear();
  smm_hob_list_ = nullptr;
  for (const CORE_HOB_LIST_RANGE& range : smm)
    smm_hob_ranges_.push_back({range.Address, range.Size});
  if (!smm_hob_ranges_.empty()) {
    smm_hob_list_ = reinterpret_cast<void*>(smm_hob_ranges_.front().address);
  }
}

// --- Configuration tables ---

void ServicesState::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  ThrowIfFailed(CoreAddConfigurationTable(&memory_, tables_.system_table, &guid, table));
}

void ServicesState::AddSmmConfigurationTable(const EFI_GUID& guid, void* table) {
  ThrowIfFailed(CoreAddSmmConfigurationTable(&memory_, tables_.smst, &guid, table));
}

}  // namespace emu
