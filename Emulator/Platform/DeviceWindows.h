// The machine's memory windows as the image finds them in this process: mapped without access, so
// that each of its loads and stores there traps and is emulated.
#pragma once

#include <vector>

#include "Emulator/Platform/AsanShadowFence.h"
#include "Emulator/Platform/InstructionTrap.h"

namespace emu {

// The mappings outlive the boot and serve every later one in this process: they hold nothing, and
// mapping half a gigabyte again for each boot would cost more than the boot. Under ASan, a window
// may lie where ASan keeps its shadow, and Arm and Disarm fence that off for the boot.
class DeviceWindows {
 public:
  // Throws ImageRefused for a window that something else of this process has mapped.
  explicit DeviceWindows(const std::vector<AddressRange>& ranges);

  void Arm() { fence_.Raise(); }
  void Disarm() { fence_.Lift(); }

 private:
  AsanShadowFence fence_;
};

}  // namespace emu
