// How a finished boot maps onto the exit status.
#include "Tools/namebuffer-run/ExitStatus.h"

#include "Tools/namebuffer-run/StatusCodes.h"

namespace runner {

ExitStatus ExitStatusFor(const emu::BootReport& report) {
  if (!report.status.has_value()) return kExitHalted;
  return IsErrorStatus(*report.status) ? kExitError : kExitNotAnError;
}

}  // namespace runner
