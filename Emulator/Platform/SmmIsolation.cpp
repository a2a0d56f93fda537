// Fencing boot-time memory off from SMM with page protections.
#include "Emulator/Platform/SmmIsolation.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace emu {
namespace {

// Page-fault error code, bit 1: the access was a write (Intel SDM vol. 3A, 4.7).
constexpr greg_t kPageFaultWrite = 0x2;

// Neighbouring open ranges leave gaps of size zero, which need no system call. The base must be
// page-aligned, as mprotect demands.
void Protect(uint64_t base, uint64_t size, int protection) {
  if (size == 0) return;
  if (mprotect(reinterpret_cast<void*>(base), size, protection) != 0) {
    throw std::system_error(errno, std::generic_category(), "fencing boot-time memory");
  }
}

}  // namespace

SmmIsolation::SmmIsolation(SignalInterpreter& inner, AddressRange boot_memory)
    : inner_(inner), boot_memory_(boot_memory) {}

SmmIsolation::~SmmIsolation() { Disarm(); }

// Fences the gaps between the sorted open ranges, then the tail. With boot memory at 0x10000 of
// size 0x10000 and 0x2000 bytes open at 0x14000, it closes 0x10000-0x13FFF and 0x16000-0x1FFFF.
// The ranges must lie inside boot memory and not overlap, or the unsigned gap sizes wrap.
void SmmIsolation::Arm(const std::vector<AddressRange>& open) {
  open_ = open;
  std::sort(open_.begin(), open_.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.base < b.base; });
  uint64_t next = boot_memory_.base;
  for (const AddressRange& range : open_) {
    Protect(next, range.base - next, PROT_NONE);
    next = range.base + range.size;
  }
  Protect(next, boot_memory_.base + boot_memory_.size - next, PROT_NONE);
  armed_ = true;
}

void SmmIsolation::Disarm() {
  if (!armed_) return;
  // One call over the whole block suffices, since the open ranges get the same protection as the
  // rest.
  Protect(boot_memory_.base, boot_memory_.size, PROT_READ | PROT_WRITE);
  armed_ = false;
}

bool SmmIsolation::Fenced(uint64_t address) const {
  if (!boot_memory_.Contains(address)) return false;
  return std::none_of(open_.begin(), open_.end(),
                      [&](const AddressRange& range) { return range.Contains(address); });
}

bool SmmIsolation::Interpret(int signal, const siginfo_t& info, ucontext_t& context,
                             FaultReport& fault) {
  const auto address = reinterpret_cast<uint64_t>(info.si_addr);
  if (!armed_ || signal != SIGSEGV || !Fenced(address)) {
    return inner_.Interpret(signal, info, context, fault);
  }
  fault = DescribeFault(signal, info, context);
  fault.kind = FaultKind::kCallout;
  fault.access = fault.address == fault.rip                               ? "x"
                 : (context.uc_mcontext.gregs[REG_ERR] & kPageFaultWrite) ? "w"
                                                                          : "r";
  return false;
}

}  // namespace emu
