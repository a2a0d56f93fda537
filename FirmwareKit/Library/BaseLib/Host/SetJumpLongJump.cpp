// SetJump and the register restore of LongJump for the host build. The same Microsoft x64 frame
// as the image, without the shadow-stack step: CR4 cannot be read outside ring 0, and the emulated
// processor runs without shadow stacks.
#include <Library/BaseLib.h>
#include "../JumpBufferAsm.h"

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
    "call   InternalAssertJumpBuffer@PLT\n\t"
    "add    $0x20, %rsp\n\t"
    "pop    %rcx\n\t"
    "pop    %rdx\n\t"                          // the caller's return address
    "movq   $0, 0xF8(%rcx)\n\t"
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
    JUMP_BUFFER_RESTORE_REGISTERS
    "mov    %rdx, %rax\n\t"
    "jmp    *0x48(%rcx)\n\t"
    );
}

}
// clang-format on
