// Where each setting of the table was given, if it was; the table says whether the target takes
// it and why not.
#include "Tools/namebuffer-run/QemuTarget.h"

#include <optional>
#include <string>
#include <variant>

#include "Emulator/Qemu/QemuBoot.h"

namespace runner {
namespace {

// A flag has no value to show; a scenario file gives it as a key.
std::string FlagPlace(const GivenSettings& given, const std::string& option) {
  // An empty origin means the command line, where the option is shown as typed. Otherwise the two
  // dashes are dropped and the rest become underscores: "--hob-list" with the origin "scenario
  // file a.json: " gives "scenario file a.json: hob_list". `option` must therefore start with
  // "--".
  if (given.origin.empty()) return option;
  std::string key = option.substr(2);
  for (char& ch : key) ch = ch == '-' ? '_' : ch;
  return given.origin + key;
}

// The variant also holds plain text such as "default" or "none"; only a list spelled out HOB by
// HOB counts as described.
bool Described(const std::optional<GivenSettings::HobList>& list) {
  return list && std::holds_alternative<emu::HobListSetting>(*list);
}

// For settings whose Given already carries the place it came from.
std::optional<std::string> Context(const std::optional<Given>& given) {
  if (!given) return std::nullopt;
  return given->context;
}

// A repeatable option may be given many times; a refusal names one place, so the first is enough.
std::optional<std::string> First(const std::vector<Given>& given) {
  if (given.empty()) return std::nullopt;
  return given.front().context;
}

// Where `given` sets `setting`, as the start of a refusal; empty when it does not.
std::optional<std::string> WhereGiven(const GivenSettings& given, emu::Setting setting) {
  using emu::Setting;
  // Each case answers whether the setting asks for something, not merely whether its key is
  // present.
  switch (setting) {
    case Setting::kHostModule:
      return Context(given.module_path);
    case Setting::kTrace:
      // A trace given as false asks for nothing, so "trace": false passes on a target that has no
      // trace.
      if (given.trace && *given.trace) return FlagPlace(given, "--trace");
      return std::nullopt;
    case Setting::kTimeline:
      return Context(given.timeline);
    case Setting::kUartState:
      return First(given.uarts);
    case Setting::kUartModel:
      return First(given.uart_models);
    case Setting::kSuperIo:
      return First(given.superio);
    case Setting::kPlatformMarker:
      return Context(given.marker);
    case Setting::kPciFunctions:
      if (given.pci) return FlagPlace(given, "--pci");
      return std::nullopt;
    case Setting::kPcieWindow:
      return Context(given.pcie_window);
    case Setting::kCr4:
      return Context(given.cr4);
    case Setting::kDescribedHobList:
      // When both lists are described, the refusal names this one.
      if (Described(given.hob_list)) return FlagPlace(given, "--hob-list");
      if (Described(given.smm_hob_list)) return FlagPlace(given, "--smm-hob-list");
      return std::nullopt;
    case Setting::kOtherSmmConfigurationEntries:
      // The scenario file's reader takes the HOB list's entry alone.
      return std::nullopt;
    case Setting::kPmTimerStart:
      return Context(given.pm_timer_start);
    case Setting::kInstalledBeforeDispatch:
      // An empty list installs nothing and is not refused; the test also guards front(), which
      // needs an element.
      if (given.installed_before_dispatch && !given.installed_before_dispatch->empty()) {
        return given.installed_before_dispatch->front().context;
      }
      return std::nullopt;
    case Setting::kLeapPolls:
      if (given.leap_polls && *given.leap_polls) return FlagPlace(given, "--leap-polls");
      return std::nullopt;
    case Setting::kRepeatedBoots:
      return Context(given.boots);
  }
  // Reached only by a value outside the cases. With no default above, a compiler can warn when a
  // new setting has no case.
  return std::nullopt;
}

}  // namespace

// The clash of two targets is checked before the table, so it is the message shown even when other
// settings would be refused as well.
void RefuseWhatTheTargetCannotTake(emu::Target target, const GivenSettings& given) {
  if (target == emu::Target::kQemu && given.image) {
    throw BadValue(given.image->context + " and --qemu name two targets; give one");
  }
  for (const emu::SettingRow& row : emu::SettingTable()) {
    // An empty reason means the target takes the setting. Otherwise the reason matters only if the
    // setting was given, and the first such row throws, so the table's order decides which of
    // several is reported.
    const std::string_view lacks = emu::WhyNotTaken(target, row.setting);
    if (lacks.empty()) continue;
    if (const std::optional<std::string> where = WhereGiven(given, row.setting)) {
      throw BadValue(*where + ": the " + std::string(emu::TargetTitle(target)) +
                     " target cannot take it (" + std::string(lacks) + ")");
    }
  }
}

// Only the scenario is passed on; the run's other options do not reach the board.
emu::BootReport BootOnQemu(const RunOptions& options) {
  return emu::qemu::BootOnQemu(options.scenario);
}

}  // namespace runner
