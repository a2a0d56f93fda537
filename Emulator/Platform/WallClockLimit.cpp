// A POSIX timer on the monotonic clock, aimed at the booting thread (SIGEV_THREAD_ID). Setting a
// timer is a system call, dearer than a short boot: a run of boots leaves one timer pending across
// them, which each boot only moves its deadline for, and which, when it fires early, is set again
// for the running boot's deadline.
#include "Emulator/Platform/WallClockLimit.h"

#include <pthread.h>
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

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr uint64_t kLookAgainNanoseconds = 10'000'000;

// The monotonic clock through the kernel: in the handler the C library's clock would read the
// time-stamp counter, which traps while the image runs.
uint64_t KernelNow() {
  timespec now{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
         static_cast<uint64_t>(now.tv_nsec);
}

void FireAt(uint64_t nanoseconds) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
  when.it_value.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
  g_wall_clock.pending = true;
  g_wall_clock.pending_at = nanoseconds;
  timer_settime(g_wall_clock.timer, TIMER_ABSTIME, &when, nullptr);
}

void OnTimer(int, siginfo_t*, void* raw_context) {
  WallClock& wall = g_wall_clock;
  wall.pending = false;
  // Between boots the timer lapses; the next boot sets it again.
  if (!wall.armed) return;
  const uint64_t now = KernelNow();
  if (now < wall.deadline) {
    FireAt(wall.deadline);
    return;
  }
  const auto& context = *static_cast<const ucontext_t*>(raw_context);
  const auto rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
  // Only the image's own instructions may be left by a jump: a service of the platform may hold
  // what a jump would leave half done. It gets a little longer.
  if (!BootExit::Running() || rip - wall.code_base >= wall.code_size) {
    FireAt(now + kLookAgainNanoseconds);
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
  // pthread_self costs no system call, unlike the thread's id, which only a new timer needs.
  const pthread_t self = pthread_self();
  if (wall.created && pthread_equal(wall.owner, self)) return;
  const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
  if (wall.created) timer_delete(wall.timer);
  wall.created = false;
  wall.pending = false;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = thread;
  if (timer_create(CLOCK_MONOTONIC, &event, &wall.timer) != 0) {
    throw std::system_error(errno, std::generic_category(), "the boot's wall-clock timer");
  }
  wall.created = true;
  wall.owner = self;
}

}  // namespace

void ArmWallClockLimit(uint64_t milliseconds, AddressRange code) {
  Prepare();
  WallClock& wall = g_wall_clock;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  wall.deadline = static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
                  static_cast<uint64_t>(now.tv_nsec) + milliseconds * 1'000'000;
  wall.code_base = code.base;
  wall.code_size = code.size;
  wall.expired = false;
  wall.rip = 0;
  // A timer still pending from an earlier boot fires no later than that boot's deadline, at
  // which its handler sets it for this one's; one that would fire later is brought forward.
  // Armed first: a handler that runs from here on sets the timer again itself.
  wall.armed = true;
  if (!wall.pending || wall.deadline < wall.pending_at) FireAt(wall.deadline);
}

void DisarmWallClockLimit() { g_wall_clock.armed = false; }

bool WallClockLimitExpired(uint64_t& rip) {
  rip = g_wall_clock.rip;
  const bool expired = g_wall_clock.expired;
  g_wall_clock.expired = false;
  return expired;
}

}  // namespace emu
