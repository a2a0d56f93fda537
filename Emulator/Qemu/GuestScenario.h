// A scenario as the ring-0 guest on QEMU's q35 board takes it: the settings the board can
// express, packed into the agreed scenario blob, and a refusal naming the first one it cannot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Boot/Scenario.h"
#include "Emulator/Image/LinkMap.h"

namespace emu::qemu {

// Where CpuDeadLoop lies in the image, as RVAs [start, end); both 0 when the map does not say.
struct DeadLoopRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// The function's RVA range from the link map: from its symbol to the next symbol above it.
DeadLoopRange DeadLoopRangeOf(const pe::LinkMap& map);

// The first setting of `scenario` that the board cannot express, said as what it is and why
// ("a Super I/O register: q35 has no Super I/O"); empty when the guest can boot it.
std::optional<std::string> Inexpressible(const Scenario& scenario);

// Time the guest lets the image run before it ends the boot as a watchdog, when the scenario
// gives none: far above any boot the module allows, also under TCG.
inline constexpr uint32_t kDefaultGuestWatchdogMilliseconds = 20'000;

// A moment of the guest's own at which it makes its watchdog due and a timer interrupt pending
// (NAMEBUFFER_QEMU_WATCHDOG_* of GuestProtocol.h), so that a test can hold the watchdog's end at
// that moment; 0: at the watchdog's time only.
struct GuestWatchdogPoint {
  uint8_t point = 0;
  uint8_t call = 0;  // inside a service: the 1-based service call of the boot
};

// The blob, Multiboot module 1. Throws std::invalid_argument for a scenario Inexpressible refuses
// or one with more CMOS bytes or fault rules than the blob holds.
std::vector<uint8_t> GuestScenarioBlob(const Scenario& scenario, DeadLoopRange dead_loop,
                                       GuestWatchdogPoint watchdog_point = {});

}  // namespace emu::qemu
