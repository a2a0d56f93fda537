// The stack switch: calling an EFIAPI function of the image on a stack of the platform's choosing.
#pragma once

#include <cstdint>

namespace emu {

// Calls an EFIAPI function of two arguments with the stack pointer at `stack_top`: the Microsoft
// x64 convention wants 32 bytes of home space above the return address and RSP 16-byte aligned
// at the call. RBP keeps the caller's stack, so a jump out of the boot needs nothing from here.
extern "C" uint64_t CallEfiOnStack(uint64_t function, uint64_t first, uint64_t second,
                                   uint64_t stack_top);

}  // namespace emu
