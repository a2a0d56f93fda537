// The ways a boot ends other than by returning: a halting breakpoint, the dead loop, or a
// processor fault, turned from signals and jumps into an outcome the platform reports.
#pragma once

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Emulator/Boot/FaultKind.h"

namespace emu {

enum class BootEnd { kReturned, kBreakpoint, kDeadLoop, kFault, kWatchdog };

// A processor fault the boot could not go on from.
struct FaultReport {
  FaultKind kind = FaultKind::kAccess;
  uint64_t address = 0;  // the address accessed (for an access), else the instruction's
  uint64_t rip = 0;
  std::vector<uint8_t> bytes;  // the instruction's bytes as far as they could be read
  std::string access;          // a callout's access: "r", "w" or "x"
  std::string detail;          // what the platform saw beyond the kind ("RBX not kept ...")
};

// The fault a signal stands for, as far as the signal itself tells: its kind, the address, the
// instruction pointer and up to 15 instruction bytes where they can be read.
FaultReport DescribeFault(int signal, const siginfo_t& info, const ucontext_t& context);

// What the signals of a running boot mean for its target: an instruction the platform emulates
// (the image's port accesses, say), or a fault.
class SignalInterpreter {
 public:
  virtual ~SignalInterpreter() = default;
  // Called in the signal handler, on the handler's own stack. True when the instruction was
  // emulated and `context` is where execution resumes; false with `fault` describing the fault.
  virtual bool Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                         FaultReport& fault) = 0;
};

// The boot a signal interrupts: where to jump back to, and who reads its signals (the handlers
// find it through g_signals, ReachedOnlyGlobally.h).
struct RunningBoot {
  sigjmp_buf exit;
  SignalInterpreter* interpreter = nullptr;
  FaultReport* fault = nullptr;
  uint64_t native_stack = 0;  // below the frame that waits for the jump, 16-byte aligned
};

// Runs one boot's entry with the processor's exceptions caught. One boot runs at a time.
class BootExit {
 public:
  // Installs the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGSYS with a stack of
  // their own, where they are not installed yet. They stay installed after the destructor, for the
  // next boot; the handlers that were there before get every signal that arrives while no boot is
  // running (each is put back in its place for that signal, until the next boot).
  BootExit();
  ~BootExit();
  BootExit(const BootExit&) = delete;
  BootExit& operator=(const BootExit&) = delete;

  // Calls `entry`; kReturned with `status` set when it returns, or how the boot ended otherwise.
  BootEnd Run(const std::function<uint64_t()>& entry, uint64_t& status,
              SignalInterpreter& interpreter);
  const FaultReport& fault() const { return fault_; }

  // Whether a boot is running on this thread now.
  static bool Running();
  // Leaves the running boot with `end` (a halting breakpoint, the dead loop); returns only when
  // no boot is running.
  static void Leave(BootEnd end);
  // Leaves the running boot with kFault and `fault` as its report: a fault that platform code
  // standing in for the image's own found, where the image's instruction would have faulted.
  static void LeaveWithFault(const FaultReport& fault);
  // Makes `fault` the running boot's report without leaving, for a Leave(BootEnd::kFault) once the
  // caller's frames hold nothing a jump would fail to destroy; false when no boot is running.
  static bool SetFault(const FaultReport& fault);

 private:
  FaultReport fault_;
  RunningBoot running_;
};

}  // namespace emu
