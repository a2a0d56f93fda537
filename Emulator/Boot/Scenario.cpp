// What a scenario sets of the settings not every target takes, and the modules a scenario boots
// when it names none: the ones this tree builds, as the build says.
#include "Emulator/Boot/Scenario.h"

#include <algorithm>

#ifndef NAMEBUFFER_DEFAULT_MODULE
#error "NAMEBUFFER_DEFAULT_MODULE must name the host build of the module"
#endif
#ifndef NAMEBUFFER_DEFAULT_IMAGE
#error "NAMEBUFFER_DEFAULT_IMAGE must name the image this tree builds"
#endif

namespace emu {

bool ScenarioSets(const Scenario& scenario, Setting setting) {
  // A default-constructed scenario supplies the values to compare with, so a default changed in
  // Scenario.h carries over here. Naming the default explicitly, such as 0x80000000 for
  // pcie_window, does not count as setting it.
  const Scenario plain;
  switch (setting) {
    case Setting::kHostModule:
      return !scenario.module_path.empty();
    case Setting::kUartState:
      // One port away from its reset state is enough; the part's model is a separate setting,
      // tested in the next case.
      return scenario.com1.kind != UartPreset::Kind::kReset ||
             scenario.com2.kind != UartPreset::Kind::kReset;
    case Setting::kUartModel:
      return scenario.com1.model != UartPreset::Model::k16550 ||
             scenario.com2.model != UartPreset::Model::k16550;
    case Setting::kSuperIo:
      return !scenario.superio.empty();
    case Setting::kPlatformMarker:
      return scenario.platform_marker != plain.platform_marker;
    case Setting::kPciFunctions:
      return !scenario.pci.empty();
    case Setting::kPcieWindow:
      return scenario.pcie_window != plain.pcie_window;
    case Setting::kCr4:
      return scenario.cr4 != plain.cr4;
    case Setting::kDescribedHobList:
      // Only a described list counts here: kNone in either place leaves this false.
      return scenario.hob_list.kind == HobListSetting::Kind::kDescribed ||
             scenario.smm_hob_list.kind == HobListSetting::Kind::kDescribed;
    case Setting::kOtherSmmConfigurationEntries:
      // An absent table gives false, and so does an empty one or one that repeats "hob_list"; a
      // single other name, as in "hob_list" followed by "x", gives true.
      return scenario.smm_configuration_table &&
             std::any_of(scenario.smm_configuration_table->begin(),
                         scenario.smm_configuration_table->end(),
                         [](const std::string& entry) { return entry != "hob_list"; });
    case Setting::kPmTimerStart:
      return scenario.pm_timer_start != plain.pm_timer_start;
    case Setting::kInstalledBeforeDispatch:
      return !scenario.installed_before_dispatch.empty();
    case Setting::kTrace:
    case Setting::kTimeline:
    case Setting::kLeapPolls:
    case Setting::kRepeatedBoots:
      return false;
  }
  // Reached only for a value outside the enumerators. With no default label, a compiler can warn
  // when a new setting lacks a case.
  return false;
}

std::string DefaultModulePath() { return NAMEBUFFER_DEFAULT_MODULE; }
std::string DefaultImagePath() { return NAMEBUFFER_DEFAULT_IMAGE; }

}  // namespace emu
