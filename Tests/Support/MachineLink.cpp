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

  // The machine's own link, with the count and the hook in between.
  link_.Context = this;
  link_.IoRead = [](VOID* context, UINTN port, UINT8 width) -> UINT64 {
    MachineLink& link = LinkOf(context);
    const uint64_t value = link.machine_.IoRead(port, width);
    link.AfterAccess();
    return value;
  };
  link_.IoWrite = [](VOID* context, UINTN port, UINT8 width, UINT64 value) {
    MachineLink& link = LinkOf(context);
    link.machine_.IoWrite(port, width, value);
    link.AfterAccess();
  };
  link_.MmioRead = [](VOID* context, UINTN address, UINT8 width) -> UINT64 {
    MachineLink& link = LinkOf(context);
    const uint64_t value = link.machine_.MmioRead(address, width);
    link.AfterAccess();
    return value;
  };
  link_.MmioWrite = [](VOID* context, UINTN address, UINT8 width, UINT64 value) {
    MachineLink& link = LinkOf(context);
    link.machine_.MmioWrite(address, width, value);
    link.AfterAccess();
  };
  link_.ReadTsc = [](VOID* context) -> UINT64 { return LinkOf(context).machine_.ReadTsc(); };
  link_.Breakpoint = [](VOID* context) { LinkOf(context).machine_.Breakpoint(); };
  HostMachineAttach(&link_);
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
