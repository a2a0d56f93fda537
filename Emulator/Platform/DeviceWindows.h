// The machine's memory windows as the image finds them in its boot session: mapped without access,
// so that each of its loads and stores there traps and is emulated.
#pragma once

#include <vector>

#include "Emulator/Platform/AsanShadowFence.h"
#include "Emulator/Platform/InstructionTrap.h"

namespace emu {

// The windows a session has mapped. They outlive the boot and serve every later one of the
// session: they hold nothing, and mapping half a gigabyte again for each boot would cost more than
// the boot. Destroying this unmaps them.
class DeviceWindowMappings {
 public:
  DeviceWindowMappings() = default;
  ~DeviceWindowMappings();
  DeviceWindowMappings(const DeviceWindowMappings&) = delete;
  DeviceWindowMappings& operator=(const DeviceWindowMappings&) = delete;

 private:
  friend class DeviceWindows;
  struct Window {
    AddressRange range;
    bool mapped;  // false: it lies in ASan's shadow, which is mapped already and not ours
  };
  std::vector<Window> windows_;
};

// Under ASan, a window may lie where ASan keeps its shadow, and Arm and Disarm fence that off for
// the boot.
class DeviceWindows {
 public:
  // Maps into `mappings` each window it lacks; throws ImageRefused for a window that something
  // else of this process has mapped (another session's, say). `mappings` outlives this object.
  DeviceWindows(const std::vector<AddressRange>& ranges, DeviceWindowMappings& mappings);

  void Arm() { fence_.Raise(); }
  void Disarm() { fence_.Lift(); }

 private:
  AsanShadowFence fence_;
};

}  // namespace emu
