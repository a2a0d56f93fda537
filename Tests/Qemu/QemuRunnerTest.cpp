// namebuffer-run --qemu against its contract: the exit status of each outcome, the JSON report's
// target and the fields the board cannot give as null, the readable report's target line, a
// missing QEMU refused in one line, and QEMU ending with the runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Emulator/Qemu/QemuBoot.h"
#include "Tests/Runner/RunnerFixture.h"

#ifndef NAMEBUFFER_REQUIRE_QEMU
#error "NAMEBUFFER_REQUIRE_QEMU must say whether a missing guest fails the suite"
#endif

// Drives the runner from outside and judges it by its exit status, its two output streams and, in
// the stop tests, the processes and files left behind. Each of the three parameterised suites
// takes its cases from a row struct whose name becomes the test's suffix. Tests that need a real
// boot skip when QEMU is absent; the rest point NAMEBUFFER_QEMU at a missing path or at a shell
// script. That variable and its companions are process-wide state, so tests that set them put them
// back before their expectations, while the stop tests build a separate environment for the child
// they spawn.
extern char** environ;

namespace {

using nlohmann::json;
using runner_test::ProcessResult;
using runner_test::RunRunner;

// What a stand-in for QEMU needs: the guest and the image to hand over, not QEMU itself.
void RequireGuestAndImage() {
  // FAIL and GTEST_SKIP return from this helper only. A fixture's SetUp is enough to keep the test
  // body from running, but any code after the call in the same function has to check for itself.
  for (const std::string& needed : {std::string(NAMEBUFFER_IMAGE), emu::qemu::DefaultGuestPath()}) {
    if (std::filesystem::is_regular_file(needed)) continue;
#if NAMEBUFFER_REQUIRE_QEMU
    FAIL() << "no " << needed << ", and this build requires it";
#else
    GTEST_SKIP() << "no " << needed;
#endif
  }
}

// Absent QEMU skips in either kind of build; only the guest and the image can turn into a failure,
// through RequireGuestAndImage.
void RequireBoard() {
  if (!emu::qemu::FindQemu()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  RequireGuestAndImage();
}

struct QemuRun {
  // Used as the test's suffix, so it has to be unique within the suite and made of letters, digits
  // or underscores.
  const char* name;
  std::vector<std::string> arguments;  // after --qemu --json
  int exit_status;
  // Fields of the report (JSON pointers) and what each must hold.
  std::vector<std::pair<std::string, json>> fields;
};

// GoogleTest finds this by argument-dependent lookup and shows the row as a command line instead
// of as raw bytes.
void PrintTo(const QemuRun& run, std::ostream* out) {
  *out << "namebuffer-run --qemu --json";
  for (const std::string& argument : run.arguments) *out << " " << argument;
}

class QemuRunTest : public ::testing::TestWithParam<QemuRun> {
 protected:
  void SetUp() override { RequireBoard(); }
};

TEST_P(QemuRunTest, ExitsAndReportsAsTheContractSays) {
  std::vector<std::string> arguments{"--qemu", "--json"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ProcessResult result = RunRunner(arguments);
  // Checked before the parse, so that a run which failed early shows its error text rather than a
  // complaint about JSON.
  ASSERT_EQ(result.exit_status, GetParam().exit_status) << result.err;
  // Without exceptions, malformed output gives a discarded value, which is not an object; the next
  // assertion then fails and prints what the runner wrote.
  const json report = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(report.is_object()) << result.out;
  EXPECT_EQ(report.value("target", ""), "qemu");
  ASSERT_TRUE(report["image"].is_object()) << report["image"];
  // No row names an image, so the path must be the built-in one.
  EXPECT_EQ(report["image"].value("path", ""), NAMEBUFFER_IMAGE);
  // What the board cannot give is null, on every run.
  for (const char* field : {"/trace", "/time_us", "/post_codes", "/superio", "/pci", "/hob_list",
                            "/end_of_dxe", "/serial/com1/fcr", "/serial/com2/fcr"}) {
    const json::json_pointer at(field);
    // Present and null is the contract, so a dropped key fails here. The check also has to precede
    // the indexing below, since a const document cannot be indexed by a path that does not
    // resolve.
    ASSERT_TRUE(report.contains(at)) << field;
    EXPECT_TRUE(report[at].is_null()) << field << ": " << report[at];
  }
  ASSERT_TRUE(report["calls"].is_array());
  // An empty array would let the loop below pass without checking a call.
  EXPECT_FALSE(report["calls"].empty());
  for (const json& call : report["calls"]) {
    EXPECT_TRUE(call["t_us"].is_null()) << call;
    EXPECT_TRUE(call["service"].is_string()) << call;
  }
  // A row's nullptr means the field must be there and hold null; a number in a pointer, as in
  // /faults/0/fired, picks an array element.
  for (const auto& [field, expected] : GetParam().fields) {
    const json::json_pointer at(field);
    ASSERT_TRUE(report.contains(at)) << field;
    EXPECT_EQ(report[at], expected) << field;
  }
}

// Entries under /faults follow the order of the --fail arguments: AllocatePool@2 is entry 0 with
// call 2, and LocateProtocol=0x4, which has no @, is entry 2 with a null call. FailedAllocation
// and HaltingBreakpoint inject the same fault, but a breakpoint that halts leaves no status and
// changes the exit from 1 to 3. The 9600 row ties two fields together: 115200 / 12 = 9600.
INSTANTIATE_TEST_SUITE_P(
    Qemu, QemuRunTest,
    ::testing::Values(
        QemuRun{"DefaultBoot",
                {},
                0,
                {{"/status", "0x0000000000000000"},
                 {"/halted", nullptr},
                 {"/name_buffer/data_zero", true},
                 {"/serial/com1/baud", 115200},
                 {"/serial/com1/divisor", 1},
                 {"/serial/com1/lcr", 3},
                 {"/serial/com2/baud", 115200},
                 {"/sink", nullptr}}},
        QemuRun{"FailedAllocation",
                {"--fail", "AllocatePool", "--print-level", "0x80000000"},
                1,
                {{"/status", "0x8000000000000009"},
                 {"/name_buffer", nullptr},
                 {"/faults/0/service", "AllocatePool"},
                 {"/faults/0/fired", 1}}},
        // The board's call log says which rule answered: a call number the module never reaches
        // fired nothing, and of two rules sharing a service's calls each answers its own.
        QemuRun{"FaultsThatNeverFireOrShare",
                {"--fail", "AllocatePool@2", "--fail", "LocateProtocol=0x4@2", "--fail",
                 "LocateProtocol=0x4"},
                0,
                {{"/status", "0x0000000000000000"},
                 {"/faults/0/call", 2},
                 {"/faults/0/fired", 0},
                 {"/faults/1/fired", 1},
                 {"/faults/2/call", nullptr},
                 {"/faults/2/fired", 1},
                 {"/image_io", nullptr}}},
        QemuRun{"BaudSelect9600",
                {"--baud-select", "6"},
                0,
                {{"/serial/com1/baud", 9600}, {"/serial/com1/divisor", 12}}},
        QemuRun{"HaltingBreakpoint",
                {"--fail", "AllocatePool", "--breakpoint", "halt", "--print-level", "0x80000000"},
                3,
                {{"/status", nullptr}, {"/halted", "breakpoint"}}},
        // The board signals End of DXE but does not count what its notifications did.
        QemuRun{"EndOfDxe",
                {"--end-of-dxe"},
                0,
                {{"/status", "0x0000000000000000"},
                 {"/protocols/smm/1/guid", "24E70042-D5C5-4260-8C39-0AD3AA32E93D"}}},
        QemuRun{"SinkForErrors",
                {"--sink", "0x80000000", "--fail", "AllocatePool", "--print-level", "0"},
                1,
                {{"/status", "0x8000000000000009"}}}),
    [](const ::testing::TestParamInfo<QemuRun>& info) { return info.param.name; });

TEST(QemuRunnerTest, TheReadableReportNamesTheTarget) {
  RequireBoard();
  // The skip inside RequireBoard ended only that function; without this line the test would go on
  // and run without a board.
  if (IsSkipped()) return;
  const ProcessResult result = RunRunner({"--qemu"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find("Target         qemu: image " + std::string(NAMEBUFFER_IMAGE)),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("virtual time"), std::string::npos)
      << "the board keeps none: " << result.out;
  EXPECT_EQ(result.out.find("Super I/O"), std::string::npos) << "q35 has none: " << result.out;
  EXPECT_EQ(result.out.find("End of DXE"), std::string::npos)
      << "the board does not count what it did: " << result.out;
}

// Refused as a broken environment, exit 4, whether or not this machine has QEMU.
TEST(QemuRunnerTest, AMissingQemuIsRefusedInOneLine) {
  ::setenv("NAMEBUFFER_QEMU", "/nonexistent/qemu-system-x86_64", 1);
  // The variable is set only around this call, so the tests that follow in this process do not
  // inherit the bad path.
  const ProcessResult result = RunRunner({"--qemu", "--json"});
  ::unsetenv("NAMEBUFFER_QEMU");
  EXPECT_EQ(result.exit_status, 4);
  // Even with --json, a refusal leaves standard output empty rather than holding a partial report.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find("/nonexistent/qemu-system-x86_64"), std::string::npos) << result.err;
}

struct BrokenBoard {
  const char* name;
  const char* tmpdir;  // TMPDIR; empty: left as it is
  const char* qemu;    // the stand-in's shell commands
  std::vector<std::string> arguments;
  const char* names;  // what the message must hold
};

void PrintTo(const BrokenBoard& row, std::ostream* out) { *out << row.name; }

class BrokenBoardTest : public ::testing::TestWithParam<BrokenBoard> {};

// What the board's side of the machine lacks is a broken environment, told by its own name: exit
// 4, one line, whether or not QEMU is installed (a stand-in runs in its place).
TEST_P(BrokenBoardTest, ExitsFourNamingTheCause) {
  // Unlike RequireGuestAndImage, this skips in both kinds of build, and being in the test body the
  // skip ends the test directly.
  for (const std::string& needed : {std::string(NAMEBUFFER_IMAGE), emu::qemu::DefaultGuestPath()}) {
    if (!std::filesystem::is_regular_file(needed)) GTEST_SKIP() << "no " << needed;
  }
  // The process id and the row's name keep test processes running side by side, and rows within
  // one, from overwriting each other's script.
  const std::filesystem::path program =
      std::filesystem::path(::testing::TempDir()) /
      ("broken-board-" + std::to_string(::getpid()) + "-" + GetParam().name);
  // The unnamed stream is flushed and closed at the end of the statement, so the script is
  // complete and no longer open for writing when it is executed.
  std::ofstream(program) << "#!/bin/sh\n" << GetParam().qemu << "\n";
  // A newly written file has no execute permission.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ::setenv("NAMEBUFFER_QEMU", program.c_str(), 1);
  ::setenv("NAMEBUFFER_QEMU_ACCEL", "tcg", 1);
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; the optional keeps an unset
  // TMPDIR distinct from an empty one, so the right state can be restored.
  const std::optional<std::string> kept_tmpdir =
      tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
  if (*GetParam().tmpdir != '\0') ::setenv("TMPDIR", GetParam().tmpdir, 1);
  std::vector<std::string> arguments{"--json"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ProcessResult result = RunRunner(arguments);
  ::unsetenv("NAMEBUFFER_QEMU");
  ::unsetenv("NAMEBUFFER_QEMU_ACCEL");
  if (kept_tmpdir) {
    ::setenv("TMPDIR", kept_tmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove(program);
  EXPECT_EQ(result.exit_status, 4) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find(GetParam().names), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Qemu, BrokenBoardTest,
    ::testing::Values(BrokenBoard{"NoTemporaryFolder",
                                  "/nonexistent-directory",
                                  "exit 1",
                                  {"--qemu"},
                                  "in /nonexistent-directory (TMPDIR): No such file or directory"},
                      // Named by the image, not by the map beside it.
                      BrokenBoard{
                          "MissingImage",
                          "",
                          "exit 1",
                          {"--qemu", "/nonexistent-directory/none.efi"},
                          "cannot read image /nonexistent-directory/none.efi: No such file"},
                      BrokenBoard{"ImageIsADirectory",
                                  "",
                                  "exit 1",
                                  {"--qemu", "/"},
                                  "cannot read image /: it is a directory"},
                      BrokenBoard{"QemuKilledBySignal",
                                  "",
                                  "kill -KILL $$",
                                  {"--qemu"},
                                  "QEMU was ended by signal 9 (Killed)"}),
    [](const ::testing::TestParamInfo<BrokenBoard>& info) { return info.param.name; });

// Whether `pid` has ended: gone, or a zombie that nobody has reaped yet.
bool Ended(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still counts as
  // existing, hence the look at its state below.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the parenthesised name, which may itself contain a parenthesis, so
  // the last one is sought. In "4242 (sh) Z 1" it is at index 8 and the four characters from there
  // are ") Z "; a sleeping process gives ") S ".
  const size_t name_end = text.rfind(')');
  // No parenthesis means the file could not be read, as when the process vanished after the kill
  // check, and counts as ended.
  return name_end == std::string::npos || text.compare(name_end, 4, ") Z ") == 0;
}

// `what` within `limit`, looked at every 20 ms.
template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is tried at least once, and once more after
  // the last sleep; a wait can therefore overrun the limit by about one sleep.
  while (!what()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Stop {
  const char* name;
  int signal;
  bool folder_removed;  // a handler could run: SIGKILL leaves it no chance
};

void PrintTo(const Stop& stop, std::ostream* out) { *out << stop.name; }

// The runner booting on a stand-in for QEMU that runs until it is killed, as a looping image
// would.
class QemuStopsWithTheRunnerTest : public ::testing::TestWithParam<Stop> {
 protected:
  void SetUp() override {
    RequireGuestAndImage();
    // Stopping here leaves directory_ empty, which tells TearDown there is nothing to remove.
    if (IsSkipped() || HasFatalFailure()) return;
    directory_ = std::filesystem::path(::testing::TempDir()) /
                 ("qemu-stops-" + std::to_string(::getpid()) + "-" + GetParam().name);
    std::filesystem::remove_all(directory_);
    // The runner gets this subfolder as TMPDIR, apart from the script, pid file and output, so
    // that anything found in it afterwards came from the boot.
    std::filesystem::create_directories(directory_ / "tmp");
    const std::filesystem::path program = directory_ / "qemu";
    // The pid is written under another name and renamed, so once qemu.pid exists it is complete.
    // exec keeps the process id, so the recorded number is that of the sleep itself, which
    // outlasts the test's waits of 30 and 10 seconds.
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << (directory_ / "qemu.pid").string()
                           << ".new' && mv '" << (directory_ / "qemu.pid").string() << ".new' '"
                           << (directory_ / "qemu.pid").string() << "'\nexec sleep 600\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // Starts the runner with QEMU's stand-in and the temporary folder of its own.
  pid_t StartRunner() const {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view text = *variable;
      // The second prefix has no equals sign, so it drops NAMEBUFFER_QEMU_ACCEL as well. Inherited
      // values must go, or the child would see two entries of the same name.
      if (!text.starts_with("TMPDIR=") && !text.starts_with("NAMEBUFFER_QEMU")) {
        environment.emplace_back(text);
      }
    }
    environment.push_back("TMPDIR=" + (directory_ / "tmp").string());
    environment.push_back("NAMEBUFFER_QEMU=" + (directory_ / "qemu").string());
    environment.push_back("NAMEBUFFER_QEMU_ACCEL=tcg");
    std::vector<char*> envp;
    // Pointers are taken only after the last string is added, because growing the vector may move
    // the strings and leave earlier pointers dangling.
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string output = (directory_ / "runner-output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: standard output is opened on the file first, then
    // standard error is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = NAMEBUFFER_RUN;
    std::string qemu = "--qemu";
    char* argv[] = {program.data(), qemu.data(), nullptr};
    pid_t runner = -1;
    const int started = posix_spawn(&runner, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno; any failure becomes -1. On success
    // the caller must wait for the child.
    return started == 0 ? runner : -1;
  }

  std::filesystem::path directory_;
};

TEST_P(QemuStopsWithTheRunnerTest, QemuDiesAndTheBootFolderGoes) {
  const pid_t runner = StartRunner();
  ASSERT_GT(runner, 0);
  const std::filesystem::path pid_file = directory_ / "qemu.pid";
  const bool started =
      Within(std::chrono::seconds(30), [&] { return std::filesystem::exists(pid_file); });
  pid_t qemu = 0;
  // A missing or unreadable pid file leaves 0, which must be ruled out before any kill, since pid
  // 0 addresses the caller's whole process group.
  std::ifstream(pid_file) >> qemu;
  ::kill(runner, GetParam().signal);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  ASSERT_TRUE(started) << "QEMU's stand-in never started";
  ASSERT_GT(qemu, 0);
  // The runner must die by the signal itself; cleaning up and then exiting with an ordinary status
  // would fail here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal)
      << "the runner ended with status " << status << " rather than by its signal";
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return Ended(qemu); }))
      << "QEMU outlived the runner";
  // Keeps a failed run from leaving the sleep alive for up to ten minutes.
  if (!Ended(qemu)) ::kill(qemu, SIGKILL);
  if (GetParam().folder_removed) {
    // The message reads the first entry only when the expectation fails, and then there is at
    // least one.
    EXPECT_TRUE(std::filesystem::is_empty(directory_ / "tmp"))
        << (std::filesystem::directory_iterator(directory_ / "tmp"))->path();
  }
}

// SIGKILL waives only the folder check: QEMU has to end in all three rows.
INSTANTIATE_TEST_SUITE_P(Qemu, QemuStopsWithTheRunnerTest,
                         ::testing::Values(Stop{"Terminated", SIGTERM, true},
                                           Stop{"Interrupted", SIGINT, true},
                                           Stop{"Killed", SIGKILL, false}),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                           return info.param.name;
                         });

}  // namespace
