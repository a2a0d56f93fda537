// The blob is built field by field from the agreed header, which the guest includes too.
#include "Emulator/Qemu/GuestScenario.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Emulator/Boot/Targets.h"
#include "Emulator/Services/Guid.h"

// Last: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/Registers.h"
#include "Emulator/Qemu/GuestProtocol.h"

namespace emu::qemu {
namespace {

// SmmHobListEntries is a byte.
constexpr size_t kMostSmmHobListEntries = 0xFF;

// The blob numbers the services as the board does (BOARD_SERVICE), as Service does.
uint32_t ServiceIdOf(Service service) { return static_cast<uint32_t>(service); }

}  // namespace

// Takes the next higher address in the map as the end of the function, so padding after it counts
// as inside. With a base of 0x10000, the symbol at 0x11240 and the next at 0x11260, the range is
// [0x1240, 0x1260).
DeadLoopRange DeadLoopRangeOf(const pe::LinkMap& map) {
  const std::optional<uint64_t> base = map.preferred_load_address();
  const std::vector<pe::MapSymbol> found = map.Find("CpuDeadLoop");
  // Several matches would leave it open which one is meant, and an address below the base would
  // wrap in the subtraction. Both give the default range instead of an error.
  if (!base || found.size() != 1 || found[0].address < *base) return {};
  const uint64_t start = found[0].address;
  const std::optional<uint64_t> next = map.NextAddressAbove(start);
  if (!next) return {};
  return {static_cast<uint32_t>(start - *base), static_cast<uint32_t>(*next - *base)};
}

std::optional<std::string> Inexpressible(const Scenario& scenario) {
  for (const SettingRow& row : SettingTable()) {
    const std::string_view lacks = row.lacks[static_cast<size_t>(Target::kQemu)];
    if (lacks.empty() || !ScenarioSets(scenario, row.setting)) continue;
    // The guest's own window is the board's: a scenario may name it.
    if (row.setting == Setting::kPcieWindow &&
        scenario.pcie_window == NAMEBUFFER_QEMU_PCIE_WINDOW) {
      continue;
    }
    return std::string(row.what) + ": " + std::string(lacks);
  }
  // What the blob has no room for, whatever the board could do.
  if (scenario.smm_configuration_table &&
      scenario.smm_configuration_table->size() > kMostSmmHobListEntries) {
    return "more than " + std::to_string(kMostSmmHobListEntries) +
           " SMM configuration table entries: the guest takes no more";
  }
  if (scenario.installed_before_dispatch.size() > NAMEBUFFER_QEMU_MAX_INSTALLED) {
    return "more than " + std::to_string(NAMEBUFFER_QEMU_MAX_INSTALLED) +
           " protocols installed before dispatch: the guest takes no more";
  }
  if (scenario.sink_after_call && scenario.sink_mask) {
    return "two debug sinks: a scenario installs one";
  }
  return std::nullopt;
}

std::vector<uint8_t> GuestScenarioBlob(const Scenario& scenario, DeadLoopRange dead_loop,
                                       GuestWatchdogPoint watchdog_point) {
  if (const std::optional<std::string> refused = Inexpressible(scenario)) {
    throw std::invalid_argument("QEMU's q35 board cannot take " + *refused);
  }
  NAMEBUFFER_QEMU_SCENARIO blob;
  std::memset(&blob, 0, sizeof blob);
  blob.Magic = NAMEBUFFER_QEMU_SCENARIO_MAGIC;
  blob.Version = NAMEBUFFER_QEMU_SCENARIO_VERSION;
  blob.Size = sizeof blob;

  // The CMOS bytes the module reads: the rate select and the four print-level bytes. Our CMOS
  // starts zeroed; the board's RTC CMOS holds what its own firmware put there, so each of these is
  // always written, to our platform's value when the scenario leaves it alone.
  std::map<uint8_t, uint8_t> cmos;
  cmos[CMOS_BAUD_SELECT] = 0;
  for (unsigned i = CMOS_PRINT_LEVEL_FIRST; i <= CMOS_PRINT_LEVEL_LAST; ++i) cmos[i] = 0;
  for (const auto& [index, value] : scenario.cmos) cmos[index] = value;
  if (cmos.size() > NAMEBUFFER_QEMU_MAX_CMOS_BYTES) {
    throw std::invalid_argument("more CMOS bytes than the guest takes");
  }
  for (const auto& [index, value] : cmos) {
    if (index >= 0x80) throw std::invalid_argument("a CMOS index past 0x7F");
    blob.Cmos[blob.CmosCount++] = {index, value};
  }

  if (scenario.faults.size() > NAMEBUFFER_QEMU_MAX_FAULTS) {
    throw std::invalid_argument("more than " + std::to_string(NAMEBUFFER_QEMU_MAX_FAULTS) +
                                " faults: the guest takes no more");
  }
  for (const ServiceFault& fault : scenario.faults) {
    if (fault.nth && *fault.nth == 0) {
      throw std::invalid_argument("service calls are numbered from 1");
    }
    blob.Faults[blob.FaultCount++] = {ServiceIdOf(fault.service),
                                      fault.nth.value_or(0),
                                      fault.status,
                                      fault.writes.has_value() ? 1u : 0u,
                                      0,
                                      fault.writes.value_or(0)};
  }

  blob.SinkPresent = scenario.sink_mask.has_value() ? 1 : 0;
  blob.SinkMask = scenario.sink_mask.value_or(0);
  blob.BreakpointAction = scenario.breakpoint == BreakpointAction::kHalt
                              ? NAMEBUFFER_QEMU_BREAKPOINT_HALT
                              : NAMEBUFFER_QEMU_BREAKPOINT_RESUME;
  blob.TscFrequencyHobPresent = scenario.tsc_frequency_hob.has_value() ? 1 : 0;
  blob.TscFrequency = scenario.tsc_frequency_hob.value_or(0);
  blob.HobListPresent = scenario.hob_list.kind == HobListSetting::Kind::kNone ? 0 : 1;
  blob.SmmHobListPresent = scenario.smm_hob_list.kind == HobListSetting::Kind::kNone ? 0 : 1;
  blob.EndOfDxe = scenario.end_of_dxe ? 1 : 0;
  blob.RuntimePoolLead =
      scenario.runtime_pool_alignment == Scenario::RuntimePoolAlignment::kEightBytes
          ? BOARD_RUNTIME_POOL_LEAD
          : 0;
  if (scenario.smm_configuration_table) {
    // No entry at all leaves the SMM HOB list out of the table, as on our platform.
    const size_t entries = scenario.smm_configuration_table->size();
    if (entries == 0) blob.SmmHobListPresent = 0;
    blob.SmmHobListEntries = static_cast<uint8_t>(entries);
  }
  if (scenario.sink_after_call) {
    const SinkAfterCall& later = *scenario.sink_after_call;
    if (later.nth == 0) throw std::invalid_argument("service calls are numbered from 1");
    blob.SinkAfterCall = 1;
    blob.SinkAfterService = static_cast<uint8_t>(ServiceIdOf(later.service));
    blob.SinkAfterNth = later.nth;
    blob.SinkMask = later.mask;
  }
  for (const std::string& text : scenario.installed_before_dispatch) {
    const std::optional<EFI_GUID> guid = GuidFromString(text);
    if (!guid) throw std::invalid_argument("\"" + text + "\" is not a GUID to install");
    static_assert(sizeof(blob.Installed[0]) == sizeof(EFI_GUID));
    std::memcpy(blob.Installed[blob.InstalledCount++], &*guid, sizeof(EFI_GUID));
  }
  blob.DeadLoopStart = dead_loop.start;
  blob.DeadLoopEnd = dead_loop.end;
  // Ours counts virtual time, the guest's the board's clock: the same limit in the board's time,
  // rounded up so that it never ends a boot sooner than asked.
  blob.WatchdogMilliseconds = scenario.watchdog_us
                                  ? static_cast<uint32_t>(std::min<uint64_t>(
                                        (*scenario.watchdog_us + 999) / 1000, UINT32_MAX))
                                  : kDefaultGuestWatchdogMilliseconds;
  blob.SystemTableRevision = scenario.system_table_revision;
  blob.WatchdogPoint = watchdog_point.point;
  blob.WatchdogCall = watchdog_point.call;

  std::vector<uint8_t> bytes(sizeof blob);
  std::memcpy(bytes.data(), &blob, sizeof blob);
  return bytes;
}

}  // namespace emu::qemu
