// The image target's privileged instructions and device-window accesses, caught as signals in
// user mode and carried out on the emulated machine: port I/O, loads and stores in the memory
// windows of devices, RDTSC, reads of CR4, and INT3.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "Emulator/Machine/Machine.h"
#include "Emulator/Platform/BootExit.h"

namespace emu {

struct AddressRange {
  uint64_t base;
  uint64_t size;
  bool Contains(uint64_t address) const { return address >= base && address - base < size; }
};

class InstructionTrap : public SignalInterpreter {
 public:
  struct Settings {
    AddressRange code;                  // where the image's code lies
    std::vector<AddressRange> windows;  // device windows mapped without access
    AddressRange stack_guard;           // the page below the image's stack
    uint64_t cr4 = 0;                   // what a read of CR4 answers
  };

  InstructionTrap(Machine& machine, Settings settings);

  bool Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                 FaultReport& fault) override;

 private:
  bool EmulateAt(uint64_t rip, ucontext_t& context);
  bool EmulatePort(const ZydisDecodedInstruction& instruction, const ZydisDecodedOperand* operands,
                   ucontext_t& context);
  bool EmulateWindowAccess(const ZydisDecodedInstruction& instruction,
                           const ZydisDecodedOperand* operands, uint64_t rip, ucontext_t& context);
  bool InWindow(uint64_t address, unsigned width) const;
  // The platform's own code reads the time stamp counter while the image's RDTSC traps (the C
  // library's clock in the vDSO, a sanitizer's allocator asking how long since it last gave
  // memory back): it runs the instruction once with the counter enabled, single-stepping back
  // here to arm the trap again. Ending the boot there instead would leave that code's locks held.
  bool LetHostReadCounter(uint64_t rip, ucontext_t& context);
  bool RearmAfterHostRead(ucontext_t& context);

  Machine& machine_;
  Settings settings_;
  ZydisDecoder decoder_;
  bool host_read_pending_ = false;
};

}  // namespace emu
