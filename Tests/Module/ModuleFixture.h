// Helpers shared by the module's tests: scenario building and report queries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {

inline constexpr char kRasGuid[] = "5F419531-7DFB-4FC3-A6DE-38391CB8EA95";
inline constexpr char kMmRasGuid[] = "34FB30A8-ABA6-4654-939E-35B0B265A9D8";

// A status as a test name spells it: the constants of EfiStatus.h, or their digits.
inline std::string StatusWord(uint64_t status) {
  switch (status) {
    case kOutOfResources:
      return "OutOfResources";
    case kDeviceError:
      return "DeviceError";
    case kInvalidParameter:
      return "InvalidParameter";
    case kLoadError:
      return "LoadError";
    case kWarnBufferTooSmall:
      return "WarnBufferTooSmall";
    case kWarnStaleData:
      return "WarnStaleData";
  }
  // Sixteen hexadecimal digits and the terminating null fill the array exactly: 0x800000000000000E
  // becomes "800000000000000E".
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016llX", static_cast<unsigned long long>(status));
  return digits;
}

inline Scenario Failing(std::string service, uint64_t status, std::optional<unsigned> nth = {}) {
  Scenario scenario;
  scenario.faults.push_back({ServiceNamed(service).value(), status, nth});
  return scenario;
}

// The first entry with this GUID wins; no match gives an empty optional, so check the result
// before dereferencing it.
inline std::optional<InstalledProtocol> Find(const std::vector<InstalledProtocol>& protocols,
                                             const std::string& guid) {
  auto it = std::find_if(protocols.begin(), protocols.end(),
                         [&](const InstalledProtocol& p) { return p.guid == guid; });
  if (it == protocols.end()) return std::nullopt;
  return *it;
}

// The names of the platform services the boot called, in order.
inline std::vector<std::string> CallNames(const BootReport& report) {
  std::vector<std::string> names;
  for (const ServiceCallRecord& call : report.service_calls) names.push_back(call.service);
  return names;
}

// Matches the whole service name; a call that was answered with an error counts too.
inline size_t CountCalls(const BootReport& report, const std::string& service) {
  const std::vector<std::string> names = CallNames(report);
  return static_cast<size_t>(std::count(names.begin(), names.end(), service));
}

}  // namespace emu::testing
