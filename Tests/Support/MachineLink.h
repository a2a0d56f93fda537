// How firmware libraries linked into a test program reach a machine the test builds: the host
// link to it, with a watchdog on the accesses and a hook after each, shared by the rigs of
// hand-built machines, which keep only their devices and tables.
#pragma once

#include <cstdint>
#include <functional>

#include "Emulator/Machine/Machine.h"

namespace emu::testing {

struct MachineLinkSettings {
  const char* rig = "MachineLink";  // names the rig in the watchdog's message
  // Accesses after which the firmware counts as stuck in a wait that has no time-out.
  uint64_t access_budget = 2'000'000;
  // Ends the program when the budget is spent, so that the stuck wait fails the test instead of
  // holding the run; null: abort. It must not return: the firmware would go on waiting.
  void (*end)() = nullptr;
};

// Attaches `machine` as the firmware code's machine for the link's lifetime and detaches it after.
// The firmware code has one machine at a time, so only one link may exist at a time.
class MachineLink {
 public:
  using AccessHook = std::function<void(const Access&)>;

  explicit MachineLink(Machine& machine, MachineLinkSettings settings = {});
  ~MachineLink();
  MachineLink(const MachineLink&) = delete;
  MachineLink& operator=(const MachineLink&) = delete;

  // Runs after each access of the firmware, once the device has served it: a peer that changes
  // its modem lines, or another agent that reprograms a device.
  void OnAccess(AccessHook hook) { hook_ = std::move(hook); }

 private:
  // The link's slots: the machine's access, then the count and the hook.
  template <uint64_t (Machine::*Read)(uint64_t, unsigned)>
  static UINT64 ReadThrough(VOID* context, UINTN address, UINT8 width);
  template <void (Machine::*Write)(uint64_t, unsigned, uint64_t)>
  static VOID WriteThrough(VOID* context, UINTN address, UINT8 width, UINT64 value);
  void AfterAccess();

  Machine& machine_;
  MachineLinkSettings settings_;
  AccessHook hook_;
  uint64_t accesses_ = 0;
  HOST_MACHINE_LINK link_{};
};

}  // namespace emu::testing
