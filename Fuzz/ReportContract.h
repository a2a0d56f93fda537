// The promises a boot report keeps whatever the platform was: the runner's (its JSON fields and
// exit status, as scripts read them) and the module's (what a boot that returned left behind).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Boot/Scenario.h"

namespace fuzz {

// Empty when the report itself keeps the runner's contract (one of a status and a halt, the exit
// status that follows from it, protocols named by registry GUIDs); else what it breaks. Cheap
// enough for every execution.
std::string ReportBreach(const emu::BootReport& report);

// Empty when the report, printed as the runner prints it (as JSON, read back as a script reads
// it, and as text), keeps the runner's contract; else what it breaks.
std::string PrintedReportBreach(const emu::BootReport& report);

// Empty when a report of a boot that returned keeps the module's contract: success publishes the
// name buffer under both protocols, and a failure answers the status of a step that failed
// (`errors`); after End of DXE the HOB list cache of a resident module points into no boot-time
// list.
std::string ModuleContractBreach(const emu::BootReport& report, const emu::Scenario& scenario,
                                 const std::vector<uint64_t>& errors);

}  // namespace fuzz
