// Reading an input file whole with a cap on its size, so that a special file (/dev/zero, a pipe
// that never ends) or a huge one is refused with one line instead of filling memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace emu {

// Caps far above what a real input of each kind holds (the module image is about 20 KB, its map
// about 30 KB, a scenario file a few KB), far below what would strain the host.
inline constexpr size_t kMostScenarioFileBytes = size_t{1} << 20;
inline constexpr size_t kMostImageFileBytes = size_t{16} << 20;
inline constexpr size_t kMostMapFileBytes = size_t{16} << 20;

// Raised when the file cannot be opened or read, or holds more than its cap; the message is one
// line that names the file (as `what` and its path) and the reason.
class InputFileError : public std::runtime_error {
 public:
  InputFileError(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  // The reason alone ("No such file or directory", "it holds more than 1 MiB, ..."), for callers
  // that name the file their own way.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The bytes of `path`, read until its end but never more than `most` of them: the size a special
// file reports is not trusted. `what` names the kind of file for the message ("image", "map").
std::string ReadInputFile(const std::filesystem::path& path, size_t most, std::string_view what);

// Why a file of kind `what` holding more than `most` bytes is refused, as the reason of an
// InputFileError: for the same refusal of those bytes when a caller holds them already.
std::string LargerThanCap(size_t most, std::string_view what);

// "16 MiB", "1 MiB", "512 KiB" or "300 bytes": a cap as a message shows it.
std::string SizeText(size_t bytes);

}  // namespace emu
