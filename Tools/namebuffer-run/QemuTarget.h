// --qemu: the settings a target cannot take, refused in one line naming where they were given as
// the boot contract's table says, and the boot on QEMU's q35 board itself.
#pragma once

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Boot/Targets.h"
#include "Tools/namebuffer-run/Options.h"
#include "Tools/namebuffer-run/Settings.h"

namespace runner {

// Throws BadValue for the first setting of `given` that `target` cannot take (in the table's
// order), or, for QEMU, another target named beside --qemu.
void RefuseWhatTheTargetCannotTake(emu::Target target, const GivenSettings& given);

// Boots the run's scenario on the board. Throws std::runtime_error (or one derived from it) with
// a one-line message when QEMU is missing or the board left no report.
emu::BootReport BootOnQemu(const RunOptions& options);

}  // namespace runner
