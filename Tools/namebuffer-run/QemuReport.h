// The report of a boot on QEMU's q35 board: the fields the board cannot give are null, not the
// zeros the report's types would otherwise print, so that a script never takes them for facts.
#pragma once

#include <nlohmann/json.hpp>

namespace runner {

// On a JSON report of target "qemu": the trace, virtual times, post codes, Super I/O, PCI
// functions and each port's FCR become null.
void NullWhatTheBoardCannotGive(nlohmann::ordered_json& report);

}  // namespace runner
