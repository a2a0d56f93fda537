// fork and exec without a shell, so that no path is ever parsed twice; the child only calls
// async-signal-safe functions before exec, as POSIX requires of a child of a threaded process.
#include "Emulator/Qemu/QemuProcess.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Emulator/Boot/ChildExit.h"
#include "Emulator/Qemu/GuestProtocol.h"
#include "Emulator/Services/HexText.h"

namespace emu::qemu {
namespace {

// The stable KVM API (the kernel's Documentation/virt/kvm/api.rst): version 12 since Linux 2.6.22.
constexpr int kKvmApiVersion = 12;

// Opening the device does not prove that KVM can run a guest, so a virtual machine is created and
// closed again at once.
bool KvmWorks() {
  const int kvm = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm < 0) return false;
  // A failed ioctl gives -1, which is not 12 either, so an error and a different API count alike
  // as not working.
  bool works = ::ioctl(kvm, KVM_GET_API_VERSION, 0) == kKvmApiVersion;
  if (works) {
    const int vm = ::ioctl(kvm, KVM_CREATE_VM, 0);
    works = vm >= 0;
    if (vm >= 0) ::close(vm);
  }
  ::close(kvm);
  return works;
}

// QEMU splits its -chardev options and the -initrd module list at commas, so a path with one would
// be cut in two.
void RequireNoComma(const std::filesystem::path& path) {
  if (path.string().find(',') != std::string::npos) {
    throw std::invalid_argument("QEMU cannot take a path with a comma: " + path.string());
  }
}

// How often a running QEMU's standard error is read for an accelerator that stopped the board.
constexpr std::chrono::milliseconds kLookInterval{100};

// QEMU's own words when KVM could not run an instruction ("KVM internal error. Suberror: 1"): the
// machine is paused for a monitor, and would wait there until the limit.
std::optional<std::string> AcceleratorFailure(const BoardFiles& files) {
  // Opened and read from the start at each look; a file that cannot be opened gives no lines and
  // so no failure.
  std::ifstream in(files.errors());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("KVM internal error")) return line;
  }
  return std::nullopt;
}

// The children being run, for InterruptRuns to reach from a signal handler: lock-free atomics
// only. A run beyond the slots is not reached from there; it sees the flag within a poll.
constexpr size_t kRunSlots = 32;
std::atomic<pid_t> running[kRunSlots];
std::atomic<int> interrupted_by{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// A child held in a slot while it runs.
class RunningChild {
 public:
  explicit RunningChild(pid_t child) : child_(child) {
    for (std::atomic<pid_t>& slot : running) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, child)) {
        slot_ = &slot;
        break;
      }
    }
  }
  ~RunningChild() {
    if (slot_ != nullptr) slot_->store(0);
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Kills and reaps the child.
  int Kill() const {
    int status = 0;
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

 private:
  pid_t child_;
  std::atomic<pid_t>* slot_ = nullptr;
};

// X_OK also holds for a directory that may be searched, hence the second test.
bool IsExecutable(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

}  // namespace

Accelerator AvailableAccelerator() {
  // Asked once per process; later calls get the same answer, even if /dev/kvm changes meanwhile.
  static const Accelerator kAvailable = KvmWorks() ? Accelerator::kKvm : Accelerator::kTcg;
  return kAvailable;
}

// The word serves as QEMU's -accel argument and as the verdict that RememberVerdict stores, so
// RememberedVerdict must know the same spellings.
std::string AcceleratorName(Accelerator accelerator) {
  return accelerator == Accelerator::kKvm ? "kvm" : "tcg";
}

std::vector<std::string> QemuCommandLine(const std::string& program, const BoardFiles& files,
                                         Accelerator accelerator) {
  for (const std::filesystem::path& path :
       {files.directory, files.guest, files.image, files.scenario}) {
    RequireNoComma(path);
  }
  // TCG models the most capable processor it can; under KVM the host's own is passed through.
  const char* cpu = accelerator == Accelerator::kKvm ? "host" : "max";
  return {
      program,
      // SMM on, and low memory ending where TSEG must: 8 MiB of it over the board's SMRAM arena.
      "-M", "q35,smm=on", "-m",
      std::to_string((BOARD_SMRAM_ADDRESS + BOARD_SMRAM_DEFAULT_SIZE) >> 20), "-cpu", cpu, "-accel",
      AcceleratorName(accelerator), "-display", "none", "-nodefaults", "-no-reboot", "-chardev",
      "file,id=com1,path=" + files.com1().string(), "-serial", "chardev:com1", "-chardev",
      "file,id=com2,path=" + files.com2().string(), "-serial", "chardev:com2", "-chardev",
      "file,id=report,path=" + files.report().string(), "-device",
      "isa-debugcon,iobase=" + emu::ShortHexText(NAMEBUFFER_QEMU_REPORT_PORT) + ",chardev=report",
      "-device",
      "isa-debug-exit,iobase=" + emu::ShortHexText(NAMEBUFFER_QEMU_EXIT_PORT) + ",iosize=0x04",
      "-kernel", files.guest.string(), "-initrd",
      files.image.string() + "," + files.scenario.string()};
}

void InterruptRuns(int signal) {
  interrupted_by.store(signal);
  for (std::atomic<pid_t>& slot : running) {
    const pid_t child = slot.load();
    if (child > 0) ::kill(child, SIGKILL);
  }
}

int RunsInterruptedBy() { return interrupted_by.load(); }

QemuExit RunQemu(const std::vector<std::string>& command, const BoardFiles& files,
                 std::chrono::milliseconds limit) {
  if (const int signal = RunsInterruptedBy()) throw RunInterrupted(signal);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const std::string errors = files.errors().string();

  // A pipe closed on exec tells the parent whether exec failed, and with which error.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot start QEMU: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    throw std::runtime_error(std::string("cannot start QEMU: ") + std::strerror(error));
  }
  if (child == 0) {
    // QEMU must not outlive the runner, whatever ends it: killed with it, and not started at all
    // when the parent is gone already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) emu::ExitChild(127);
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (input >= 0 && output >= 0 && ::dup2(input, 0) >= 0 && ::dup2(output, 1) >= 0 &&
        ::dup2(output, 2) >= 0) {
      ::execv(argv[0], argv.data());
    }
    const int error = errno;
    (void)!::write(status_pipe[1], &error, sizeof error);
    emu::ExitChild(127);
  }
  const RunningChild running_child(child);
  ::close(status_pipe[1]);
  int exec_error = 0;
  const ssize_t got = ::read(status_pipe[0], &exec_error, sizeof exec_error);
  ::close(status_pipe[0]);
  if (got == sizeof exec_error) {
    ::waitpid(child, nullptr, 0);
    throw std::runtime_error("cannot run " + command[0] + ": " + std::strerror(exec_error));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_look = std::chrono::steady_clock::now() + kLookInterval;
  QemuExit exit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("cannot wait for QEMU: ") + std::strerror(errno));
    }
    if (const int signal = RunsInterruptedBy()) {
      running_child.Kill();
      throw RunInterrupted(signal);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_look) {
      exit.accelerator_failure = AcceleratorFailure(files);
      next_look = now + kLookInterval;
    }
    if (now >= deadline || exit.accelerator_failure) {
      running_child.Kill();
      exit.killed = true;
      return exit;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // QEMU may have ended by InterruptRuns' hand before the flag was seen.
  if (const int signal = RunsInterruptedBy()) throw RunInterrupted(signal);
  if (WIFEXITED(status)) exit.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

std::optional<std::string> FindQemu() {
  if (const char* given = std::getenv("NAMEBUFFER_QEMU"); given != nullptr && *given != '\0') {
    // A program named here is final: if it cannot be run, PATH is not tried, and BootOnQemu
    // reports the variable's value.
    if (IsExecutable(given)) return std::string(given);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  // An empty entry before a colon means the current directory: "/a::/b" tries "/a", "." and "/b"
  // in turn, and the first match wins.
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const std::filesystem::path candidate =
        std::filesystem::path(folder.empty() ? "." : std::string(folder)) / "qemu-system-x86_64";
    if (IsExecutable(candidate)) return candidate.string();
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace emu::qemu
