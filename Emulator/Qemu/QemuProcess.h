// One run of qemu-system-x86_64 as a child process: the agreed command line, the accelerator this
// machine can give, and a wall-clock limit after which the board is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu::qemu {

enum class Accelerator { kTcg, kKvm };

// KVM when /dev/kvm opens read-write, speaks the stable API and creates a virtual machine; TCG
// otherwise. Asked once per process.
Accelerator AvailableAccelerator();

std::string AcceleratorName(Accelerator accelerator);

// The files of one boot, in a directory of its own.
struct BoardFiles {
  std::filesystem::path directory;
  std::filesystem::path guest;     // the Multiboot kernel
  std::filesystem::path image;     // module 0, patched for the board
  std::filesystem::path scenario;  // module 1
  std::filesystem::path com1() const { return directory / "com1.bin"; }
  std::filesystem::path com2() const { return directory / "com2.bin"; }
  std::filesystem::path report() const { return directory / "report.txt"; }
  std::filesystem::path errors() const { return directory / "qemu-stderr.txt"; }
};

// The command line, program first. Throws std::invalid_argument for a path with a comma, which
// QEMU's option syntax would split.
std::vector<std::string> QemuCommandLine(const std::string& program, const BoardFiles& files,
                                         Accelerator accelerator);

struct QemuExit {
  bool killed = false;  // the wall-clock limit passed; exit_status is then empty
  // Killed because the accelerator stopped the board and QEMU waits for a monitor that is not
  // there (KVM's internal error pauses the machine): the line QEMU wrote about it.
  std::optional<std::string> accelerator_failure;
  std::optional<int> exit_status;
  std::optional<int> signal;  // QEMU itself ended by a signal
};

// A run ended early because InterruptRuns was called; the message is one line.
class RunInterrupted : public std::runtime_error {
 public:
  explicit RunInterrupted(int signal)
      : std::runtime_error("QEMU stopped: the runner got signal " + std::to_string(signal)),
        signal_(signal) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

// Kills every QEMU this process runs at once, and has every run, now and later, end with
// RunInterrupted, so that the boot's folder is removed on the way out. Only async-signal-safe
// steps: meant for a handler of SIGINT and SIGTERM.
void InterruptRuns(int signal);

// The signal InterruptRuns was called with; 0 when it was not.
int RunsInterruptedBy();

// Runs the command with standard input from /dev/null and standard output and error into
// files.errors(); waits at most `limit`, and no longer than it takes QEMU to say that its
// accelerator stopped the board. Throws std::runtime_error when the program cannot be
// started (the message says so in one line), RunInterrupted. Safe to call from several threads
// at once. QEMU dies with the thread that runs it, even when that is killed.
QemuExit RunQemu(const std::vector<std::string>& command, const BoardFiles& files,
                 std::chrono::milliseconds limit);

// The QEMU program on PATH (or NAMEBUFFER_QEMU, when set); empty when there is none.
std::optional<std::string> FindQemu();

}  // namespace emu::qemu
