// The kinds of processor fault that end a boot, as the boot contract names them: the platform's
// fault handlers tell them apart, and the report's fault events spell them.
#pragma once

#include <string_view>

namespace emu {

// What a processor fault that ended the boot was: an access the platform does not emulate, a jump
// out of the image, an instruction it cannot decode, a stack overflow, a division fault, a
// breakpoint no scenario asked for, a system call the image made to the host's kernel, a register
// the image did not keep across a call as the Microsoft x64 convention says (a convention breach),
// or SMM code reaching outside SMRAM (a callout).
enum class FaultKind {
  kAccess,
  kExecute,
  kInstruction,
  kStack,
  kDivide,
  kBreakpoint,
  kSystemCall,
  kConvention,
  kCallout
};

// "access", "execute", "instruction", "stack", "divide", "breakpoint", "system_call",
// "convention", "callout": as a fault
// event's "fault" field and detail write it.
std::string_view FaultKindName(FaultKind kind);

}  // namespace emu
