// Each refusal says what the board lacks, so that a reader knows the option is not merely
// unimplemented.
#include "Tools/namebuffer-run/QemuTarget.h"

#include <optional>
#include <string>
#include <variant>

#include "Emulator/Qemu/QemuBoot.h"

namespace runner {
namespace {

[[noreturn]] void Refuse(const std::string& where, const std::string& why) {
  // `where` is the context a setting was given with, so the line starts with the option or the
  // file's key path.
  throw BadValue(where + ": the QEMU target cannot take it (" + why + ")");
}

// A flag has no value to show; a scenario file gives it as a key.
std::string FlagPlace(const GivenSettings& given, const std::string& option) {
  // An empty origin means the command line, where the option's own name is the place. Otherwise
  // "--leap-polls" loses its two dashes and becomes "leap_polls" behind "scenario file a.json: ".
  if (given.origin.empty()) return option;
  std::string key = option.substr(2);
  for (char& ch : key) ch = ch == '-' ? '_' : ch;
  return given.origin + key;
}

bool Described(const std::optional<GivenSettings::HobList>& list) {
  // The words "default" and "none" are held as a Given and pass, since the guest can build both.
  return list && std::holds_alternative<emu::HobListSetting>(*list);
}

}  // namespace

void RefuseWhatQemuCannotTake(const GivenSettings& given) {
  if (given.image) throw BadValue(given.image->context + " and --qemu name two targets; give one");
  if (given.module_path)
    Refuse(given.module_path->context, "QEMU boots the image, not a host build");
  // A scenario file may say "trace": false, which asks for nothing and so is not refused;
  // leap_polls is treated alike.
  if (given.trace && *given.trace) {
    Refuse(FlagPlace(given, "--trace"), "the board does not show its bus accesses");
  }
  if (given.timeline) Refuse(given.timeline->context, "the board keeps no virtual time");
  if (!given.uarts.empty()) {
    Refuse(given.uarts.front().context, "q35's 16550s are at reset and always decode");
  }
  if (!given.uart_models.empty()) {
    Refuse(given.uart_models.front().context, "q35's UARTs are 16550s with FIFOs");
  }
  if (!given.superio.empty()) Refuse(given.superio.front().context, "q35 has no Super I/O");
  if (given.marker) {
    Refuse(given.marker->context, "register 0xFC of q35's host bridge is the board's own");
  }
  // No command-line option gives PCI functions, so the place always comes out as the file's "pci"
  // key.
  if (given.pci) Refuse(FlagPlace(given, "--pci"), "q35 has its own PCI devices");
  if (given.pcie_window) {
    Refuse(given.pcie_window->context, "the guest places q35's window at 0xB0000000");
  }
  if (given.cr4) Refuse(given.cr4->context, "the processor's own CR4 is read");
  if (Described(given.hob_list) || Described(given.smm_hob_list)) {
    // With both lists described, the message names hob_list.
    Refuse(FlagPlace(given, Described(given.hob_list) ? "--hob-list" : "--smm-hob-list"),
           "the guest builds the default lists or none, not one described HOB by HOB");
  }
  if (given.pm_timer_start) {
    Refuse(given.pm_timer_start->context, "q35's PM timer runs on its own");
  }
  if (given.leap_polls && *given.leap_polls) {
    Refuse(FlagPlace(given, "--leap-polls"), "the board's time cannot leap");
  }
  if (given.boots) Refuse(given.boots->context, "each boot on the board is a QEMU process");
}

emu::BootReport BootOnQemu(const RunOptions& options) {
  // RunOptions holds more than the board needs; only the scenario is handed on.
  return emu::qemu::BootOnQemu(options.scenario);
}

}  // namespace runner
