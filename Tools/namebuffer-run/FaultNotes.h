// The injected faults of a report in the words --fail takes, and the note for one that never
// fired, which the readable report and standard error share.
#pragma once

#include <string>

#include "Emulator/Boot/BootReport.h"

namespace runner {

// The service and call, and what it answers: "AllocatePool@2 (Out of Resources, writes 0x1000)".
std::string FaultDescription(const emu::FaultRecord& fault);

// Why a fault that answered no call did not: "never fired: AllocatePool was called 1 time"; a
// warning yields to the call's own error, which the note says when the service was called often
// enough for the rule to apply.
std::string NeverFiredNote(const emu::FaultRecord& fault, const emu::BootReport& report);

}  // namespace runner
