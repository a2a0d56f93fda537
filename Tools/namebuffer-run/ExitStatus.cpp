// How a finished boot maps onto the exit status.
#include "Tools/namebuffer-run/ExitStatus.h"

#include "Tools/namebuffer-run/StatusCodes.h"

namespace runner {

ExitStatus ExitStatusFor(const emu::BootReport& report) {
  // A driver its dispatcher left unstarted did not do its work: an error, not a halt.
  if (report.dispatch && !report.dispatch->dispatched) return kExitError;
  if (!report.status.has_value()) return kExitHalted;
  return IsErrorStatus(*report.status) ? kExitError : kExitNotAnError;
}

}  // namespace runner
