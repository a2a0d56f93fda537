// The stack switch: calling an EFIAPI function of the image on a stack of the platform's choosing,
// with what the Microsoft x64 convention makes the callee keep checked on its return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

// The registers around one call: those the convention makes callee-saved (RBX, RBP, RDI, RSI,
// R12-R15, XMM6-XMM15, MXCSR's control bits, the x87 control word), as they were at the call and
// as the callee left them, and RFLAGS on return (DF must be clear). Lives in the caller's frame.
struct EfiCallFrame {
  uint64_t native_rsp;
  uint64_t before[8];  // RBX, RBP, RDI, RSI, R12, R13, R14, R15
  uint64_t after[8];
  uint8_t xmm_before[10][16];  // XMM6 to XMM15
  uint8_t xmm_after[10][16];
  uint32_t mxcsr_before;
  uint32_t mxcsr_after;
  uint16_t fpu_control_before;
  uint16_t fpu_control_after;
  uint32_t reserved;
  uint64_t rflags_after;
};
// The assembly reaches the fields by these offsets.
static_assert(offsetof(EfiCallFrame, before) == 8);
static_assert(offsetof(EfiCallFrame, after) == 72);
static_assert(offsetof(EfiCallFrame, xmm_before) == 136);
static_assert(offsetof(EfiCallFrame, xmm_after) == 296);
static_assert(offsetof(EfiCallFrame, mxcsr_before) == 456);
static_assert(offsetof(EfiCallFrame, mxcsr_after) == 460);
static_assert(offsetof(EfiCallFrame, fpu_control_before) == 464);
static_assert(offsetof(EfiCallFrame, fpu_control_after) == 466);
static_assert(offsetof(EfiCallFrame, rflags_after) == 472);

// Calls an EFIAPI function of up to three arguments with the stack pointer at `stack_top` (0: on
// the caller's stack): the Microsoft x64 convention wants 32 bytes of home space above the return
// address and RSP 16-byte aligned at the call. Whatever the callee did to them, the caller gets
// its own callee-saved registers, MXCSR and x87 control word back, and DF clear; `frame` records
// what the callee left.
extern "C" uint64_t CallEfiOnStack(uint64_t function, uint64_t first, uint64_t second,
                                   uint64_t third, uint64_t stack_top, EfiCallFrame* frame);

// The names of what the callee failed to keep ("RBX", "XMM6", "MXCSR", "DF" set on return...),
// comma-separated; empty when it kept the convention.
std::string ConventionBreach(const EfiCallFrame& frame);

// Ends the running boot as a fault of the image when the call of `function` that left `frame` did
// not keep the convention; returns when it did, or when no boot is running.
void LeaveOnConventionBreach(const EfiCallFrame& frame, uint64_t function);

// Calls an SMM notification function of the image (EFI_SMM_NOTIFY_FN) on the running stack, and
// ends the boot as LeaveOnConventionBreach does if it did not keep the convention.
uint64_t CallNotificationChecked(uint64_t function, uint64_t protocol, uint64_t interface,
                                 uint64_t handle);

// Ends the running boot as a convention breach of the image: it called `callee` with RFLAGS.DF
// set, from the instruction before `return_address`. Returns when no boot is running.
void LeaveOnDirectionFlag(const char* callee, uint64_t return_address);

}  // namespace emu
