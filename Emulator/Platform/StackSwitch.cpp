// The stack switch, in assembly: no compiler may touch RSP between the switch and the call.
#include "Emulator/Platform/StackSwitch.h"

asm(R"(
  .text
  .globl CallEfiOnStack
  .type CallEfiOnStack, @function
CallEfiOnStack:
  push %rbp
  mov %rsp, %rbp
  mov %rdi, %rax
  and $-16, %rcx
  mov %rcx, %rsp
  sub $32, %rsp
  mov %rsi, %rcx
  call *%rax
  mov %rbp, %rsp
  pop %rbp
  ret
  .size CallEfiOnStack, .-CallEfiOnStack
)");
