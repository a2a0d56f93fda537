// The entry's breakpoints: planted in code made writable for the one byte, taken once each, and
// put back before the boot's code runs on, so that the module runs as it would unwatched.
#include "Emulator/Platform/EntryPhaseProbe.h"

#include <sys/mman.h>

#include <utility>

#include "Emulator/Core/Board.h"

namespace emu {
namespace {

// Times the steps of a module's entry by replacing the first byte of each known function with
// INT3. Arm plants the entry breakpoints before the module runs; Interpret, called for signals,
// records the time, restores the byte and lets the instruction run. On an entry it also plants a
// breakpoint at the return address, whose hit gives the step's end. Other signals pass to the
// inner interpreter, and Disarm restores what was not hit.
constexpr uint8_t kInt3 = 0xCC;

}  // namespace

const EntryPhaseSite kEntryPhaseSites[4] = {
    {"constructors", "ProcessLibraryConstructorList"},
    {"serial_init", "SerialPortInitialize"},
    {"driver_entry", "ProcessModuleEntryPointList"},
    {"destructors", "ProcessLibraryDestructorList"},
};

EntryPhaseProbe::EntryPhaseProbe(SignalInterpreter& inner, std::function<uint64_t()> now_ps,
                                 std::vector<AddressRange> code,
                                 const std::vector<std::optional<uint64_t>>& addresses)
    : inner_(inner), now_ps_(std::move(now_ps)), code_(std::move(code)), addresses_(addresses) {
  // A shorter list is padded with empty addresses and a longer one cut, so that a site index is
  // valid in phases_ too.
  addresses_.resize(std::size(kEntryPhaseSites));
  for (const EntryPhaseSite& site : kEntryPhaseSites) phases_.push_back({site.name, {}, {}});
}

EntryPhaseProbe::~EntryPhaseProbe() { Disarm(); }

bool EntryPhaseProbe::InCode(uint64_t address) const {
  for (const AddressRange& range : code_) {
    if (range.Contains(address)) return true;
  }
  return false;
}

bool EntryPhaseProbe::WriteCode(uint64_t address, uint8_t byte) {
  // Rounds down to the page start, which mprotect requires: 0x401234 becomes 0x401000 with 4 KiB
  // pages.
  void* page = reinterpret_cast<void*>(address / BOARD_PAGE_SIZE * BOARD_PAGE_SIZE);
  if (mprotect(page, BOARD_PAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
  *reinterpret_cast<volatile uint8_t*>(address) = byte;
  return mprotect(page, BOARD_PAGE_SIZE, PROT_READ | PROT_EXEC) == 0;
}

void EntryPhaseProbe::Plant(uint64_t address, size_t site, bool at_return) {
  if (planted_ == breakpoints_.size() || !InCode(address)) return;
  for (size_t index = 0; index < planted_; ++index) {
    // Planting twice at one address would save INT3 as the original byte, and restoring it would
    // leave the breakpoint in the code.
    if (breakpoints_[index].armed && breakpoints_[index].address == address) return;
  }
  Breakpoint& breakpoint = breakpoints_[planted_];
  breakpoint = {address, site, at_return, *reinterpret_cast<const uint8_t*>(address), false};
  if (!WriteCode(address, kInt3)) return;
  breakpoint.armed = true;
  // Counted only once the write succeeded, so a failed slot is used again by the next call. Slots
  // already hit are not reused.
  ++planted_;
}

void EntryPhaseProbe::Arm() {
  for (size_t site = 0; site < addresses_.size(); ++site) {
    if (addresses_[site]) Plant(*addresses_[site], site, false);
  }
}

void EntryPhaseProbe::Disarm() {
  for (size_t index = 0; index < planted_; ++index) {
    Breakpoint& breakpoint = breakpoints_[index];
    if (!breakpoint.armed) continue;
    // Breakpoints already hit were restored in Interpret and are skipped above.
    WriteCode(breakpoint.address, breakpoint.original);
    breakpoint.armed = false;
  }
}

bool EntryPhaseProbe::Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                                FaultReport& fault) {
  // INT3 reports the address after it; a single step (TF) is TRAP_TRACE and goes on to `inner`.
  if (signal == SIGTRAP && info.si_code == SI_KERNEL) {
    // INT3 is one byte long, so a breakpoint at 0x1000 reports 0x1001.
    const uint64_t at = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]) - 1;
    for (size_t index = 0; index < planted_; ++index) {
      Breakpoint& breakpoint = breakpoints_[index];
      if (!breakpoint.armed || breakpoint.address != at) continue;
      const uint64_t now = now_ps_();
      WriteCode(at, breakpoint.original);
      breakpoint.armed = false;
      // Execution resumes at the restored instruction, which has not run yet. Without this step it
      // would start one byte into it.
      context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(at);
      EntryPhase& phase = phases_[breakpoint.site];
      if (breakpoint.at_return) {
        phase.end_ps = now;
      } else {
        phase.start_ps = now;
        // At a function's first instruction the stack's top is the caller's return address.
        const auto* stack = reinterpret_cast<const uint64_t*>(context.uc_mcontext.gregs[REG_RSP]);
        // The breakpoint at the entry is gone by now, so later calls of the same function are not
        // timed.
        Plant(*stack, breakpoint.site, true);
      }
      return true;
    }
  }
  return inner_.Interpret(signal, info, context, fault);
}

std::vector<EntryPhase> EntryPhaseProbe::Phases() const { return phases_; }

}  // namespace emu
