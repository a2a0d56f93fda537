// The halt reasons by the words reports write for them.
#include "Emulator/Boot/BootReport.h"

#include <array>
#include <ostream>
#include <stdexcept>

namespace emu {
namespace {

// By HaltReason.
constexpr std::array<std::string_view, 5> kHaltNames = {"breakpoint", "dead_loop", "fault",
                                                        "callout", "watchdog"};
// Checks only the number of names, not their order: a reordered enum would still compile and give
// wrong words.
static_assert(kHaltNames.size() == static_cast<size_t>(HaltReason::kWatchdog) + 1);

}  // namespace

std::string_view HaltName(HaltReason reason) {
  const size_t index = static_cast<size_t>(reason);
  if (index >= kHaltNames.size()) throw std::invalid_argument("not a halt reason");
  return kHaltNames[index];
}

// The inverse of HaltName: the position of an exact, case-sensitive match is the enum value, so
// "fault" at index 2 gives kFault. An unknown word gives empty rather than an exception.
std::optional<HaltReason> HaltNamed(std::string_view name) {
  for (size_t i = 0; i < kHaltNames.size(); ++i) {
    if (kHaltNames[i] == name) return static_cast<HaltReason>(i);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, HaltReason reason) { return out << HaltName(reason); }

}  // namespace emu
