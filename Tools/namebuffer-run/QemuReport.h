// The report of a target that cannot give every field: those it cannot give are null, not the
// zeros the report's types would otherwise print, so that a script never takes them for facts.
#pragma once

#include <nlohmann/json.hpp>

#include "Emulator/Boot/Targets.h"

namespace runner {

// On a JSON report of `target`: each field the boot contract's table says the target does not
// report becomes null (a list's times, each port's FCR), under its JSON name.
void NullWhatTheTargetCannotGive(emu::Target target, nlohmann::ordered_json& report);

}  // namespace runner
