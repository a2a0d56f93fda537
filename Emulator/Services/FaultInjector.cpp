// Injected faults of the emulated platform services.
#include <algorithm>
#include <iterator>
#include <stdexcept>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/FaultInjector.h"

namespace emu {

namespace {

// Every call of a boot looks its service up here: a constant table, no guarded static.
constexpr std::string_view kServiceNames[] = {"AllocatePool",
                                              "FreePool",
                                              "LocateProtocol",
                                              "InstallMultipleProtocolInterfaces",
                                              "SmmAllocatePool",
                                              "SmmFreePool",
                                              "SmmInstallProtocolInterface",
                                              "SmmLocateProtocol",
                                              "SmmRegisterProtocolNotify",
                                              "GetSmstLocation",
                                              "GetCapabilities"};

}  // namespace

// IndexOf returns a position in this table, and that position indexes both faults_ and calls_, so
// a name added here needs kServices raised with it.
static_assert(std::size(kServiceNames) == FaultInjector::kServices);

std::optional<size_t> FaultInjector::IndexOf(std::string_view service) {
  for (size_t i = 0; i < std::size(kServiceNames); ++i) {
    if (kServiceNames[i] == service) return i;
  }
  return std::nullopt;
}

// Faults add up rather than replace one another. `nth` is compared with the count kept since the
// last Reset, so calls made before the fault was added count too: after three calls, a fault for
// call 2 no longer matches.
void FaultInjector::Fail(std::string service, EFI_STATUS status, std::optional<unsigned> nth) {
  const std::optional<size_t> index = IndexOf(service);
  if (!index) {
    throw std::invalid_argument("no platform service named '" + service + "' takes faults");
  }
  // OnCall increments before it compares, so the first call is number 1 and a fault for call 0
  // would never match.
  if (nth && *nth == 0) throw std::invalid_argument("service calls are numbered from 1");
  faults_[*index].push_back({status, nth});
}

std::optional<EFI_STATUS> FaultInjector::OnCall(std::string_view service) {
  const std::optional<size_t> index = IndexOf(service);
  // A service outside the table cannot be given a fault, but its calls are still counted so that
  // calls() can report them. The key string is built only on the first call.
  if (!index) {
    auto counted = other_calls_.find(service);
    if (counted == other_calls_.end())
      counted = other_calls_.emplace(std::string(service), 0).first;
    ++counted->second;
    return std::nullopt;
  }
  const unsigned call = ++calls_[*index];
  std::optional<EFI_STATUS> every_call;
  std::optional<EFI_STATUS> this_call;
  for (const Fault& fault : faults_[*index]) {
    if (!fault.nth) {
      every_call = fault.status;
    } else if (*fault.nth == call) {
      this_call = fault.status;
    }
  }
  // A fault for this exact call wins over one for every call, whichever was added first; within
  // each kind the last added wins. With A on every call and B on call 2, calls 1, 2 and 3 give A,
  // B and A.
  return this_call ? this_call : every_call;
}

// Counts go back to zero along with the faults, so an `nth` given afterwards counts from 1 again.
void FaultInjector::Reset() {
  for (std::vector<Fault>& faults : faults_) faults.clear();
  std::fill(calls_.begin(), calls_.end(), 0u);
  other_calls_.clear();
}

// A pure lookup: asking about a service that was never called gives 0 and adds no entry.
unsigned FaultInjector::calls(std::string_view service) const {
  if (const std::optional<size_t> index = IndexOf(service)) return calls_[*index];
  const auto found = other_calls_.find(service);
  return found == other_calls_.end() ? 0 : found->second;
}

const std::vector<std::string>& FaultInjector::ServiceNames() {
  static const std::vector<std::string> kNames(std::begin(kServiceNames), std::end(kServiceNames));
  return kNames;
}

}  // namespace emu
