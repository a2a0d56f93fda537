// Whether KVM boots the image, kept between processes: the probe takes seconds where KVM runs
// nested, and a test suite boots each case in a process of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "Emulator/Qemu/QemuProcess.h"

namespace emu::qemu {

// How many verdicts the file keeps, the latest first: one a machine, QEMU, guest and image.
inline constexpr size_t kKeptVerdicts = 4;

// TMPDIR, or /tmp when it is not set (POSIX's XBD 8.3); whether it is there is left to the first
// file made in it, whose message names it.
std::filesystem::path TemporaryFolder();

// The one file of this user's verdicts in TemporaryFolder().
std::filesystem::path VerdictFile();

// The verdict kept for `key`; empty when there is none, the key is empty, or the file is not a
// regular file of this user's.
std::optional<Accelerator> RememberedVerdict(const std::string& key);

// Keeps `verdict` for `key` first, before the other keys' latest kKeptVerdicts - 1. Written to a
// file of its own beside the file and renamed over it, so that a process reading it never sees
// half a verdict; two processes writing at once may lose one verdict, which is asked again.
void RememberVerdict(const std::string& key, Accelerator verdict);

}  // namespace emu::qemu
