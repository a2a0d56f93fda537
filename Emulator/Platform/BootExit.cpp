// Signals, jumps and faults of a running boot.
#include "Emulator/Platform/BootExit.h"

#include <setjmp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Emulator/Core/Board.h"
#include "Emulator/Services/ReachedOnlyGlobally.h"

namespace emu {
namespace {

constexpr const auto& kSignals = SignalHandling::kSignals;
// Installing five handlers and a stack costs more syscalls than a whole boot makes otherwise, so
// they are installed once and stay between boots. A slot goes back to the handler found there
// when a signal outside a boot is handed over to it, and is installed again at the next boot.
constexpr size_t kHandlerStackSize = 1 << 17;

size_t SlotOf(int signal_number) {
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == signal_number) return i;
  }
  std::abort();
}

// A signal outside a boot belongs to whoever handled it before (a sanitizer, the default action):
// put that handler back and let the signal happen again under it.
void Forward(int signal_number) {
  const size_t slot = SlotOf(signal_number);
  sigaction(signal_number, &g_signals.previous[slot], nullptr);
  g_signals.installed[slot] = false;
  // A fault re-runs the faulting instruction once the handler returns; a trap and a refused system
  // call are past their instruction, and must be raised again.
  if (signal_number == SIGTRAP || signal_number == SIGSYS) raise(signal_number);
}

// Under AddressSanitizer a jump unpoisons the stack it is made on, up to the thread's stack top.
// Made on the handlers' stack, its interceptor asks the C library for the thread's stack, which for
// the main thread reads /proc/self/maps: more than a whole boot costs. Made on the image's, it
// finds that stack and the thread's too far apart and unpoisons nothing, with a warning. Made from
// the boot's native stack, below the frame the jump lands in, it finds the stack at hand; the
// frames it writes over there are the ones the jump discards.
[[noreturn]] void JumpNow(RunningBoot* boot, int end) { siglongjmp(boot->exit, end); }

// Deeper than any boot's frames on the native stack.
constexpr uint64_t kNativeStackReach = uint64_t{8} << 20;

void JumpOut(RunningBoot& boot, int end) {
  const auto here = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  const bool native = here <= boot.native_stack && boot.native_stack - here < kNativeStackReach;
  if (!native && boot.native_stack != 0) {
    asm volatile(
        "mov %0, %%rsp\n\t"
        "call *%1"
        :
        : "r"(boot.native_stack), "r"(&JumpNow), "D"(&boot), "S"(end)
        : "memory");
    __builtin_unreachable();
  }
  siglongjmp(boot.exit, end);
}

// The sanitizer's instrumentation asks for the same unpoisoning, on the stack of the call, before
// every call of a function that cannot return: called through a pointer the optimiser cannot see
// through, JumpOut is not one it knows of.
void (*volatile gJumpOut)(RunningBoot&, int) = &JumpOut;

void OnSignal(int signal_number, siginfo_t* info, void* raw_context) {
  RunningBoot* boot = g_signals.running;
  if (boot == nullptr) {
    Forward(signal_number);
    return;
  }
  auto& context = *static_cast<ucontext_t*>(raw_context);
  if (boot->interpreter->Interpret(signal_number, *info, context, *boot->fault)) return;
  g_signals.running = nullptr;
  gJumpOut(*boot, static_cast<int>(BootEnd::kFault));
}

}  // namespace

FaultReport DescribeFault(int signal, const siginfo_t& info, const ucontext_t& context) {
  FaultReport fault;
  fault.rip = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
  fault.address = reinterpret_cast<uint64_t>(info.si_addr);
  switch (signal) {
    case SIGILL:
      fault.kind = FaultKind::kInstruction;
      fault.address = fault.rip;
      break;
    case SIGFPE:
      fault.kind = FaultKind::kDivide;
      fault.address = fault.rip;
      break;
    case SIGTRAP:
      fault.kind = FaultKind::kBreakpoint;
      fault.address = fault.rip;
      break;
    case SIGSYS:
      // The kernel refused the call and reports the address after its instruction: SYSCALL
      // (0F 05) and INT 0x80 (CD 80) are both two bytes long.
      fault.kind = FaultKind::kSystemCall;
      fault.rip = reinterpret_cast<uint64_t>(info.si_call_addr) - 2;
      fault.address = fault.rip;
      break;
    default:
      // A general-protection fault (a privileged instruction, a non-canonical address) carries
      // no address of its own.
      fault.kind = fault.address == fault.rip ? FaultKind::kExecute : FaultKind::kAccess;
      break;
  }
  // Read through the kernel, which answers an unmapped address with an error instead of a fault.
  uint8_t bytes[15];
  const size_t to_page_end = BOARD_PAGE_SIZE - fault.rip % BOARD_PAGE_SIZE;
  for (const size_t length : {sizeof bytes, std::min(sizeof bytes, to_page_end)}) {
    iovec local{bytes, length};
    iovec remote{reinterpret_cast<void*>(fault.rip), length};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length)) {
      fault.bytes.assign(bytes, bytes + length);
      break;
    }
  }
  return fault;
}

BootExit::BootExit() {
  if (g_signals.booting) throw std::logic_error("one boot at a time");
  g_signals.booting = true;
  if (!g_signals.stack) {
    // Kept for the process: the handlers that stay installed run on it.
    g_signals.stack = std::make_unique<char[]>(kHandlerStackSize);
    stack_t alternate{};
    alternate.ss_sp = g_signals.stack.get();
    alternate.ss_size = kHandlerStackSize;
    sigaltstack(&alternate, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (g_signals.installed[i]) continue;
    sigaction(kSignals[i], &action, &g_signals.previous[i]);
    g_signals.installed[i] = true;
  }
}

BootExit::~BootExit() { g_signals.booting = false; }

bool BootExit::Running() { return g_signals.running != nullptr; }

void BootExit::Leave(BootEnd end) {
  RunningBoot* boot = g_signals.running;
  if (boot == nullptr) return;
  g_signals.running = nullptr;
  gJumpOut(*boot, static_cast<int>(end));
}

void BootExit::LeaveWithFault(const FaultReport& fault) {
  RunningBoot* boot = g_signals.running;
  if (boot == nullptr) return;
  *boot->fault = fault;
  g_signals.running = nullptr;
  gJumpOut(*boot, static_cast<int>(BootEnd::kFault));
}

bool BootExit::SetFault(const FaultReport& fault) {
  RunningBoot* boot = g_signals.running;
  if (boot == nullptr) return false;
  *boot->fault = fault;
  return true;
}

BootEnd BootExit::Run(const std::function<uint64_t()>& entry, uint64_t& status,
                      SignalInterpreter& interpreter) {
  // Nothing with a destructor lives in this frame across the jump back into it.
  RunningBoot& boot = running_;
  boot.interpreter = &interpreter;
  boot.fault = &fault_;
  // The handlers block nothing (SA_NODEFER, an empty mask): a jump out of one has no signal mask
  // to restore, and saving it would cost a syscall a boot.
  uint64_t stack_pointer = 0;
  asm volatile("mov %%rsp, %0" : "=r"(stack_pointer));
  // Clear of the red zone and of what sigsetjmp and the entry's call push.
  boot.native_stack = (stack_pointer - 1024) & ~uint64_t{15};
  const int end = sigsetjmp(boot.exit, 0);
  if (end != 0) return static_cast<BootEnd>(end);
  g_signals.running = &boot;
  status = entry();
  g_signals.running = nullptr;
  return BootEnd::kReturned;
}

}  // namespace emu
