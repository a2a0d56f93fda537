// Faults injected into the emulated platform services: the platform core's fault rule
// (Emulator/Core/CoreFaults.h) with services named as the runner and the tests name them, and the
// calls of services that take no faults counted by name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreFaults.h"

namespace emu {

// Every service follows one rule for an injected status. An error (top bit set): the call changes
// nothing (no allocation, no installation, no output written) and answers the error. Anything
// else (a warning, or success): the call does what it would do and then answers the injected
// status instead of its own, unless the call itself fails, in which case it answers its own
// error.
class FaultInjector {
 public:
  FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // The named service answers `status` on every call (nth empty) or only on its nth call
  // (1-based). Throws std::invalid_argument for a name outside gBoardServiceNames or nth 0. When
  // several faults apply to one call, one for that call number wins over an every-call one, and
  // among those of the same kind the one given last wins. With `writes`, the failing call first
  // stores that value through its output pointer; std::invalid_argument also for a service
  // without one (CoreFaultWritesOutput) or a status that is no error.
  void Fail(std::string service, EFI_STATUS status, std::optional<unsigned> nth = {},
            std::optional<uint64_t> writes = {});

  // Counts a call of `service` and returns the status to answer if a fault applies to it. Any
  // name is counted; only the names of gBoardServiceNames can carry faults.
  std::optional<EFI_STATUS> OnCall(std::string_view service);
  // Counts a call of a service that takes no faults (the core counts the others).
  void CountOther(std::string_view service);

  // No faults and no calls counted, as made.
  void Reset();
  // Calls of `service` counted so far.
  unsigned calls(std::string_view service) const;

  // The rules and counts the platform core's services read.
  CORE_FAULTS* core() { return &core_; }

  // The BOARD_SERVICE of a name of gBoardServiceNames (the services that take faults); nullopt for
  // any other.
  static std::optional<BOARD_SERVICE> IdOf(std::string_view service);

 private:
  std::vector<CORE_FAULT_RULE> rules_;
  CORE_FAULTS core_;
  std::map<std::string, unsigned, std::less<>> other_calls_;
};

}  // namespace emu
