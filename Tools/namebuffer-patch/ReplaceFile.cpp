// POSIX files: mkstemp for a temporary name no other writer can take, rename for the switch.
#include "Tools/namebuffer-patch/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Emulator/Image/InputFile.h"

namespace patch {
namespace {

// Reads a file whole into memory, and replaces a file through a temporary one beside it.
// ReplaceFile creates the TemporaryFile, writes the bytes and commits, in that order. An exception
// from the write or the commit unwinds through the destructor, which closes the descriptor if it
// is still open and unlinks the temporary name. Failures leave as FileError carrying the text for
// errno.
std::string Reason() { return std::strerror(errno); }

// A file made under a fresh name and removed again unless Commit renamed it into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& beside) {
    // mkstemp requires six trailing X characters and overwrites them in place. Staying in the
    // target's directory matters because rename cannot cross file systems.
    std::string name = beside.string() + ".XXXXXX";
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
      throw FileError("cannot create a temporary file beside " + beside.string() + ": " + Reason());
    }
    path_ = name;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void Write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw FileError("cannot write " + path_.string() + ": " + Reason());
      // write may accept less than it was offered: after 4096 of 10000 bytes, the next round
      // offers the remaining 5904.
      bytes = bytes.subspan(static_cast<size_t>(written));
    }
  }

  void Commit(const std::filesystem::path& target, std::filesystem::perms permissions) {
    // mkstemp creates the file readable and writable by its owner alone, so the mode is set here,
    // before the rename makes the file visible under the target's name.
    if (::fchmod(fd_, static_cast<mode_t>(permissions)) != 0) {
      throw FileError("cannot set the permissions of " + path_.string() + ": " + Reason());
    }
    const int fd = fd_;
    // Cleared before close, so that the destructor does not close the same descriptor number again
    // if close fails.
    fd_ = -1;
    if (::close(fd) != 0) throw FileError("cannot write " + path_.string() + ": " + Reason());
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw FileError("cannot rename " + path_.string() + " to " + target.string() + ": " +
                      Reason());
    }
    // After the rename the temporary name is no longer ours; an empty path tells the destructor to
    // unlink nothing.
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path, size_t most,
                                   std::string_view what) {
  try {
    const std::string bytes = emu::ReadInputFile(path, most, what);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  } catch (const emu::InputFileError& error) {
    throw FileError(error.what());
  }
}

void ReplaceFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                 std::filesystem::perms permissions) {
  TemporaryFile file(path);
  file.Write(bytes);
  file.Commit(path, permissions);
}

}  // namespace patch
