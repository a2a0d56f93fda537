// Faults injected into the emulated platform services: which service answers which status, on
// every call or on one numbered call, and how many times each service has been called.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Uefi.h>

namespace emu {

// Every service follows one rule for an injected status. An error (top bit set): the call changes
// nothing (no allocation, no installation, no output written) and answers the error. Anything
// else (a warning, or success): the call does what it would do and then answers the injected
// status instead of its own, unless the call itself fails, in which case it answers its own
// error.
class FaultInjector {
 public:
  // The named service answers `status` on every call (nth empty) or only on its nth call
  // (1-based). Throws std::invalid_argument for a name outside ServiceNames() or nth 0. When
  // several faults apply to one call, one for that call number wins over an every-call one, and
  // among those of the same kind the one given last wins.
  void Fail(std::string service, EFI_STATUS status, std::optional<unsigned> nth = {});

  // Called by each service at entry: counts the call and returns the status to answer if a
  // fault applies to it. Any name is counted; only the names of ServiceNames() can carry faults.
  std::optional<EFI_STATUS> OnCall(std::string_view service);

  // No faults and no calls counted, as made.
  void Reset();
  // Calls of `service` counted so far.
  unsigned calls(std::string_view service) const;

  // The services that faults can be injected into, by their member names in their tables.
  static const std::vector<std::string>& ServiceNames();
  static constexpr size_t kServices = 11;  // how many there are

 private:
  struct Fault {
    EFI_STATUS status;
    std::optional<unsigned> nth;
  };
  // Kept by the index of the name in ServiceNames(), so that counting a call of one of them
  // allocates nothing; other names (services that take no faults) are counted by name.
  static std::optional<size_t> IndexOf(std::string_view service);
  std::vector<std::vector<Fault>> faults_ = std::vector<std::vector<Fault>>(kServices);
  std::vector<unsigned> calls_ = std::vector<unsigned>(kServices);
  std::map<std::string, unsigned, std::less<>> other_calls_;
};

}  // namespace emu
