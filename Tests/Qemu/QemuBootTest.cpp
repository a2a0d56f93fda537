// The host's side of a boot on the board, with a stand-in for QEMU that writes a prepared report
// and ends as told: the agreed command line, the patched image and blob handed over, how each way
// QEMU can end is read, and the wall-clock limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Emulator/Image/PatchableData.h"
#include "Emulator/Qemu/KvmVerdicts.h"
#include "Emulator/Qemu/QemuBoot.h"
#include "Tests/Support/BootTargets.h"

// Last: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Qemu/GuestProtocol.h"

namespace emu::qemu {
namespace {

namespace fs = std::filesystem;

// Runs BootOnQemu against a shell script in QEMU's place, so the host's half of a boot is checked
// without a guest. QemuBootTest makes a directory for the test, and StandIn puts the script there
// with the report it will hand out; the script saves its arguments and input files under kept. A
// test picks the report text and the ending, then checks the BootReport or the exception that
// results. The remaining tests cover the file of remembered accelerator verdicts and the building
// of the command line, and start no program. TMPDIR is shared by the whole process, so whoever
// sets it unsets it again.
constexpr char kReturned[] =
    "namebuffer-qemu 1\n"
    "image 0x7F7F8000 0x7000\n"
    "call AllocatePool 0x0 0\n"
    "status 0x0\n"
    "name_buffer 0x40001000 0x40011000 0x40001010 1\n"
    "uart com1 0x1 0x3 0x0 0x3\n"
    "uart com2 0x1 0x3 0x0 0x3\n"
    "sink null\n"
    "end\n";

// The same form for a boot whose entry never returned: an event and a halted line stand where the
// status would be. It belongs with exit status 3 as kReturned belongs with 1, and FailedBoardTest
// crosses the two on purpose.
constexpr char kHalted[] =
    "namebuffer-qemu 1\n"
    "image 0x7F7F8000 0x7000\n"
    "event breakpoint\n"
    "halted breakpoint\n"
    "name_buffer null\n"
    "uart com1 0x1 0x3 0x0 0x3\n"
    "uart com2 0x1 0x3 0x0 0x3\n"
    "sink null\n"
    "end\n";

// A file that cannot be opened reads as empty, so a file that was never written shows up as a
// failed comparison and not as an exception.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is flushed and closed when the statement ends. That
// matters for the script: Linux refuses to execute a file that is still open for writing.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// How the stand-in ends once it has written its files.
struct Ending {
  // Need not be a whole report: some tests leave it empty or stop in the middle of a line.
  std::string report;  // written to the report file
  std::string then;    // the shell's last command: "exit 1", "exec sleep 600"
};

class QemuBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::testing::RequireBootable(Scenario::Target::kImage);
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's files.
    directory_ = fs::path(::testing::TempDir()) /
                 ("qemu-boot-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    // The name of a parameterized test contains a slash, so directory_ can be more than one level
    // deep and its parents have to be made too.
    fs::create_directories(directory_ / "kept");
  }
  void TearDown() override { fs::remove_all(directory_); }

  // A program that takes QEMU's command line, keeps what it was handed in kept/, writes
  // `ending.report` where the report goes and "Hello\r\n" to COM1, and ends as `ending.then`.
  QemuSettings StandIn(const Ending& ending, std::chrono::milliseconds limit = kLimit) {
    // The report reaches the script as a file to copy, so its text needs no shell quoting.
    WriteText(directory_ / "report.txt", ending.report);
    const fs::path program = directory_ / "qemu-stand-in";
    // The script recognises a path by looking at each argument together with the one before it, as
    // prev:arg. The report and COM1 are told apart by their chardev ids, and the -initrd value is
    // split at its first comma: the image before it, the scenario after it. Both are copied during
    // the run because the boot's folder is gone once BootOnQemu returns.
    WriteText(program,
              "#!/bin/sh\n"
              "prev=\n"
              "for arg in \"$@\"; do\n"
              "  case \"$prev:$arg\" in\n"
              "    -chardev:file,id=report,path=*) report=${arg#file,id=report,path=} ;;\n"
              "    -chardev:file,id=com1,path=*) com1=${arg#file,id=com1,path=} ;;\n"
              "    -initrd:*) modules=$arg ;;\n"
              "  esac\n"
              "  prev=$arg\n"
              "done\n"
              "printf '%s\\n' \"$@\" > '" +
                  (directory_ / "kept/arguments").string() + "'\n" + "cp \"${modules%%,*}\" '" +
                  (directory_ / "kept/image.efi").string() + "'\n" + "cp \"${modules#*,}\" '" +
                  (directory_ / "kept/scenario.bin").string() + "'\n" + "cat '" +
                  (directory_ / "report.txt").string() + "' > \"$report\"\n" +
                  "printf 'Hello\\r\\n' > \"$com1\"\n" + ending.then + "\n");
    // A file written by a stream has no execute bit, and without one the script could not be
    // started as a program.
    fs::permissions(program, fs::perms::owner_all);
    QemuSettings settings;
    settings.qemu = program.string();
    settings.guest = (directory_ / "report.txt").string();  // any file: the stand-in boots nothing
    // Fixed, so that the command line does not depend on whether the machine running the test
    // offers KVM.
    settings.accelerator = Accelerator::kTcg;
    settings.limit = limit;
    return settings;
  }

  static constexpr std::chrono::milliseconds kLimit{30'000};
  fs::path directory_;
};

TEST_F(QemuBootTest, AReturnedBootReadsTheReportAndEachPortsFile) {
  Scenario scenario;
  scenario.faults = {{emu::Service::kAllocatePool, 0x8000000000000009, 2}};
  scenario.sink_mask = 0x400;
  // QEMU's isa-debug-exit device ends the process with twice the value written to it plus one. An
  // exit status of 1 thus means the guest wrote 0, a status of 3 that it wrote 1, and 5 that it
  // wrote 2.
  const BootReport report = BootOnQemu(scenario, StandIn({kReturned, "exit 1"}));
  EXPECT_EQ(report.target, emu::Target::kQemu);
  EXPECT_EQ(report.status, 0u);
  ASSERT_TRUE(report.image.has_value());
  EXPECT_EQ(report.image->path, DefaultImagePath());
  EXPECT_EQ(report.image->base, 0x7F7F8000u);
  ASSERT_TRUE(report.com1.has_value() && report.com2.has_value());
  EXPECT_EQ(report.com1->text, "Hello\r\n");
  // The script writes nothing for COM2, yet the port must still be in the report, with empty text.
  EXPECT_EQ(report.com2->text, "") << "a port QEMU wrote nothing to";

  // The image handed over is this tree's, patched for the board's window, and nothing else.
  const std::vector<uint8_t> original = [] {
    std::ifstream in(DefaultImagePath(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string kept = ReadText(directory_ / "kept/image.efi");
  std::string map_path = DefaultImagePath();
  // The link map lies beside the image under the same name, so the four characters of the image's
  // extension are swapped for .map.
  map_path.replace(map_path.size() - 4, 4, ".map");
  pe::PatchableImage image = pe::PatchableImage::Open(
      std::vector<uint8_t>(kept.begin(), kept.end()), pe::LinkMap::Parse(ReadText(map_path)));
  // The address is found through its symbol in the link map rather than at a fixed offset, so the
  // check still holds when the module is rebuilt and its data moves.
  const pe::PatchableLocation base = image.Locate(pe::kPciExpressBaseAddress);
  EXPECT_EQ(image.Read(base), NAMEBUFFER_QEMU_PCIE_WINDOW);
  ASSERT_EQ(kept.size(), original.size());
  size_t differing = 0;
  // The cast is needed where char is signed: a byte of 0xFF would otherwise compare as -1 against
  // 255 and count as a difference.
  for (size_t i = 0; i < kept.size(); ++i) differing += uint8_t(kept[i]) != original[i];
  // An upper bound and not an exact count, since bytes that are equal in the old and the new
  // address do not differ.
  EXPECT_LE(differing, 8u) << "only the 64-bit base may change";

  // And the blob is the scenario's.
  const std::string blob = ReadText(directory_ / "kept/scenario.bin");
  ASSERT_EQ(blob.size(), sizeof(NAMEBUFFER_QEMU_SCENARIO));
  NAMEBUFFER_QEMU_SCENARIO handed;
  std::memcpy(&handed, blob.data(), sizeof handed);
  EXPECT_EQ(handed.Magic, NAMEBUFFER_QEMU_SCENARIO_MAGIC);
  ASSERT_EQ(handed.FaultCount, 1u);
  EXPECT_EQ(handed.Faults[0].Nth, 2u);
  EXPECT_EQ(handed.SinkPresent, 1);
  EXPECT_EQ(handed.SinkMask, 0x400u);
}

TEST_F(QemuBootTest, TheCommandLineIsTheAgreedOne) {
  const QemuSettings settings = StandIn({kReturned, "exit 1"});
  BootOnQemu(Scenario{}, settings);
  std::vector<std::string> arguments;
  std::ifstream in(directory_ / "kept/arguments");
  for (std::string line; std::getline(in, line);) arguments.push_back(line);
  // Stops the test on a wrong count, because the next step reads arguments[13], the value of the
  // first -chardev. The script prints only its arguments, so the program's own name is not among
  // the 30.
  ASSERT_EQ(arguments.size(), 30u) << ReadText(directory_ / "kept/arguments");
  // The boot's own directory, from the first file in it.
  const std::string com1 = arguments[13].substr(std::strlen("file,id=com1,path="));
  const fs::path boot = fs::path(com1).parent_path();
  // The order is compared as well. It matters to QEMU for -serial, where the first option becomes
  // COM1 and the second COM2.
  const std::vector<std::string> expected = {
      "-M",          "q35,smm=on",
      "-m",          "2040",
      "-cpu",        "max",
      "-accel",      "tcg",
      "-display",    "none",
      "-nodefaults", "-no-reboot",
      "-chardev",    "file,id=com1,path=" + (boot / "com1.bin").string(),
      "-serial",     "chardev:com1",
      "-chardev",    "file,id=com2,path=" + (boot / "com2.bin").string(),
      "-serial",     "chardev:com2",
      "-chardev",    "file,id=report,path=" + (boot / "report.txt").string(),
      "-device",     "isa-debugcon,iobase=0x402,chardev=report",
      "-device",     "isa-debug-exit,iobase=0xF4,iosize=0x04",
      "-kernel",     settings.guest,
      "-initrd",     (boot / "image.efi").string() + "," + (boot / "scenario.bin").string()};
  EXPECT_EQ(arguments, expected);
  EXPECT_NE(boot, fs::path(::testing::TempDir())) << "a directory of the boot's own";
  EXPECT_FALSE(fs::exists(boot)) << boot << " is removed after the boot";
}

TEST_F(QemuBootTest, AHaltedBootHasNoStatus) {
  const BootReport report = BootOnQemu(Scenario{}, StandIn({kHalted, "exit 3"}));
  EXPECT_FALSE(report.status.has_value());
  EXPECT_EQ(report.halted, emu::HaltReason::kBreakpoint);
}

// The board killed at the limit: what came is kept, and the boot waited for ever.
TEST_F(QemuBootTest, ABoardStillRunningAtTheLimitIsAWatchdogHalt) {
  // The report breaks off after one call, with neither a status nor an end line, as a killed board
  // would leave it. exec puts sleep in the shell's own process, so killing that process leaves no
  // sleeping child behind.
  const BootReport report = BootOnQemu(
      Scenario{}, StandIn({"namebuffer-qemu 1\nimage 0x7F7F8000 0x7000\ncall AllocatePool 0x0 0\n",
                           "exec sleep 600"},
                          std::chrono::milliseconds(300)));
  EXPECT_FALSE(report.status.has_value());
  EXPECT_EQ(report.halted, emu::HaltReason::kWatchdog);
  ASSERT_EQ(report.service_calls.size(), 1u);
  EXPECT_EQ(report.service_calls[0].service, "AllocatePool");
  ASSERT_FALSE(report.events.empty());
  // The report text has no event line, so this event was added by the host when the limit ran out.
  EXPECT_EQ(report.events.back().kind, "watchdog");
}

// A fault report of the board: `vector` at `address` with `error`, the boot halted by it.
std::string FaultReport(unsigned vector, const char* address, const char* error) {
  // Only the vector, the address and the error code vary. The rest is a complete report that ends
  // in a fault, so a difference in how it is read can only come from those three and from the
  // scenario.
  return std::string("namebuffer-qemu 1\nimage 0x7F7F8000 0x7000\nevent fault ") +
         std::to_string(vector) + " 0x7F7F9000 " + address + " " + error +
         "\nhalted fault\nname_buffer null\nuart com1 0x1 0x3 0x0 0x0\n"
         "uart com2 0x1 0x3 0x0 0x0\nsink null\nend\n";
}

// One fault report and how it must be read. An empty callout means that the event has to stay a
// fault; otherwise the event's fields must equal the listed pairs, order included.
struct FaultRow {
  const char* name;
  std::string report;
  bool end_of_dxe;
  const char* halted;
  std::vector<std::pair<std::string, std::string>> callout;  // the callout's fields, if one
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class FaultReadingTest : public QemuBootTest, public ::testing::WithParamInterface<FaultRow> {};

// After End of DXE the guest unmaps boot-time memory: a page fault there is SMM reaching out, our
// platform's callout; any other fault stays a fault.
TEST_P(FaultReadingTest, ReadsACalloutOnlyWhereOurPlatformSeesOne) {
  Scenario scenario;
  scenario.end_of_dxe = GetParam().end_of_dxe;
  const BootReport report = BootOnQemu(scenario, StandIn({GetParam().report, "exit 3"}));
  EXPECT_EQ(report.halted, HaltNamed(GetParam().halted));
  // Still one event: a callout takes the place of the fault it was read from and is not added
  // after it.
  ASSERT_EQ(report.events.size(), 1u);
  const Event& event = report.events[0];
  if (GetParam().callout.empty()) {
    EXPECT_EQ(event.kind, "fault");
  } else {
    EXPECT_EQ(event.kind, "callout");
    EXPECT_EQ(event.fields, GetParam().callout);
    EXPECT_EQ(report.halt_detail, event.detail);
  }
}

// 0x40000268 and 0x43FFFFFF count as boot memory while 0x3FFFFFFF and 0x44000000 do not, which
// fences in the arena from both sides. On x86, vector 14 is the page fault and 13 general
// protection, and bit 1 of a page fault's error code marks a write: 0x0 is read as access r, 0x2
// as w. The callout's address is padded to sixteen digits whatever the report wrote.
INSTANTIATE_TEST_SUITE_P(
    Qemu, FaultReadingTest,
    ::testing::Values(
        FaultRow{"ReadOfBootMemory",
                 FaultReport(14, "0x40000268", "0x0"),
                 true,
                 "callout",
                 {{"address", "0x0000000040000268"}, {"access", "r"}}},
        FaultRow{"WriteAtTheArenasEnd",
                 FaultReport(14, "0x43FFFFFF", "0x2"),
                 true,
                 "callout",
                 {{"address", "0x0000000043FFFFFF"}, {"access", "w"}}},
        FaultRow{"PastTheArena", FaultReport(14, "0x44000000", "0x0"), true, "fault", {}},
        FaultRow{"BelowTheArena", FaultReport(14, "0x3FFFFFFF", "0x0"), true, "fault", {}},
        FaultRow{"NotAPageFault", FaultReport(13, "0x40000268", "0x0"), true, "fault", {}},
        FaultRow{"WithoutEndOfDxe", FaultReport(14, "0x40000268", "0x0"), false, "fault", {}}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

struct FailedBoard {
  const char* name;
  Ending ending;
  const char* names;
};

void PrintTo(const FailedBoard& row, std::ostream* out) { *out << row.name; }

class FailedBoardTest : public QemuBootTest, public ::testing::WithParamInterface<FailedBoard> {};

TEST_P(FailedBoardTest, IsAnErrorOfOneLine) {
  // Caught by hand because the message is checked too. An exception of another type gets past this
  // catch and fails the test, and FAIL covers the case of no exception.
  try {
    BootOnQemu(Scenario{}, StandIn(GetParam().ending));
    FAIL() << "a boot report from a board that left none";
  } catch (const QemuBootError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().names), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Qemu, FailedBoardTest,
    ::testing::Values(
        FailedBoard{"GuestFailure", {"namebuffer-qemu 1\n", "exit 5"}, "could not boot"},
        FailedBoard{"GuestFailureWithItsReason",
                    {"namebuffer-qemu 1\nfailure no second module\n", "exit 5"},
                    "could not boot the image: no second module"},
        // -no-reboot: a triple fault ends QEMU with status 0.
        FailedBoard{"TripleFault", {"", "exit 0"}, "status 0"},
        FailedBoard{"QemuRefusedItsOptions",
                    {"", "echo 'qemu: -accel tcg: bad' >&2; exit 1"},
                    "QEMU said \"qemu: -accel tcg: bad\""},
        FailedBoard{"KilledBySignal", {"", "kill -9 $$"}, "ended by signal 9 (Killed)"},
        // The signal is the cause, whatever the report held when it came.
        FailedBoard{"KilledBySignalAfterTheReport", {kReturned, "kill -9 $$"}, "signal 9"},
        FailedBoard{"KilledBySignalInsideALine",
                    {"namebuffer-qemu 1\nimage 0x7F7F", "kill -TERM $$"},
                    "ended by signal 15 (Terminated)"},
        FailedBoard{"ReturnedButExitedAsHalted", {kReturned, "exit 3"}, "is not 1"},
        FailedBoard{"HaltedButExitedAsReturned", {kHalted, "exit 1"}, "is not 3"},
        FailedBoard{"MalformedReport", {"namebuffer-qemu 1\nimage 7\n", "exit 1"}, "line 2"}),
    [](const ::testing::TestParamInfo<FailedBoard>& info) { return info.param.name; });

TEST_F(QemuBootTest, AMissingProgramOrGuestIsUnavailable) {
  QemuSettings settings = StandIn({kReturned, "exit 1"});
  settings.guest = (directory_ / "no-guest.bin").string();
  EXPECT_THROW(BootOnQemu(Scenario{}, settings), QemuUnavailable);
  // Made afresh, so the guest file exists again and the program is the one thing missing.
  settings = StandIn({kReturned, "exit 1"});
  settings.qemu = (directory_ / "no-qemu").string();
  EXPECT_THROW(BootOnQemu(Scenario{}, settings), std::runtime_error);
}

TEST_F(QemuBootTest, AScenarioTheBoardCannotExpressBootsNothing) {
  Scenario scenario;
  scenario.platform_marker = 4;
  EXPECT_THROW(BootOnQemu(scenario, StandIn({kReturned, "exit 1"})), std::invalid_argument);
  // The script writes this file on every run, so its absence shows that the scenario was refused
  // before any program was started.
  EXPECT_FALSE(fs::exists(directory_ / "kept/arguments")) << "QEMU was started";
}

// The folder of each boot goes with it, and a TMPDIR that is not there is named.
TEST_F(QemuBootTest, TheBootFolderIsMadeInTmpdirAndRemoved) {
  // Placed inside directory_, so TearDown removes it even if the boot leaves something there.
  const fs::path folder = directory_ / "tmp";
  fs::create_directory(folder);
  const QemuSettings settings = StandIn({kReturned, "exit 1"});
  ::setenv("TMPDIR", folder.c_str(), 1);
  BootOnQemu(Scenario{}, settings);
  const std::string arguments = ReadText(directory_ / "kept/arguments");
  const bool empty = fs::is_empty(folder);
  ::setenv("TMPDIR", (directory_ / "none").c_str(), 1);
  // This folder was never created. The message must give both its path and the variable it came
  // from, so that the setting to correct can be found.
  try {
    BootOnQemu(Scenario{}, settings);
    ADD_FAILURE() << "booted without a temporary folder";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find((directory_ / "none").string() + " (TMPDIR)"),
              std::string::npos)
        << error.what();
  }
  ::unsetenv("TMPDIR");
  // Only the start of the folder's name is checked, as the rest differs from boot to boot.
  EXPECT_NE(arguments.find("path=" + folder.string() + "/namebuffer-qemu-"), std::string::npos)
      << arguments;
  EXPECT_TRUE(empty) << "the boot left its folder behind";
}

// An image that cannot be read is told by its own name, not by the map's beside it.
TEST_F(QemuBootTest, AnImageThatCannotBeReadIsNamed) {
  struct Case {
    fs::path image;
    std::string cause;
  };
  // A directory needs its own case: on Linux it can be opened for reading, and the failure comes
  // only with the first read.
  for (const Case& unreadable : {Case{directory_ / "none.efi", "No such file or directory"},
                                 Case{directory_, "it is a directory"}}) {
    Scenario scenario;
    scenario.image_path = unreadable.image.string();
    try {
      BootOnQemu(scenario, StandIn({kReturned, "exit 1"}));
      ADD_FAILURE() << "booted " << unreadable.image;
    } catch (const std::runtime_error& error) {
      // The whole message is compared, so a mention of the map or any extra words would fail.
      EXPECT_EQ(std::string(error.what()),
                "cannot read image " + unreadable.image.string() + ": " + unreadable.cause);
    }
  }
}

// Points TMPDIR at an empty folder before any verdict is read or written, so VerdictFile lands
// there and verdicts kept by real boots on this machine are neither read nor replaced. The
// folder's name holds only the process id, which is enough because tests in one process run in
// turn and SetUp empties it first.
class KvmVerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) / ("kvm-verdicts-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ::setenv("TMPDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(folder_);
  }
  fs::path folder_;
};

// Many images leave one file, holding the latest few verdicts.
TEST_F(KvmVerdictTest, OneFileKeepsTheLatestVerdicts) {
  // Three more than are kept, so images 0, 1 and 2 must be forgotten and all later ones
  // remembered. Even images get KVM and odd ones TCG, which exposes a verdict that ends up under a
  // neighbour's key.
  constexpr size_t kImages = kKeptVerdicts + 3;
  for (size_t image = 0; image < kImages; ++image) {
    RememberVerdict("key " + std::to_string(image),
                    image % 2 == 0 ? Accelerator::kKvm : Accelerator::kTcg);
  }
  // Counts everything in the folder, so a temporary file left over from writing would fail this
  // too.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_regular_file(VerdictFile())) << VerdictFile();
  EXPECT_EQ(VerdictFile().parent_path(), folder_);
  for (size_t image = 0; image < kImages; ++image) {
    const std::optional<Accelerator> kept = RememberedVerdict("key " + std::to_string(image));
    if (image < kImages - kKeptVerdicts) {
      EXPECT_FALSE(kept.has_value()) << "image " << image << " should have been dropped";
    } else {
      EXPECT_EQ(kept, image % 2 == 0 ? Accelerator::kKvm : Accelerator::kTcg) << image;
    }
  }
}

TEST_F(KvmVerdictTest, ANewVerdictForAKeyReplacesItsOldOne) {
  RememberVerdict("machine a", Accelerator::kKvm);
  RememberVerdict("machine b", Accelerator::kKvm);
  RememberVerdict("machine a", Accelerator::kTcg);
  EXPECT_EQ(RememberedVerdict("machine a"), Accelerator::kTcg);
  EXPECT_EQ(RememberedVerdict("machine b"), Accelerator::kKvm);
  // A verdict takes two lines, the key and then the accelerator. The old pair for "machine a" is
  // gone from the file, not merely overruled by a later one.
  EXPECT_EQ(ReadText(VerdictFile()), "machine a\ntcg\nmachine b\nkvm\n");
}

// What is not the form, or not a regular file, holds no verdict and is replaced on writing.
TEST_F(KvmVerdictTest, AFileNotOfTheFormHoldsNoVerdict) {
  struct Case {
    const char* what;
    std::string text;
  };
  // In the first two texts the key that is asked for is present, so only the faulty form can make
  // the answer empty.
  for (const Case& written :
       {Case{"an unknown accelerator", "key\nhvf\n"}, Case{"a key without its verdict", "key\n"},
        Case{"too long", std::string(20000, 'k') + "\nkvm\n"}}) {
    WriteText(VerdictFile(), written.text);
    EXPECT_FALSE(RememberedVerdict("key").has_value()) << written.what;
  }
  // The regular file has to go first, since a symbolic link cannot be created over an existing
  // name. The link's target then gets a well-formed verdict for the same key, which leaves the
  // link itself as the one reason to hold none.
  fs::remove(VerdictFile());
  fs::create_symlink(folder_ / "elsewhere", VerdictFile());
  WriteText(folder_ / "elsewhere", "key\nkvm\n");
  EXPECT_FALSE(RememberedVerdict("key").has_value()) << "followed a symbolic link";
  RememberVerdict("key", Accelerator::kTcg);
  // The new verdict can be read back, so a regular file now stands where the link was.
  EXPECT_EQ(RememberedVerdict("key"), Accelerator::kTcg);
  EXPECT_EQ(ReadText(folder_ / "elsewhere"), "key\nkvm\n") << "wrote through the link";
}

TEST(QemuCommandLineTest, APathWithACommaIsRefused) {
  BoardFiles files;
  // QEMU splits -initrd at commas to get its list of modules, so a comma inside a path would turn
  // one file into two.
  files.directory = "/tmp/a,b";
  files.guest = "/tmp/guest.bin";
  files.image = "/tmp/a,b/image.efi";
  files.scenario = "/tmp/a,b/scenario.bin";
  EXPECT_THROW(QemuCommandLine("qemu-system-x86_64", files, Accelerator::kTcg),
               std::invalid_argument);
}

TEST(QemuCommandLineTest, KvmPassesTheHostsProcessorThrough) {
  BoardFiles files;
  files.directory = "/tmp/d";
  files.guest = "/tmp/guest.bin";
  files.image = "/tmp/d/image.efi";
  files.scenario = "/tmp/d/scenario.bin";
  const std::vector<std::string> command =
      QemuCommandLine("qemu-system-x86_64", files, Accelerator::kKvm);
  const auto cpu = std::find(command.begin(), command.end(), "-cpu");
  // Stops here if the option is absent, because the next line reads the element after it.
  ASSERT_NE(cpu, command.end());
  // QEMU offers the host model only with hardware virtualization such as KVM, which is why the TCG
  // command line asks for max instead.
  EXPECT_EQ(*(cpu + 1), "host");
  const auto accel = std::find(command.begin(), command.end(), "-accel");
  ASSERT_NE(accel, command.end());
  EXPECT_EQ(*(accel + 1), "kvm");
  // The modules are told apart by their order alone, the image first and the scenario second.
  EXPECT_EQ(command.back(), "/tmp/d/image.efi,/tmp/d/scenario.bin");
}

}  // namespace
}  // namespace emu::qemu
