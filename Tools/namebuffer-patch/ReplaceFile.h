// Reading an input file whole, and writing an output so that it is either the old file or the
// whole new one, never half of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace patch {

// Raised when a file cannot be read or written; the message names the file and the reason.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `path` with `permissions`, then renames it over
// `path`; on failure the temporary file is removed and `path` is left as it was.
void ReplaceFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                 std::filesystem::perms permissions);

}  // namespace patch
