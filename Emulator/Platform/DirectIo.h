// A way for the image target to reach the machine without a trap per access: the image's lowest
// port, memory and time-stamp routines begin with a jump to platform code that does what their
// trapped instructions would. A trap costs a signal delivery and return and a decode, several
// microseconds; a boot makes one for each port access and timer read. The trapped way stays the
// one that checks the image as it runs on a real processor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Image/LinkMap.h"
#include "Emulator/Machine/Machine.h"
#include "Emulator/Platform/InstructionTrap.h"

namespace emu {

class DirectIo {
 public:
  struct Settings {
    std::vector<AddressRange> windows;  // device windows: their accesses go to the machine
    std::vector<AddressRange> memory;   // memory the image may reach as memory
  };

  // Writes a jump at the start of each routine of `map` found in `image` (placed, relocated and
  // still writable) to a stub in `stub_page` (one 4 KiB page, writable, within 2 GiB of the
  // image), and makes the page executable. A routine the map does not name, or shorter than the
  // jump, is left as it is and traps as before.
  // With `already_patched`, the image and the page hold the jumps and stubs of an earlier
  // DirectIo for the same image at the same place, and nothing is written.
  DirectIo(Machine& machine, Settings settings, const PlacedImage& image, const pe::LinkMap& map,
           void* stub_page, bool already_patched = false);
  ~DirectIo();
  DirectIo(const DirectIo&) = delete;
  DirectIo& operator=(const DirectIo&) = delete;

  // Whether the routine of that name (in the link map) is now sent to the machine. The routines
  // that can be: the IoLib's lowest layer (port and memory accesses of a given width) and the
  // time-stamp counter's reader.
  bool Routes(std::string_view routine) const;

  // While a boot runs: the stubs reach this object's machine.
  void Activate();
  void Deactivate();

  // What the stubs call (the image's calling convention, the routines' own signatures).
  uint64_t PortRead(uint64_t port, uint8_t width);
  void PortWrite(uint64_t port, uint8_t width, uint64_t value);
  uint64_t MemoryRead(uint64_t address, uint8_t width);
  void MemoryWrite(uint64_t address, uint8_t width, uint64_t value);
  uint64_t ReadTsc();

 private:
  bool InWindow(uint64_t address, unsigned width) const;
  bool InMemory(uint64_t address, unsigned width) const;
  // Ends the boot as the routine's access would have, at `address`.
  [[noreturn]] void Fault(const char* routine, uint64_t address);

  Machine& machine_;
  Settings settings_;
  std::vector<std::pair<std::string, uint64_t>> entries_;  // routine -> where it lies now
};

}  // namespace emu
