// Watching the module pass the steps of its image entry (library constructors, serial
// initialisation, driver entry, destructors) without changing its code for good: a breakpoint at
// each step's function and, once it is entered, at its return address, each taken once.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Platform/BootExit.h"
#include "Emulator/Platform/InstructionTrap.h"

namespace emu {

// A step of the entry: the report's name for it and the module's function that does it.
struct EntryPhaseSite {
  const char* name;
  const char* function;
};

// In the order _ModuleEntryPoint runs them; the serial initialisation runs inside the
// constructors.
extern const EntryPhaseSite kEntryPhaseSites[4];

class EntryPhaseProbe : public SignalInterpreter {
 public:
  // `code` is where the module's code lies: a return address outside it is not written to.
  // `addresses` holds, for each site of kEntryPhaseSites, where its function lies in this process
  // (empty: the module's symbols do not say, and the step goes unobserved). `now_ps` reads the
  // virtual clock; `inner` gets every signal that is not one of the probe's breakpoints.
  EntryPhaseProbe(SignalInterpreter& inner, std::function<uint64_t()> now_ps,
                  std::vector<AddressRange> code,
                  const std::vector<std::optional<uint64_t>>& addresses);
  ~EntryPhaseProbe() override;
  EntryPhaseProbe(const EntryPhaseProbe&) = delete;
  EntryPhaseProbe& operator=(const EntryPhaseProbe&) = delete;

  // Writes the breakpoints at the functions' entries; Disarm puts back every byte still replaced
  // (the destructor does too), so that the code is as it was whichever way the boot ended.
  void Arm();
  void Disarm();

  bool Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                 FaultReport& fault) override;

  // Each site in kEntryPhaseSites's order, with the times seen (empty where it was not).
  std::vector<EntryPhase> Phases() const;

 private:
  struct Breakpoint {
    uint64_t address;
    size_t site;
    bool at_return;  // the return address of the site's function, else its entry
    uint8_t original;
    bool armed;
  };
  // Writes `byte` at `address` in code, which is mapped for reading and execution only, and maps
  // its page so again; false when the page could not be made writable.
  static bool WriteCode(uint64_t address, uint8_t byte);
  bool InCode(uint64_t address) const;
  // Nothing here allocates: it runs in the signal handler too.
  void Plant(uint64_t address, size_t site, bool at_return);

  SignalInterpreter& inner_;
  std::function<uint64_t()> now_ps_;
  std::vector<AddressRange> code_;
  std::vector<std::optional<uint64_t>> addresses_;
  // At most two a site: its entry, and the return address of its one observed call.
  std::array<Breakpoint, 2 * std::size(kEntryPhaseSites)> breakpoints_{};
  size_t planted_ = 0;
  std::vector<EntryPhase> phases_;  // filled in place, never resized after construction
};

}  // namespace emu
