// The host link of a hand-built machine and its watchdog.
#include "Tests/Support/MachineLink.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace emu::testing {
namespace {

bool g_link_attached = false;

MachineLink& LinkOf(VOID* context) { return *static_cast<MachineLink*>(context); }

}  // namespace

MachineLink::MachineLink(Machine& machine, MachineLinkSettings settings)
    : machine_(machine), settings_(settings) {
  if (g_link_attached) throw std::logic_error("the firmware code can drive one machine at a time");
  g_link_attached = true;

  link_.Context = this;
  link_.IoRead = ReadThrough<&Machine::IoRead>;
  link_.IoWrite = WriteThrough<&Machine::IoWrite>;
  link_.MmioRead = ReadThrough<&Machine::MmioRead>;
  link_.MmioWrite = WriteThrough<&Machine::MmioWrite>;
  link_.ReadTsc = [](VOID* context) -> UINT64 { return LinkOf(context).machine_.ReadTsc(); };
  link_.Breakpoint = [](VOID* context) { LinkOf(context).machine_.Breakpoint(); };
  HostMachineAttach(&link_);
}

template <uint64_t (Machine::*Read)(uint64_t, unsigned)>
UINT64 MachineLink::ReadThrough(VOID* context, UINTN address, UINT8 width) {
  MachineLink& link = LinkOf(context);
  const uint64_t value = (link.machine_.*Read)(address, width);
  link.AfterAccess();
  return value;
}

template <void (Machine::*Write)(uint64_t, unsigned, uint64_t)>
VOID MachineLink::WriteThrough(VOID* context, UINTN address, UINT8 width, UINT64 value) {
  MachineLink& link = LinkOf(context);
  (link.machine_.*Write)(address, width, value);
  link.AfterAccess();
}

MachineLink::~MachineLink() {
  HostMachineAttach(nullptr);
  g_link_attached = false;
}

void MachineLink::AfterAccess() {
  if (++accesses_ > settings_.access_budget) {
    // The firmware waits without a time-out; nothing else can end the wait, so end the program
    // and with it this test.
    std::fprintf(stderr,
                 "%s watchdog: %llu accesses and still waiting; the awaited state never came\n",
                 settings_.rig, static_cast<unsigned long long>(accesses_));
    std::fflush(nullptr);
    if (settings_.end != nullptr) settings_.end();
    std::abort();
  }
  if (hook_) hook_(machine_.log().accesses().back());
}

}  // namespace emu::testing
