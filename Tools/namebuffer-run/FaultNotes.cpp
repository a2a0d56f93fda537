// A fault's words and the reason it may not have fired, from the report's own call log.
#include "Tools/namebuffer-run/FaultNotes.h"

#include <algorithm>

#include "Tools/namebuffer-run/Hex.h"
#include "Tools/namebuffer-run/StatusCodes.h"

namespace runner {

std::string FaultDescription(const emu::FaultRecord& fault) {
  std::string text(emu::ServiceName(fault.service));
  if (fault.nth) text += "@" + std::to_string(*fault.nth);
  text += " (" + StatusName(fault.status);
  if (fault.writes) text += ", writes " + Hex64(*fault.writes);
  return text + ")";
}

std::string NeverFiredNote(const emu::FaultRecord& fault, const emu::BootReport& report) {
  const std::string_view service = emu::ServiceName(fault.service);
  const auto calls = static_cast<unsigned>(std::count_if(
      report.service_calls.begin(), report.service_calls.end(),
      [service](const emu::ServiceCallRecord& call) { return call.service == service; }));
  const std::string called =
      std::string(service) +
      (calls == 0 ? std::string(" was not called")
                  : " was called " + std::to_string(calls) + " time" + (calls == 1 ? "" : "s"));
  // Called often enough, a rule still answers nothing when a later or call-numbered rule decided
  // those calls, or when its warning yielded to the call's own error.
  const bool reached = fault.nth ? calls >= *fault.nth : calls > 0;
  return "never fired: " + called +
         (reached ? " (another rule decided the call, or the call failed on its own)" : "");
}

}  // namespace runner
