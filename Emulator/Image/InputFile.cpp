// POSIX reads into a buffer that grows up to the cap and one byte past it, which tells a file of
// exactly the cap from a longer one.
#include "Emulator/Image/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu {
namespace {

// Closes the descriptor whichever way the read ends.
class InputDescriptor {
 public:
  explicit InputDescriptor(int fd) : fd_(fd) {}
  ~InputDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputDescriptor(const InputDescriptor&) = delete;
  InputDescriptor& operator=(const InputDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string LargerThanCap(size_t most, std::string_view what) {
  return "it is larger than " + SizeText(most) + ", which no " + std::string(what) + " reaches";
}

std::string ReadInputFile(const std::filesystem::path& path, size_t most, std::string_view what) {
  const std::string name = std::string(what) + " " + path.string();
  const auto unreadable = [&name](std::string reason) {
    return InputFileError("cannot read " + name + ": " + reason, reason);
  };
  const InputDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw unreadable(std::strerror(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw unreadable("it is a directory");
  }
  std::string bytes;
  size_t used = 0;
  for (;;) {
    if (bytes.size() == used) bytes.resize(std::min(most + 1, std::max<size_t>(4096, 2 * used)));
    const ssize_t count = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw unreadable(std::strerror(errno));
    if (count == 0) break;
    used += static_cast<size_t>(count);
    if (used > most) {
      const std::string reason = LargerThanCap(most, what);
      throw InputFileError(name + ": " + reason, reason);
    }
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace emu
