// Output files: a probe of the folder before the boot, a temporary file renamed over the target
// after it, and the temporary file removed on every way out, a terminating signal included.
#include "Tools/namebuffer-run/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

namespace runner {
namespace {

std::string Reason(int error) { return std::strerror(error); }

// A stream buffer over a descriptor that keeps the first error of write(2), which a full disk or
// /dev/full gives only there.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(1 << 16) { Reset(); }

  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  void Reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  bool Drain() {
    const char* data = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0 && error_ == 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error_ = written < 0 ? errno : EIO;
        break;
      }
      data += written;
      left -= static_cast<size_t>(written);
    }
    Reset();
    return error_ == 0;
  }

  int fd_;
  std::vector<char> buffer_;
  int error_ = 0;
};

// What `write` puts on a stream over `fd`, flushed; the reason when a write failed.
std::optional<std::string> WriteTo(int fd, const std::function<void(std::ostream&)>& write) {
  DescriptorBuffer buffer(fd);
  std::ostream out(&buffer);
  write(out);
  out.flush();
  if (buffer.error() != 0) return Reason(buffer.error());
  if (!out) return Reason(EIO);
  return std::nullopt;
}

// The descriptor a path of the process's own descriptors names, /dev/stdout and its kin.
std::optional<int> DescriptorNamed(std::string_view path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!path.starts_with(folder)) continue;
    const std::string_view digits = path.substr(folder.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stoi(std::string(digits));
  }
  return std::nullopt;
}

// The descriptor `path` names, itself or through the links it leads through: a link to
// /dev/stdout is the process's standard output, whatever file that is, and not a file to replace.
std::optional<int> LinkedDescriptor(const std::string& path) {
  std::filesystem::path step(path);
  // As many links as the kernel follows before it gives up with ELOOP.
  for (int links = 0; links <= 40; ++links) {
    if (const std::optional<int> descriptor = DescriptorNamed(step.string())) return descriptor;
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(step, error);
    if (error) return std::nullopt;
    step = next.is_absolute() ? next : step.parent_path() / next;
  }
  return std::nullopt;
}

// The temporary file being written, removed if a signal ends the process before the rename.
// Plain storage, so that the handler reads it without anything that is not async-signal-safe.
std::array<char, 4096> gRemoveOnSignal = {};
constexpr std::array<int, 3> kTerminatingSignals = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveAndReraise(int signal_number) {
  if (gRemoveOnSignal[0] != '\0') ::unlink(gRemoveOnSignal.data());
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// While it lives, a terminating signal removes `path` before it ends the process; a signal the
// process was started ignoring stays ignored.
class RemovedOnSignal {
 public:
  explicit RemovedOnSignal(const std::string& path) {
    if (path.size() >= gRemoveOnSignal.size()) return;
    std::memcpy(gRemoveOnSignal.data(), path.c_str(), path.size() + 1);
    struct sigaction action = {};
    action.sa_handler = RemoveAndReraise;
    sigemptyset(&action.sa_mask);
    for (size_t index = 0; index < kTerminatingSignals.size(); ++index) {
      ::sigaction(kTerminatingSignals[index], nullptr, &saved_[index]);
      if (saved_[index].sa_handler != SIG_IGN) {
        ::sigaction(kTerminatingSignals[index], &action, nullptr);
      }
    }
    armed_ = true;
  }
  ~RemovedOnSignal() {
    if (!armed_) return;
    for (size_t index = 0; index < kTerminatingSignals.size(); ++index) {
      ::sigaction(kTerminatingSignals[index], &saved_[index], nullptr);
    }
    gRemoveOnSignal[0] = '\0';
  }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

 private:
  std::array<struct sigaction, kTerminatingSignals.size()> saved_ = {};
  bool armed_ = false;
};

// "dir/.boot.svg.XXXXXX", for mkstemp.
std::string TemporaryPattern(const std::string& target) {
  const std::filesystem::path path(target);
  return (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
}

// The mode a new file gets from the process's umask, as an ordinary open would give it.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool SameFile(const std::string& output, const std::string& input) {
  struct stat output_stat = {};
  struct stat input_stat = {};
  if (::stat(output.c_str(), &output_stat) == 0 && ::stat(input.c_str(), &input_stat) == 0) {
    return output_stat.st_dev == input_stat.st_dev && output_stat.st_ino == input_stat.st_ino;
  }
  std::error_code output_error;
  std::error_code input_error;
  const std::filesystem::path output_path =
      std::filesystem::weakly_canonical(std::filesystem::absolute(output), output_error);
  const std::filesystem::path input_path =
      std::filesystem::weakly_canonical(std::filesystem::absolute(input), input_error);
  return !output_error && !input_error && output_path == input_path;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  if (direct_fd_ >= 0) ::close(direct_fd_);
}

std::optional<std::string> OutputFile::Check() {
  if (const std::optional<int> descriptor = LinkedDescriptor(path_)) {
    direct_fd_ = ::fcntl(*descriptor, F_DUPFD_CLOEXEC, 3);
    if (direct_fd_ < 0) return Reason(errno);
    return std::nullopt;
  }
  struct stat target = {};
  const bool exists = ::stat(path_.c_str(), &target) == 0;
  if (exists && S_ISDIR(target.st_mode)) return Reason(EISDIR);
  if (exists && !S_ISREG(target.st_mode)) {
    // Without O_NONBLOCK a pipe that no one reads would hold the run here for ever.
    direct_fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (direct_fd_ < 0) return Reason(errno);
    ::fcntl(direct_fd_, F_SETFL, ::fcntl(direct_fd_, F_GETFL) & ~O_NONBLOCK);
    return std::nullopt;
  }
  struct stat link = {};
  if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // The link stays and the file it names is replaced.
    std::error_code ignored;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path_, ignored);
    if (!ignored) path_ = resolved.string();
  }
  // The rename would replace a file the user may not write; an open would have refused it.
  if (exists && ::access(path_.c_str(), W_OK) != 0) return Reason(errno);
  std::string probe = TemporaryPattern(path_);
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Reason(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

std::optional<std::string> OutputFile::Write(const std::function<void(std::ostream&)>& write) {
  if (direct_fd_ >= 0) {
    std::optional<std::string> failed = WriteTo(direct_fd_, write);
    const int closed = ::close(direct_fd_);
    direct_fd_ = -1;
    if (!failed && closed != 0) failed = Reason(errno);
    return failed;
  }
  struct stat target = {};
  const mode_t mode =
      ::stat(path_.c_str(), &target) == 0 ? (target.st_mode & 07777) : NewFileMode();
  std::string temporary = TemporaryPattern(path_);
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return Reason(errno);
  temporary_ = temporary;
  const RemovedOnSignal removed(temporary_);
  std::optional<std::string> failed;
  if (::fchmod(fd, mode) != 0) failed = Reason(errno);
  if (!failed) failed = WriteTo(fd, write);
  // close(2) is where some file systems report a write that did not reach the disk.
  if (::close(fd) != 0 && !failed) failed = Reason(errno);
  if (!failed && ::rename(temporary_.c_str(), path_.c_str()) != 0) failed = Reason(errno);
  if (failed) ::unlink(temporary_.c_str());
  temporary_.clear();
  return failed;
}

}  // namespace runner
