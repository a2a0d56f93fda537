// A POSIX timer on the monotonic clock, aimed at the booting thread (SIGEV_THREAD_ID).
#include "Emulator/Platform/WallClockLimit.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Emulator/Platform/BootExit.h"
#include "Emulator/Services/ReachedOnlyGlobally.h"

namespace emu {
namespace {

constexpr long kLookAgainNanoseconds = 10'000'000;

void SetTimer(uint64_t nanoseconds) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  timer_settime(g_wall_clock.timer, 0, &when, nullptr);
}

void OnTimer(int, siginfo_t*, void* raw_context) {
  WallClock& wall = g_wall_clock;
  if (!wall.armed) return;
  const auto& context = *static_cast<const ucontext_t*>(raw_context);
  const auto rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
  if (!BootExit::Running() || rip - wall.code_base >= wall.code_size) {
    SetTimer(kLookAgainNanoseconds);
    return;
  }
  wall.armed = false;
  wall.expired = true;
  wall.rip = rip;
  BootExit::Leave(BootEnd::kWatchdog);
}

void Prepare() {
  WallClock& wall = g_wall_clock;
  if (!wall.handler_installed) {
    struct sigaction action {};
    action.sa_sigaction = OnTimer;
    // SA_RESTART: a read or wait of the platform's that the signal interrupts goes on.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    wall.handler_installed = true;
  }
  const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
  if (wall.created && wall.thread == thread) return;
  if (wall.created) timer_delete(wall.timer);
  wall.created = false;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = thread;
  if (timer_create(CLOCK_MONOTONIC, &event, &wall.timer) != 0) {
    throw std::system_error(errno, std::generic_category(), "the boot's wall-clock timer");
  }
  wall.created = true;
  wall.thread = thread;
}

}  // namespace

void ArmWallClockLimit(uint64_t milliseconds, AddressRange code) {
  Prepare();
  WallClock& wall = g_wall_clock;
  wall.code_base = code.base;
  wall.code_size = code.size;
  wall.expired = false;
  wall.rip = 0;
  wall.armed = true;
  SetTimer(milliseconds * 1'000'000);
}

void DisarmWallClockLimit() {
  WallClock& wall = g_wall_clock;
  if (!wall.armed) return;
  wall.armed = false;
  SetTimer(0);
}

bool WallClockLimitExpired(uint64_t& rip) {
  rip = g_wall_clock.rip;
  const bool expired = g_wall_clock.expired;
  g_wall_clock.expired = false;
  return expired;
}

}  // namespace emu
