// The coverage tree's counts of the host module: they add up over the boots of one session, though
// every boot puts the module's data back, a forked child that ends at once writes its own, and a
// fuzz target's replay writes those of every input it ran.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Emulator/Boot/ChildExit.h"
#include "Emulator/Platform/BootSession.h"
#include "Emulator/Platform/Platform.h"
#include "Tests/Runner/ChildProcess.h"
#include "Tests/Support/BootHelpers.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {
namespace {

namespace fs = std::filesystem;

// The line of the module's entry file that holds `text` (1 for the first), 0 when none does.
int EntryLine(const std::string& text) {
  std::ifstream source(NAMEBUFFER_ENTRY_SOURCE);
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.find(text) != std::string::npos) return number;
  }
  ADD_FAILURE() << NAMEBUFFER_ENTRY_SOURCE << " has no line with " << text;
  return 0;
}

// While it lives, the gcov runtime writes its files under a folder of its own (GCOV_PREFIX, read
// at each write), which no other test writes to.
class CountsFolder {
 public:
  CountsFolder()
      : path_(fs::temp_directory_path() / ("namebuffer-counts." + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
    setenv("GCOV_PREFIX", path_.c_str(), 1);
  }
  ~CountsFolder() {
    unsetenv("GCOV_PREFIX");
    fs::remove_all(path_);
  }
  CountsFolder(const CountsFolder&) = delete;
  CountsFolder& operator=(const CountsFolder&) = delete;

  // The count of each line of the entry file in the counts written here (gcov's reading of them);
  // empty when none were.
  std::map<int, int64_t> EntryLineCounts() const {
    const fs::path object = fs::path(NAMEBUFFER_ENTRY_OBJECT).lexically_normal();
    fs::path counts = path_ / object.relative_path();
    counts.replace_extension(".gcda");
    if (!fs::exists(counts)) return {};
    fs::copy_file(fs::path(object).replace_extension(".gcno"),
                  fs::path(counts).replace_extension(".gcno"));
    const std::string command = "gcov --json-format --stdout '" + counts.string() + "'";
    std::unique_ptr<FILE, decltype(&pclose)> gcov(popen(command.c_str(), "r"), &pclose);
    if (gcov == nullptr) return {};
    std::string text;
    char chunk[4096];
    for (size_t read; (read = fread(chunk, 1, sizeof chunk, gcov.get())) > 0;) {
      text.append(chunk, read);
    }
    std::map<int, int64_t> lines;
    const nlohmann::json report = nlohmann::json::parse(text);
    for (const auto& file : report.at("files")) {
      for (const auto& line : file.at("lines")) {
        lines[line.at("line_number").get<int>()] += line.at("count").get<int64_t>();
      }
    }
    return lines;
  }

 private:
  fs::path path_;
};

// The count of `line` in `counts`, -1 when gcov counts no code there.
int64_t CountOf(const std::map<int, int64_t>& counts, int line) {
  const auto found = counts.find(line);
  return found == counts.end() ? -1 : found->second;
}

TEST(CoverageCounts, AddUpOverTheBootsOfOneSession) {
  CountsFolder folder;
  {
    BootSession session;
    ASSERT_EQ(BootOnce(Scenario{}, session).status, 0u);
    ASSERT_EQ(BootOnce(ReportedAllocationFailure(), session).status, kOutOfResources);
  }  // closing the module writes its counts
  const std::map<int, int64_t> counts = folder.EntryLineCounts();
  ASSERT_FALSE(counts.empty()) << "the module wrote no counts when it was closed";
  EXPECT_EQ(CountOf(counts, EntryLine("gBS->AllocatePool")), 2) << "both boots allocate";
  EXPECT_EQ(CountOf(counts, EntryLine("ZeroMem (mNameBuffer")), 1) << "the first boot only";
  EXPECT_EQ(CountOf(counts, EntryLine("Failed to allocate pool")), 1) << "the second boot only";
}

TEST(CoverageCounts, AForkedChildWritesItsOwnBeforeItEnds) {
  CountsFolder folder;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      BootSession session;
      const bool failed = BootOnce(ReportedAllocationFailure(), session).status == kOutOfResources;
      // The module is still loaded: nothing but this can write its counts.
      ExitChild(failed ? 0 : 1);
    } catch (...) {
      ExitChild(2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's boot went wrong";
  const std::map<int, int64_t> counts = folder.EntryLineCounts();
  ASSERT_FALSE(counts.empty()) << "the child wrote no counts of the module";
  EXPECT_EQ(CountOf(counts, EntryLine("Failed to allocate pool")), 1);
  EXPECT_EQ(CountOf(counts, EntryLine("ZeroMem (mNameBuffer")), 0);
}

// Writes one input file per entry of `inputs` into a new folder `path`.
void WriteInputs(const fs::path& path, const std::vector<std::vector<uint8_t>>& inputs) {
  fs::remove_all(path);
  fs::create_directories(path);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::ofstream file(path / ("input-" + std::to_string(i)), std::ios::binary);
    file.write(reinterpret_cast<const char*>(inputs[i].data()),
               static_cast<std::streamsize>(inputs[i].size()));
  }
}

TEST(CoverageCounts, AReplayWritesTheBootsOfEveryInput) {
  CountsFolder folder;
  const fs::path inputs =
      fs::temp_directory_path() / ("namebuffer-replay-inputs." + std::to_string(getpid()));
  // The options byte of the CMOS target alone: a default boot, a refused allocation (0x04), End
  // of DXE after the entry (0x08); and an empty input, which boots nothing.
  WriteInputs(inputs, {{0x00}, {0x04}, {0x08}, {}});
  const runner_test::ProcessResult run =
      runner_test::RunProcess(NAMEBUFFER_CMOS_REPLAY, {inputs.string()});
  fs::remove_all(inputs);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("4 input(s)"), std::string::npos) << run.err;
  const std::map<int, int64_t> counts = folder.EntryLineCounts();
  ASSERT_FALSE(counts.empty()) << "the replay wrote no counts of the module";
  EXPECT_EQ(CountOf(counts, EntryLine("gBS->AllocatePool")), 3) << "every boot allocates";
  EXPECT_EQ(CountOf(counts, EntryLine("ZeroMem (mNameBuffer")), 2);
  EXPECT_EQ(CountOf(counts, EntryLine("Failed to allocate pool")), 1);
}

TEST(CoverageCounts, AReplayRefusesWhatIsNoInput) {
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"/nonexistent/namebuffer-replay-input"}, {"-runs=1"}};
  for (const std::vector<std::string>& arguments : command_lines) {
    const runner_test::ProcessResult run =
        runner_test::RunProcess(NAMEBUFFER_CMOS_REPLAY, arguments);
    EXPECT_EQ(run.exit_status, 2) << (arguments.empty() ? "(none)" : arguments[0]);
    EXPECT_NE(run.err.find("replay"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace emu::testing
