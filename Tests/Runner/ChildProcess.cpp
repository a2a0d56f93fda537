// posix_spawn with two pipes drained together, so that a large report on one stream cannot block
// the child while the other is being read.
#include "Tests/Runner/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// Runs a child program to its end and returns its exit status and both output streams. RunProcess
// makes two pipes, sets the child's standard descriptors through file actions, spawns it, closes
// its own write ends, has Drain read both pipes to their end, and only then waits. Waiting first
// could deadlock, since a child blocked on a full pipe never exits. FileDescriptor and FileActions
// release what they own when a step throws.
extern char** environ;

namespace runner_test {
namespace {

// A file descriptor closed when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  // The source is left at -1, so just one of the two objects closes the descriptor.
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    // Resetting to -1 lets the destructor run after an explicit Close without closing a number
    // reused since.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int fd_ = -1;
};

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

Pipe MakePipe() {
  std::array<int, 2> ends{};
  // O_CLOEXEC keeps these descriptors out of the child; the dup2 copies on 1 and 2 lack the flag
  // and survive exec.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// The spawn's file actions, destroyed with the object.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads both streams until each reaches its end.
void Drain(FileDescriptor& out_fd, FileDescriptor& err_fd, std::string& out, std::string& err) {
  std::array<char, 65536> chunk;
  while (out_fd.valid() || err_fd.valid()) {
    // A closed stream has descriptor -1, which poll skips with revents 0, so the other can still
    // be waited for.
    std::array<pollfd, 2> polled{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    const std::array<std::pair<FileDescriptor*, std::string*>, 2> streams{
        {{&out_fd, &out}, {&err_fd, &err}}};
    for (size_t i = 0; i < streams.size(); ++i) {
      // Any event leads to a read, as a hang-up may come without POLLIN.
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t got = ::read(polled[i].fd, chunk.data(), chunk.size());
      if (got > 0) {
        streams[i].second->append(chunk.data(), static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file or a real error ends this stream; EINTR leaves it open for the next poll.
        streams[i].first->Close();
      }
    }
  }
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments) {
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);

  std::vector<std::string> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers reach into `strings`, which must stay unchanged until the spawn.
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno.
  if (const int error =
          posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
      error != 0) {
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
  // Only the child keeps the write ends, so that each read end sees its end when the child exits.
  out.write_end.Close();
  err.write_end.Close();

  ProcessResult result;
  Drain(out.read_end, err.read_end, result.out, result.err);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  // Exit code 2 gives 2; death by signal gives -1.
  result.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

}  // namespace runner_test
