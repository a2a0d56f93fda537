// What outlives one boot: a run of boots in one process (the runner's --boots, a fuzz target, the
// benchmark, a test) hands each platform the same session, which keeps what the last boot left
// for the next to start from.
#pragma once

#include <array>

#include "Emulator/Core/Board.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Platform/DeviceWindows.h"
#include "Emulator/Platform/ImageCache.h"
#include "Emulator/Platform/ModuleImage.h"
#include "Emulator/Services/ServicesReuse.h"

namespace emu {

// One session's boots share: the emulated memory, mapped once and zeroed where a boot wrote
// (ServicesReuse's mappings); the services built once for as long as their settings stay the same
// (its spare); the host build, loaded once and put back to its load state after each boot; the
// image file and its map, read once, and the image left placed and protected in SMRAM pages for
// the next boot of the same image; the device windows, mapped once; the storage the consoles
// record their bytes in, sized by the boots before. A platform booted without a
// session gets one of its own, released when it ends, and so starts as in a fresh process. Two
// sessions share nothing: each maps, builds, loads and reads on its own. Destroying a session
// releases all of it (unmaps its memory and windows, closes its modules); one platform lives at a
// time whatever the sessions, and a session must outlive every platform it was handed to.
//
// Sessions may live side by side, but the board's memory map has one place for each arena: while
// one session keeps its arenas mapped there, another's are mapped elsewhere, and reports of its
// boots show other addresses. A run of boots that must repeat addresses uses one session.
class BootSession {
 public:
  BootSession();
  ~BootSession();
  BootSession(const BootSession&) = delete;
  BootSession& operator=(const BootSession&) = delete;

  ServicesReuse& services() { return services_; }
  LoadedModules& modules() { return modules_; }
  ImageCache& images() { return images_; }
  DeviceWindowMappings& windows() { return windows_; }
  // By console (BOARD_COM1, BOARD_COM2).
  UartRecording& console_recording(size_t console) { return console_recordings_.at(console); }

 private:
  // In the order they go in reverse: the modules last, after everything that points into them.
  LoadedModules modules_;
  DeviceWindowMappings windows_;
  ServicesReuse services_;
  ImageCache images_;
  std::array<UartRecording, BOARD_LEGACY_CONSOLE_COUNT> console_recordings_;
};

}  // namespace emu
