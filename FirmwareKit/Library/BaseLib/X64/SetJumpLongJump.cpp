// SetJump and the register restore of LongJump for the image (Microsoft x64 convention). With the
// control-flow-enforcement property bit 0 set and shadow stacks on (CR4 bit 23), SetJump records
// the shadow-stack pointer and LongJump unwinds the shadow stack back to it.
#include <Library/BaseLib.h>
#include "../JumpBufferAsm.h"
#include <Library/PcdLib.h>

#define SHADOW_STACK_ENABLED ((_PCD_VALUE_PcdControlFlowEnforcementPropertyMask & 1) != 0)

#define STR2(x) #x
#define STR(x)  STR2 (x)

// Assembly reads best in its own columns.
// clang-format off
extern "C" {

__attribute__((naked))
UINTN
EFIAPI
SetJump (
  OUT BASE_LIBRARY_JUMP_BUFFER  * /* JumpBuffer, in RCX */
  )
{
  __asm__ (
    "push   %rcx\n\t"
    "sub    $0x20, %rsp\n\t"
    "call   InternalAssertJumpBuffer\n\t"
    "add    $0x20, %rsp\n\t"
    "pop    %rcx\n\t"
    "pop    %rdx\n\t"                          // the caller's return address
    "movq   $0, 0xF8(%rcx)\n\t"
    "movq   $" STR (SHADOW_STACK_ENABLED) ", %rax\n\t"
    "test   %rax, %rax\n\t"
    "jz     1f\n\t"
    "mov    %cr4, %rax\n\t"
    "bt     $23, %eax\n\t"
    "jnc    1f\n\t"
    // SetJump returns by a jump, not a return: drop its entry from the shadow stack as well.
    "mov    $1, %eax\n\t"
    "incsspq %rax\n\t"
    "rdsspq %rax\n\t"
    "mov    %rax, 0xF8(%rcx)\n\t"
    "1:\n\t"
    JUMP_BUFFER_SAVE_REGISTERS
    "xor    %eax, %eax\n\t"
    "jmp    *%rdx\n\t"
    );
}

__attribute__((naked))
VOID
EFIAPI
InternalLongJump (
  IN BASE_LIBRARY_JUMP_BUFFER  * /* JumpBuffer, in RCX */,
  IN UINTN /* Value, in RDX */
  )
{
  __asm__ (
    "mov    0xF8(%rcx), %rax\n\t"
    "test   %rax, %rax\n\t"
    "jz     2f\n\t"
    // Unwind the shadow stack to the pointer SetJump saw, at most 255 entries per incsspq.
    "rdsspq %r8\n\t"
    "sub    %r8, %rax\n\t"
    "shr    $3, %rax\n\t"
    "1:\n\t"
    "cmp    $0xFF, %rax\n\t"
    "jbe    3f\n\t"
    "mov    $0xFF, %r8d\n\t"
    "incsspq %r8\n\t"
    "sub    $0xFF, %rax\n\t"
    "jmp    1b\n\t"
    "3:\n\t"
    "incsspq %rax\n\t"
    "2:\n\t"
    JUMP_BUFFER_RESTORE_REGISTERS
    "mov    %rdx, %rax\n\t"
    "jmp    *0x48(%rcx)\n\t"
    );
}

}
// clang-format on
