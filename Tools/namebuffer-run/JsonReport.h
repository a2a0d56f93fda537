// The boot report as one JSON object, for scripts; field names and value forms are fixed.
#pragma once

#include <nlohmann/json.hpp>

#include "Emulator/Boot/BootReport.h"
#include "Tools/namebuffer-run/Options.h"

namespace runner {

// Statuses and addresses are "0x" and 16 upper-case hex digits, GUIDs upper-case registry form,
// sizes, types, counts and times JSON numbers; fields keep the order in which they are documented.
nlohmann::ordered_json JsonReport(const emu::BootReport& report, const OutputOptions& output);

}  // namespace runner
