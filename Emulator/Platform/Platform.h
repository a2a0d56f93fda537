// One emulated platform for one boot: the machine with its devices, the UEFI and PI SMM services,
// and a freshly loaded module whose image entry it calls.
#pragma once

#include <memory>

#include "Emulator/Machine/Machine.h"
#include "Emulator/Platform/BootReport.h"
#include "Emulator/Platform/ModuleImage.h"
#include "Emulator/Platform/Scenario.h"
#include "Emulator/Services/Services.h"

namespace emu {

class Platform {
 public:
  explicit Platform(const Scenario& scenario);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Calls the image entry once and reports what the boot left behind. A processor exception, a
  // halting breakpoint or the dead loop ends the boot without a status.
  BootReport Boot();
  // The report as things stand now (after Boot, or after later platform events).
  BootReport Report() const;

  Machine& machine() { return machine_; }
  Services& services() { return *services_; }

 private:
  Scenario scenario_;
  Machine machine_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<ModuleImage> module_;
  bool booted_ = false;
  std::optional<uint64_t> status_;
  std::optional<std::string> halted_;
  std::string halt_detail_;
};

// Builds the platform of `scenario`, boots it and returns the report.
BootReport BootOnce(const Scenario& scenario);

}  // namespace emu
