// The platform's fault handlers stay installed between boots, and a signal that no boot raised
// belongs to whoever handled it before them: a test's own handler, the default action, or
// AddressSanitizer's report of a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Boot/ChildExit.h"
#include "Emulator/Platform/BootExit.h"
#include "Emulator/Services/AsanPoisoning.h"

namespace emu {
namespace {

constexpr int kPreviousHandlerExit = 42;

// A page that faults on every access.
volatile char* InaccessiblePage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  return static_cast<volatile char*>(page);
}

void PreviousHandler(int) {
  constexpr char kText[] = "the previous handler ran\n";
  (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
  emu::ExitChild(kPreviousHandlerExit);
}

void InstallPreviousHandler(int signal_number) {
  struct sigaction action {};
  action.sa_handler = PreviousHandler;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal_number, &action, nullptr) != 0) std::abort();
}

void Fault() { (void)*InaccessiblePage(); }
void Breakpoint() { asm volatile("int3"); }

TEST(SignalForwarding, AFaultOutsideABootReachesTheHandlerInstalledBefore) {
  EXPECT_EXIT(
      {
        InstallPreviousHandler(SIGSEGV);
        BootExit exit;
        Fault();
      },
      ::testing::ExitedWithCode(kPreviousHandlerExit), "the previous handler ran");
}

TEST(SignalForwarding, ABreakpointOutsideABootReachesTheHandlerInstalledBefore) {
  EXPECT_EXIT(
      {
        InstallPreviousHandler(SIGTRAP);
        BootExit exit;
        Breakpoint();
      },
      ::testing::ExitedWithCode(kPreviousHandlerExit), "the previous handler ran");
}

// What was there before the platform's handlers in a plain run: ASan's report of the crash in a
// build under it, the default action (the process killed by the signal) in any other.
TEST(SignalForwarding, AFaultOutsideABootEndsTheProcessAsWithoutThePlatform) {
  if (kAddressSanitizer) {
    EXPECT_DEATH(
        {
          BootExit exit;
          Fault();
        },
        "AddressSanitizer: SEGV on unknown address");
  } else {
    EXPECT_EXIT(
        {
          BootExit exit;
          Fault();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
  }
}

// The platform's handlers are the ones installed while it is there: a signal the boot raises
// does not go to the handler before them.
TEST(SignalForwarding, AFaultInABootIsTheBootsEnd) {
  EXPECT_EXIT(
      {
        InstallPreviousHandler(SIGSEGV);
        struct NoEmulation : SignalInterpreter {
          bool Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                         FaultReport& fault) override {
            fault = DescribeFault(signal, info, context);
            return false;
          }
        } interpreter;
        BootExit exit;
        uint64_t status = 0;
        const BootEnd end = exit.Run(
            [] {
              Fault();
              return uint64_t{0};
            },
            status, interpreter);
        std::_Exit(end == BootEnd::kFault && exit.fault().kind == FaultKind::kAccess ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace emu
