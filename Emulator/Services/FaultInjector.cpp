// Injected faults of the emulated platform services, by name, over the platform core's rule.
#include <stdexcept>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/FaultInjector.h"

namespace emu {

FaultInjector::FaultInjector() { CoreFaultsInitialize(&core_, nullptr, 0); }

std::optional<BOARD_SERVICE> FaultInjector::IdOf(std::string_view service) {
  for (size_t i = 0; i < BoardServiceCount; ++i) {
    if (service == gBoardServiceNames[i]) return static_cast<BOARD_SERVICE>(i);
  }
  return std::nullopt;
}

void FaultInjector::Fail(std::string service, EFI_STATUS status, std::optional<unsigned> nth,
                         std::optional<uint64_t> writes) {
  const std::optional<BOARD_SERVICE> id = IdOf(service);
  if (!id) {
    throw std::invalid_argument("no platform service named '" + service + "' takes faults");
  }
  if (nth && *nth == 0) throw std::invalid_argument("service calls are numbered from 1");
  if (writes && !CoreFaultWritesOutput(*id)) {
    throw std::invalid_argument(service + " has no output for a failing call to write");
  }
  if (writes && !EFI_ERROR(status)) {
    throw std::invalid_argument("a call that answers a warning writes its own output");
  }
  // The core's storage grows here, where a vector may: the rules are added before a boot.
  rules_.resize(core_.RuleCount + 1);
  core_.Rules = rules_.data();
  core_.RuleCapacity = rules_.size();
  if (writes) {
    CoreFaultsAddWriting(&core_, *id, nth.value_or(0), status, *writes);
  } else {
    CoreFaultsAdd(&core_, *id, nth.value_or(0), status);
  }
}

std::optional<EFI_STATUS> FaultInjector::OnCall(std::string_view service) {
  const std::optional<BOARD_SERVICE> id = IdOf(service);
  if (!id) {
    CountOther(service);
    return std::nullopt;
  }
  const CORE_FAULT_DECISION decision = CoreFaultsOnCall(&core_, *id);
  if (!decision.HasFault) return std::nullopt;
  return decision.Fault;
}

void FaultInjector::CountOther(std::string_view service) {
  auto counted = other_calls_.find(service);
  if (counted == other_calls_.end()) counted = other_calls_.emplace(std::string(service), 0).first;
  ++counted->second;
}

void FaultInjector::Reset() {
  CoreFaultsReset(&core_);
  other_calls_.clear();
}

unsigned FaultInjector::calls(std::string_view service) const {
  if (const std::optional<BOARD_SERVICE> id = IdOf(service)) return core_.Calls[*id];
  const auto found = other_calls_.find(service);
  return found == other_calls_.end() ? 0 : found->second;
}

}  // namespace emu
