// The boot report as a platform engineer reads it: the status first, then what the module left.
#pragma once

#include <ostream>

#include "Emulator/Boot/BootReport.h"
#include "Tools/namebuffer-run/Options.h"

namespace runner {

void WriteTextReport(std::ostream& out, const emu::BootReport& report, const OutputOptions& output);

}  // namespace runner
