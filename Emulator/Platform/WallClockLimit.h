// The wall-clock limit of an image boot: the watchdog counts virtual time, which stands still while
// the image runs without touching a device (`jmp $`), so a timer of real time ends such a boot.
#pragma once

#include <cstdint>

#include "Emulator/Platform/InstructionTrap.h"

namespace emu {

// The default limit of one boot, in milliseconds.
inline constexpr uint64_t kDefaultWallLimitMilliseconds = 10'000;

// While armed, the timer's signal (SIGALRM, sent to the booting thread) ends the running boot
// with BootEnd::kWatchdog when it finds the processor in `code` (the image's own instructions,
// which hold nothing of the platform's); elsewhere (in a service of the platform) it looks again
// a little later, so a jump never leaves the platform's locks or frames half done.
void ArmWallClockLimit(uint64_t milliseconds, AddressRange code);
void DisarmWallClockLimit();

// Whether the limit ended the last boot, and where the processor was then; asked once a boot.
bool WallClockLimitExpired(uint64_t& rip);

}  // namespace emu
