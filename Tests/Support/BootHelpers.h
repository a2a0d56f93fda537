// Scenarios that several suites boot and the report queries they share: the failed allocation
// whose report goes out on the consoles, the text the default module sends for it, and an event's
// field by name.
#pragma once

#include <optional>
#include <string>

#include "Emulator/Platform/Platform.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {

// The name buffer's allocation answers EFI_OUT_OF_RESOURCES and CMOS lets DEBUG_ERROR through, so
// that the failure's report goes out on both consoles; `module` and `image` are the builds to boot
// ("": the default module and image).
inline Scenario ReportedAllocationFailure(const std::string& module = "",
                                          const std::string& image = "") {
  Scenario scenario;
  scenario.faults.push_back({"AllocatePool", kOutOfResources, std::nullopt});
  scenario.cmos = PrintLevelCmos(kDebugError);
  scenario.module_path = module;
  scenario.image_path = image;
  return scenario;
}

// What the default module's first console sends for ReportedAllocationFailure (), which a build of
// other settings that sends at all must match; booted once per program.
inline const std::string& ReportedAllocationFailureText() {
  static const std::string text = BootOnce(ReportedAllocationFailure()).com1.value().text;
  return text;
}

// The value of the field `name` of `event`, or empty when it has none.
inline std::optional<std::string> EventField(const Event& event, const std::string& name) {
  for (const auto& [key, value] : event.fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace emu::testing
