// Scenarios that several suites boot and the report queries they share: the failed allocation
// whose report goes out on the consoles, the text the default module sends for it, the event that
// ended a halted boot, and an event's field by name.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Emulator/Platform/Platform.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {

// The name buffer's allocation answers EFI_OUT_OF_RESOURCES and CMOS lets DEBUG_ERROR through, so
// that the failure's report goes out on both consoles; `module` and `image` are the builds to boot
// ("": the default module and image).
inline Scenario ReportedAllocationFailure(const std::string& module = "",
                                          const std::string& image = "") {
  Scenario scenario;
  scenario.faults.push_back({emu::Service::kAllocatePool, kOutOfResources, std::nullopt});
  scenario.cmos = PrintLevelCmos(kDebugError);
  scenario.module_path = module;
  scenario.image_path = image;
  return scenario;
}

// What the default module's first console sends for ReportedAllocationFailure (), which a build of
// other settings that sends at all must match; booted once per program.
inline const std::string& ReportedAllocationFailureText() {
  static const std::string text =
      BootOnce(ReportedAllocationFailure(), emu::testing::TestSession()).com1.value().text;
  return text;
}

// The event that ended a boot which halted as `how` ("fault", "watchdog", "callout", ...): the
// last, of that kind. A test failure, and null, when the entry returned, the boot halted otherwise
// or its last event is another.
inline const Event* HaltingEvent(const BootReport& report, const std::string& how) {
  EXPECT_FALSE(report.status.has_value()) << "the entry returned";
  EXPECT_EQ(report.halted, HaltNamed(how));
  if (report.events.empty() || report.events.back().kind != how) {
    ADD_FAILURE() << "the boot's last event is no " << how;
    return nullptr;
  }
  return &report.events.back();
}

// The value of the field `name` of `event`, or empty when it has none.
inline std::optional<std::string> EventField(const Event& event, const std::string& name) {
  for (const auto& [key, value] : event.fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace emu::testing
