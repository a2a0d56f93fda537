// Boots the shipped image on QEMU's q35 board through our ring-0 guest and reads back what the
// board reports, as a boot report of target "qemu".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Boot/Scenario.h"
#include "Emulator/Image/FirmwareFile.h"
#include "Emulator/Image/LinkMap.h"
#include "Emulator/Qemu/GuestScenario.h"
#include "Emulator/Qemu/QemuProcess.h"

namespace emu::qemu {

// QEMU or the guest is not there to boot with; the message is one line saying which.
class QemuUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The board ran but left no report to read: the guest failed, QEMU stopped on its own, or the
// report broke the agreed form. The message is one line.
class QemuBootError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QemuSettings {
  std::string qemu;   // the program; empty: FindQemu()
  std::string guest;  // the Multiboot kernel; empty: DefaultGuestPath()
  // Empty: NAMEBUFFER_QEMU_ACCEL ("kvm" or "tcg") when set, else AvailableAccelerator().
  std::optional<Accelerator> accelerator;
  // Wall-clock time after which QEMU is killed; empty: the guest's watchdog and a minute for the
  // board's own firmware and loader.
  std::optional<std::chrono::milliseconds> limit;
  // For tests of the guest: a moment of its own at which its watchdog comes due.
  GuestWatchdogPoint watchdog_point;
};

// The guest this tree builds.
std::string DefaultGuestPath();

// The image with its PCI Express base patched for the board, beside a copy of its link map.
struct BoardImage {
  std::filesystem::path path;
  pe::LinkMap map;
  PatchableValues patchable;        // as the board's copy holds them
  std::optional<SmmFileInfo> file;  // the SMM firmware file the image came in; empty: bare
};

// Writes a copy of `image` (and of the map beside it, `image` with ".map" for its extension) into
// `directory` as NAME.efi and NAME.map, patched for the board's window at 0xB0000000, as
// namebuffer-patch would, once the map is checked to be the image's (pe::CheckMapOfImage). A
// firmware volume or SMM firmware file (told by content) is copied as NAME.fv or NAME.ffs with its
// PE32 section so patched; one the platform's reader refuses throws FirmwareFileRefused. Throws
// pe::PatchError or std::runtime_error with a one-line message.
BoardImage PatchForBoard(const std::filesystem::path& image, const std::filesystem::path& directory,
                         const std::string& name = "image");

// Boots `scenario` (its image_path, or this tree's image) on the board. Throws
// std::invalid_argument for a scenario the board cannot express (see Inexpressible),
// QemuUnavailable, QemuBootError, and the patcher's errors for an image it cannot patch.
BootReport BootOnQemu(const Scenario& scenario, const QemuSettings& settings = {});

}  // namespace emu::qemu
