// A file the runner writes after a boot: checked before the boot, written beside its target and
// renamed over it, so that a failed boot, a signal or a full disk never leaves it half written.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace runner {

// Whether `output` and `input` name one file: by device and inode when both exist, else by
// their paths made absolute and free of "." , ".." and links.
bool SameFile(const std::string& output, const std::string& input);

// A regular file (or one not there yet) is written to a temporary file in its folder, which is
// renamed over it once complete; a target that is not a regular file (a terminal, a pipe,
// /dev/null) or that names one of the process's descriptors (/dev/stdout, /dev/fd/N) is written
// directly, since it cannot be replaced.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  // Removes a temporary file that was not renamed (a writer that threw) and closes a direct one.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Before the boot: empty when the file can be written, else the reason ("Permission denied").
  // Leaves nothing behind for a regular file; opens a direct target.
  std::optional<std::string> Check();

  // After the boot: what `write` puts on the stream, flushed and put in place. Empty on success,
  // else the reason, with the temporary file removed and an existing target as it was.
  std::optional<std::string> Write(const std::function<void(std::ostream&)>& write);

  // Whether Check found a target written directly.
  bool direct() const { return direct_fd_ >= 0; }

 private:
  std::string path_;       // the target, its links followed
  std::string temporary_;  // while one is being written: removed unless renamed
  int direct_fd_ = -1;
};

}  // namespace runner
