// The stack switch, in assembly: no compiler may touch RSP between the switch and the call, and
// nothing the callee left in a register can be trusted until the caller's are back.
#include "Emulator/Platform/StackSwitch.h"

#include <cstring>

#include "Emulator/Platform/BootExit.h"

// The frame's pointer rides on the callee's stack above the home space: after the return, RSP is
// the one register the callee cannot have changed (its RET landed here).
asm(R"(
  .text
  .globl CallEfiOnStack
  .type CallEfiOnStack, @function
CallEfiOnStack:
  push %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  mov %rsp, 0(%r9)
  mov %rdi, %rax
  test %r8, %r8
  jnz 1f
  mov %rsp, %r8
1:
  and $-16, %r8
  mov %r8, %rsp
  push %r9
  sub $40, %rsp
  mov %rcx, %r8
  mov %rsi, %rcx
  mov %rbx, 8(%r9)
  mov %rbp, 16(%r9)
  mov %rdi, 24(%r9)
  mov %rsi, 32(%r9)
  mov %r12, 40(%r9)
  mov %r13, 48(%r9)
  mov %r14, 56(%r9)
  mov %r15, 64(%r9)
  movdqu %xmm6, 136(%r9)
  movdqu %xmm7, 152(%r9)
  movdqu %xmm8, 168(%r9)
  movdqu %xmm9, 184(%r9)
  movdqu %xmm10, 200(%r9)
  movdqu %xmm11, 216(%r9)
  movdqu %xmm12, 232(%r9)
  movdqu %xmm13, 248(%r9)
  movdqu %xmm14, 264(%r9)
  movdqu %xmm15, 280(%r9)
  stmxcsr 456(%r9)
  fnstcw 464(%r9)
  call *%rax
  pushfq
  mov 48(%rsp), %r11
  popq 472(%r11)
  cld
  mov %rbx, 72(%r11)
  mov %rbp, 80(%r11)
  mov %rdi, 88(%r11)
  mov %rsi, 96(%r11)
  mov %r12, 104(%r11)
  mov %r13, 112(%r11)
  mov %r14, 120(%r11)
  mov %r15, 128(%r11)
  movdqu %xmm6, 296(%r11)
  movdqu %xmm7, 312(%r11)
  movdqu %xmm8, 328(%r11)
  movdqu %xmm9, 344(%r11)
  movdqu %xmm10, 360(%r11)
  movdqu %xmm11, 376(%r11)
  movdqu %xmm12, 392(%r11)
  movdqu %xmm13, 408(%r11)
  movdqu %xmm14, 424(%r11)
  movdqu %xmm15, 440(%r11)
  stmxcsr 460(%r11)
  fnstcw 466(%r11)
  ldmxcsr 456(%r11)
  fldcw 464(%r11)
  mov 0(%r11), %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  pop %rbp
  ret
  .size CallEfiOnStack, .-CallEfiOnStack
)");

namespace emu {
namespace {

constexpr const char* kGeneralNames[8] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
constexpr uint64_t kDirectionFlag = 0x400;  // RFLAGS.DF
// MXCSR's control bits (rounding, masks, FZ, DAZ); the exception flags are the callee's to set.
constexpr uint32_t kMxcsrControl = 0xFFC0;

void Add(std::string& list, const std::string& name) {
  if (!list.empty()) list += ", ";
  list += name;
}

}  // namespace

std::string ConventionBreach(const EfiCallFrame& frame) {
  std::string breach;
  for (size_t i = 0; i < 8; ++i) {
    if (frame.before[i] != frame.after[i]) Add(breach, kGeneralNames[i]);
  }
  for (size_t i = 0; i < 10; ++i) {
    if (std::memcmp(frame.xmm_before[i], frame.xmm_after[i], 16) != 0) {
      Add(breach, "XMM" + std::to_string(6 + i));
    }
  }
  if ((frame.mxcsr_before ^ frame.mxcsr_after) & kMxcsrControl) Add(breach, "MXCSR");
  if (frame.fpu_control_before != frame.fpu_control_after) Add(breach, "the x87 control word");
  if (frame.rflags_after & kDirectionFlag) Add(breach, "DF (set on return)");
  return breach;
}

void LeaveOnConventionBreach(const EfiCallFrame& frame, uint64_t function) {
  // The report is built in a scope of its own: the jump out destroys nothing of this frame.
  {
    std::string breach = ConventionBreach(frame);
    if (breach.empty()) return;
    // The caller's registers are back; what the report says is which the image did not keep.
    FaultReport fault;
    fault.kind = FaultKind::kConvention;
    fault.address = function;
    fault.rip = function;
    fault.detail = "not kept across the call: " + std::move(breach);
    if (!BootExit::SetFault(fault)) return;
  }
  BootExit::Leave(BootEnd::kFault);
}

uint64_t CallNotificationChecked(uint64_t function, uint64_t protocol, uint64_t interface,
                                 uint64_t handle) {
  EfiCallFrame frame;
  const uint64_t status = CallEfiOnStack(function, protocol, interface, handle, 0, &frame);
  LeaveOnConventionBreach(frame, function);
  return status;
}

void LeaveOnDirectionFlag(const char* callee, uint64_t return_address) {
  {
    FaultReport fault;
    fault.kind = FaultKind::kConvention;
    fault.rip = return_address;
    fault.address = return_address;
    fault.detail = std::string("DF set at the call of ") + callee;
    if (!BootExit::SetFault(fault)) return;
  }
  BootExit::Leave(BootEnd::kFault);
}

}  // namespace emu
