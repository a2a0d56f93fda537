// Injected faults of the emulated platform services.
#include <algorithm>
#include <stdexcept>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/FaultInjector.h"

namespace emu {

void FaultInjector::Fail(std::string service, EFI_STATUS status, std::optional<unsigned> nth) {
  const std::vector<std::string>& names = ServiceNames();
  if (std::find(names.begin(), names.end(), service) == names.end()) {
    throw std::invalid_argument("no platform service named '" + service + "' takes faults");
  }
  if (nth && *nth == 0) throw std::invalid_argument("service calls are numbered from 1");
  faults_[std::move(service)].push_back({status, nth});
}

std::optional<EFI_STATUS> FaultInjector::OnCall(std::string_view service) {
  auto counted = calls_.find(service);
  if (counted == calls_.end()) counted = calls_.emplace(std::string(service), 0).first;
  const unsigned call = ++counted->second;

  const auto found = faults_.find(service);
  if (found == faults_.end()) return std::nullopt;
  std::optional<EFI_STATUS> every_call;
  std::optional<EFI_STATUS> this_call;
  for (const Fault& fault : found->second) {
    if (!fault.nth) {
      every_call = fault.status;
    } else if (*fault.nth == call) {
      this_call = fault.status;
    }
  }
  return this_call ? this_call : every_call;
}

unsigned FaultInjector::calls(std::string_view service) const {
  const auto found = calls_.find(service);
  return found == calls_.end() ? 0 : found->second;
}

const std::vector<std::string>& FaultInjector::ServiceNames() {
  static const std::vector<std::string> kNames = {"AllocatePool",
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
  return kNames;
}

}  // namespace emu
