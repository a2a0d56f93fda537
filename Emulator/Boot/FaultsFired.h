// Which of a scenario's injected faults answered calls of a boot, read from the boot's call log, so
// that every target reports it alike from what it already logs.
#pragma once

#include <span>
#include <vector>

#include "Emulator/Boot/Scenario.h"
// After the scenario: the board header behind the report defines IN, OUT, CONST and NULL.
#include "Emulator/Boot/BootReport.h"

namespace emu {

// Each fault as given, in order, with the calls of `calls` that answered its status: a call counts
// for the rule that decided it (by the platform core's precedence) when its status is the injected
// one. A warning that yielded to the call's own error did not fire.
std::vector<FaultRecord> FaultsFired(std::span<const ServiceFault> faults,
                                     std::span<const ServiceCallRecord> calls);

}  // namespace emu
