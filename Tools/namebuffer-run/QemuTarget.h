// --qemu: the settings a run on QEMU's q35 board cannot take, refused in one line naming where
// they were given, and the boot itself.
#pragma once

#include "Emulator/Boot/BootReport.h"
#include "Tools/namebuffer-run/Options.h"
#include "Tools/namebuffer-run/Settings.h"

namespace runner {

// Throws BadValue for the first setting of `given` that the board cannot express, or another
// target named beside --qemu.
void RefuseWhatQemuCannotTake(const GivenSettings& given);

// Boots the run's scenario on the board. Throws std::runtime_error (or one derived from it) with
// a one-line message when QEMU is missing or the board left no report.
emu::BootReport BootOnQemu(const RunOptions& options);

}  // namespace runner
