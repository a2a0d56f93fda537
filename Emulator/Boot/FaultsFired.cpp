// Replays the call log through the platform core's fault precedence, rule by rule.
#include "Emulator/Boot/FaultsFired.h"

#include <array>

// Last: the firmware kit's headers behind it define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreFaults.h"

namespace emu {

std::vector<FaultRecord> FaultsFired(std::span<const ServiceFault> faults,
                                     std::span<const ServiceCallRecord> calls) {
  std::vector<FaultRecord> records;
  if (faults.empty()) return records;
  std::vector<CORE_FAULT_RULE> rules;
  records.reserve(faults.size());
  rules.reserve(faults.size());
  for (const ServiceFault& fault : faults) {
    records.push_back({fault.service, fault.status, fault.nth, fault.writes, 0});
    rules.push_back(CORE_FAULT_RULE{static_cast<UINT32>(fault.service),
                                    static_cast<UINT32>(fault.nth.value_or(0)), fault.status,
                                    fault.writes ? 1u : 0u, 0, fault.writes.value_or(0)});
  }
  std::array<UINT32, kServiceCount> counted{};
  for (const ServiceCallRecord& call : calls) {
    const std::optional<Service> service = ServiceNamed(call.service);
    if (!service) continue;
    const UINT32 number = ++counted[static_cast<size_t>(*service)];
    if (!call.injected) continue;
    const CORE_FAULT_RULE* rule =
        CoreFaultsRuleFor(rules.data(), rules.size(), static_cast<UINT32>(*service), number);
    if (rule != nullptr) ++records[static_cast<size_t>(rule - rules.data())].fired;
  }
  return records;
}

}  // namespace emu
