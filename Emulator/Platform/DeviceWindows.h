// The machine's memory windows as the image finds them in its boot session: mapped without access,
// so that each of its loads and stores there traps and is emulated.
#pragma once

#include <vector>

#include "Emulator/Platform/AsanShadowFence.h"
#include "Emulator/Platform/InstructionTrap.h"

namespace emu {

// The windows a session has mapped, and under ASan the fence over its shadow (AsanShadowFence.h).
// They outlive the boot and serve every later one of the session: they hold nothing, and mapping
// half a gigabyte again for each boot would cost more than the boot. Destroying this lifts the
// fence and unmaps them.
class DeviceWindowMappings {
 public:
  DeviceWindowMappings() = default;
  ~DeviceWindowMappings();
  DeviceWindowMappings(const DeviceWindowMappings&) = delete;
  DeviceWindowMappings& operator=(const DeviceWindowMappings&) = delete;

 private:
  friend class DeviceWindows;
  AsanShadowFence fence_;
  struct Window {
    AddressRange range;
    bool mapped;  // false: it lies in ASan's shadow, which is mapped already and not ours
  };
  std::vector<Window> windows_;
};

// Under ASan, a window may lie where ASan keeps its shadow, and Arm fences that off for the boot;
// the fence stays raised for the session's next boots until the process's mappings change.
class DeviceWindows {
 public:
  // Maps into `mappings` each window it lacks; throws ImageRefused for a window that something
  // else of this process has mapped (another session's, say). `mappings` outlives this object.
  DeviceWindows(const std::vector<AddressRange>& ranges, DeviceWindowMappings& mappings);

  void Arm() { mappings_.fence_.Raise(); }

 private:
  DeviceWindowMappings& mappings_;
};

}  // namespace emu
