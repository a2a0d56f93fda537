// Reading an input file whole, and writing an output so that it is either the old file or the
// whole new one, never half of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace patch {

// Raised when a file cannot be read or written; the message names the file and the reason.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole of `path`, refused past `most` bytes (a special file such as /dev/zero has no end);
// `what` names the kind of file in the message.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path, size_t most,
                                   std::string_view what);

// Writes `bytes` to a temporary file beside `path` with `permissions`, then renames it over
// `path`; on failure the temporary file is removed and `path` is left as it was.
void ReplaceFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                 std::filesystem::perms permissions);

}  // namespace patch
