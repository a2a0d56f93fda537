// The check that SMM code, once DXE has ended, reads and calls nothing outside SMRAM: boot-time
// memory fenced off page by page, runtime buffers (the name buffer) left open, and a touch of the
// fence reported as a callout.
#pragma once

#include <vector>

#include "Emulator/Platform/BootExit.h"
#include "Emulator/Platform/InstructionTrap.h"

namespace emu {

class SmmIsolation : public SignalInterpreter {
 public:
  // `boot_memory` is page-aligned; `inner` interprets every signal that is not a callout.
  SmmIsolation(SignalInterpreter& inner, AddressRange boot_memory);
  ~SmmIsolation() override;
  SmmIsolation(const SmmIsolation&) = delete;
  SmmIsolation& operator=(const SmmIsolation&) = delete;

  // Makes boot-time memory inaccessible but for the page-aligned ranges in `open`.
  void Arm(const std::vector<AddressRange>& open);
  // Makes it readable and writable again.
  void Disarm();

  // A fault on a fenced page while armed becomes a "callout" with the address and the access
  // ("r", "w" or "x"); anything else goes to the inner interpreter.
  bool Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                 FaultReport& fault) override;

 private:
  bool Fenced(uint64_t address) const;

  SignalInterpreter& inner_;
  AddressRange boot_memory_;
  std::vector<AddressRange> open_;
  bool armed_ = false;
};

}  // namespace emu
