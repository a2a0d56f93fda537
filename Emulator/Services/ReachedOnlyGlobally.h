// The platform's only process-wide mutable state: what code that gets no pointer of ours can reach
// only through a global, and nothing else (what outlives a boot belongs to its BootSession).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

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
  static constexpr std::array<int, 6> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
  RunningBoot* running = nullptr;  // the boot a signal interrupts, if any
  bool booting = false;            // a BootExit is live (one boot at a time)
  std::array<bool, kSignals.size()> installed{};
  std::array<struct sigaction, kSignals.size()> previous{};
  std::unique_ptr<char[]> stack;  // the handlers' own stack, for a fault on the image's
};
inline SignalHandling g_signals;

// A seccomp filter is the process's for good once installed: the ranges fenced so far
// (SystemCallFence.h), as base and size.
struct SystemCallFences {
  std::array<std::pair<uint64_t, uint64_t>, 32> ranges{};
  size_t count = 0;
};
inline SystemCallFences g_fences;

// The wall-clock limit of the running boot (WallClockLimit.h): one timer of the process, which
// signals the thread that boots, and what its handler found when the limit passed.
struct WallClock {
  bool created = false;
  bool handler_installed = false;
  pthread_t owner{};  // the thread the timer signals
  timer_t timer{};
  uint64_t code_base = 0;  // the image's code: where the limit may end the boot
  uint64_t code_size = 0;
  bool armed = false;       // a boot runs under the limit
  uint64_t deadline = 0;    // its end, on the monotonic clock, in nanoseconds
  bool pending = false;     // the timer is set
  uint64_t pending_at = 0;  // for when, as far as a boot set it
  bool expired = false;
  uint64_t rip = 0;  // where the image was when the limit ended its boot
};
inline WallClock g_wall_clock;

}  // namespace emu
