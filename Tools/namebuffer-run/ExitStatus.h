// The exit statuses of namebuffer-run; scripts rely on each value.
#pragma once

#include "Emulator/Boot/BootReport.h"

namespace runner {

enum ExitStatus : int {
  kExitNotAnError = 0,   // the image returned success or a warning
  kExitError = 1,        // the image returned an error status, or was not dispatched
  kExitUsage = 2,        // the command line or the scenario was wrong; nothing booted
  kExitHalted = 3,       // the boot did not return (breakpoint, dead loop, processor exception)
  kExitEnvironment = 4,  // what the run needs is missing or broken (image, QEMU, an output file)
};

ExitStatus ExitStatusFor(const emu::BootReport& report);

}  // namespace runner
