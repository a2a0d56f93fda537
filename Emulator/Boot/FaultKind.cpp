// The fault kinds by the words fault events write for them.
#include "Emulator/Boot/FaultKind.h"

#include <array>
#include <cstddef>
#include <stdexcept>

namespace emu {
namespace {

// By FaultKind.
constexpr std::array<std::string_view, 9> kFaultKindNames = {
    "access",     "execute",     "instruction", "stack",  "divide",
    "breakpoint", "system_call", "convention",  "callout"};
static_assert(kFaultKindNames.size() == static_cast<size_t>(FaultKind::kCallout) + 1);

}  // namespace

std::string_view FaultKindName(FaultKind kind) {
  const size_t index = static_cast<size_t>(kind);
  if (index >= kFaultKindNames.size()) throw std::invalid_argument("not a fault kind");
  return kFaultKindNames[index];
}

}  // namespace emu
