// AddressSanitizer's low shadow fenced off for the image's boots, so that the device windows lying
// across it trap as they would in a process without ASan. Nothing in other builds.
#pragma once

#include <vector>

#include "Emulator/Platform/InstructionTrap.h"

namespace emu {

// AddressSanitizer (x86-64 Linux) keeps the shadow of the addresses below 0x7FFF8000 at
// 0x7FFF8000-0x8FFF6FFF, readable and writable, and maps the gap above it, up to the shadow of
// the upper addresses, without access. In any other process nothing is mapped there, and the
// default PCI Express window (0x80000000) lies across both. So that the image finds every
// address there trapping as it would elsewhere (a window access emulated, any other a fault),
// the low shadow is made inaccessible while an image boot runs, all but the shadow of
// what is mapped below 0x7FFF8000 (the emulated memory) and of the granule just past each such
// mapping, which ASan's checks and its poisoning of that memory read. Under ASan, the image's
// accesses to those few pages (with the default layout, buses 0x7F-0x87 and 0xFD-0xFE of segment 0
// of the window) read the shadow instead of trapping.
//
// Reading the process's mappings and fencing costs more than an image boot, so a fence stays
// raised from one boot to the next, through the host build's boots between them, for as long as
// the mappings below the low shadow stay the same. Only a mapping at a fixed address can lie there
// (the kernel places others above ASan's shadow), and in this program only the emulated memory and
// the device windows are mapped so: each lifts the raised fence (LiftRaised) before it maps or
// unmaps, and the next boot raises it again from the mappings as they are then.
class AsanShadowFence {
 public:
  // Under ASan, whether `window` lies in its shadow memory and the gap above it with nothing
  // accessible mapped there but the low shadow, which Raise fences off. False in other builds.
  static bool Covers(const AddressRange& window);
  // Lifts whichever fence of this process is raised (there is one shadow, so at most one is).
  static void LiftRaised();

  AsanShadowFence() = default;
  ~AsanShadowFence() { Lift(); }
  AsanShadowFence(const AsanShadowFence&) = delete;
  AsanShadowFence& operator=(const AsanShadowFence&) = delete;

  // Under ASan, makes the low shadow inaccessible but for the shadow of what is mapped below it
  // (throws std::system_error when it cannot, with nothing left fenced); nothing when this fence
  // is raised already, and another fence raised is lifted first. Nothing in other builds.
  void Raise();
  // Gives ASan its shadow back.
  void Lift();
  bool raised() const { return raised_; }

 private:
  bool raised_ = false;
  std::vector<AddressRange> fenced_;
};

}  // namespace emu
