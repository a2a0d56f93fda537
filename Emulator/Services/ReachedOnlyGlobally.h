// The platform's only process-wide mutable state: what code that gets no pointer of ours can reach
// only through a global, and nothing else (what outlives a boot belongs to its BootSession).
#pragma once

#include <signal.h>

#include <array>
#include <memory>

namespace emu {

// Types of the platform floor above this one, named here only as what the pointers point at, so
// that the one place of this state sits below every floor that needs it without an include that
// climbs.
class DirectIo;
class DebugSink;
struct RunningBoot;

// The EFIAPI functions in the C service tables take the image's arguments alone (the tables are
// the UEFI and PI layouts, with no slot for a context): they are the platform core's, and find the
// live services through the core's one global, gCoreLiveServices (Emulator/Core/CoreEntryPoints.h),
// which SetLiveState (ServiceTables.h) sets to the live ServicesState's core record, the state
// itself being that record's hooks' context. At most one at a time, which is why one emulated
// platform lives at a time.

// The stubs the image's lowest access routines jump to in direct mode are EFIAPI functions called
// with the routine's arguments alone: they find the boot's machine access here.
inline DirectIo* g_direct_io = nullptr;

// The debug sink protocol's functions are called by the image with its arguments alone.
inline DebugSink* g_debug_sink = nullptr;

// A signal handler gets the signal, its information and the interrupted context, nothing of ours:
// the boot it interrupted, and how the handlers were installed, are here. Signal dispositions are
// the process's, so the installed handlers are too: they stay installed once a boot installed
// them, handing every signal outside a boot to the handler that was there before.
struct SignalHandling {
  static constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
  RunningBoot* running = nullptr;  // the boot a signal interrupts, if any
  bool booting = false;            // a BootExit is live (one boot at a time)
  std::array<bool, kSignals.size()> installed{};
  std::array<struct sigaction, kSignals.size()> previous{};
  std::unique_ptr<char[]> stack;  // the handlers' own stack, for a fault on the image's
};
inline SignalHandling g_signals;

}  // namespace emu
