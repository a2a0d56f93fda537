// BaseLib: jump buffers, string length, breakpoint and time-stamp counter.
#ifndef FIRMWARE_KIT_LIBRARY_BASE_LIB_H_
#define FIRMWARE_KIT_LIBRARY_BASE_LIB_H_

#include <Base.h>

// Context saved by SetJump: the registers the Microsoft x64 convention preserves across a call,
// the return address, the shadow-stack pointer (0 when shadow stacks are off), MXCSR and XMM6-XMM15.
typedef struct {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT64 MxCsr;
  UINT8  XmmBuffer[160];
  UINT64 Ssp;
} BASE_LIBRARY_JUMP_BUFFER;

static_assert (OFFSET_OF (BASE_LIBRARY_JUMP_BUFFER, Rip) == 0x48, "BASE_LIBRARY_JUMP_BUFFER.Rip");
static_assert (OFFSET_OF (BASE_LIBRARY_JUMP_BUFFER, MxCsr) == 0x50, "BASE_LIBRARY_JUMP_BUFFER.MxCsr");
static_assert (OFFSET_OF (BASE_LIBRARY_JUMP_BUFFER, XmmBuffer) == 0x58, "BASE_LIBRARY_JUMP_BUFFER.XmmBuffer");
static_assert (OFFSET_OF (BASE_LIBRARY_JUMP_BUFFER, Ssp) == 0xF8, "BASE_LIBRARY_JUMP_BUFFER.Ssp");
static_assert (sizeof (BASE_LIBRARY_JUMP_BUFFER) == 0x100, "BASE_LIBRARY_JUMP_BUFFER");

#define BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT 8

extern "C" {

// Saves the caller's context in JumpBuffer and returns 0; returns again, with LongJump's value,
// when LongJump restores that context. JumpBuffer must be non-NULL and 8-byte aligned.
__attribute__ ((returns_twice)) UINTN EFIAPI SetJump (OUT BASE_LIBRARY_JUMP_BUFFER *JumpBuffer);

// Restores the context that SetJump saved in JumpBuffer; Value (non-zero) is SetJump's result.
VOID EFIAPI LongJump (IN BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, IN UINTN Value);

// Number of characters before the terminating zero.
UINTN
EFIAPI
AsciiStrLen (IN CONST CHAR8 *String);

// Raises the processor's breakpoint exception; returns if execution is resumed.
VOID EFIAPI CpuBreakpoint (VOID);

UINT64
EFIAPI
AsmReadTsc (VOID);

UINT64
EFIAPI
MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier);

UINT64
EFIAPI
DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);

// Checks the jump buffer on behalf of the SetJump and LongJump assembly.
VOID EFIAPI InternalAssertJumpBuffer (IN BASE_LIBRARY_JUMP_BUFFER *JumpBuffer);
}

#endif
