// Which folder the runner's file names are taken from: the caller's directory for the command
// line, the scenario file's own folder for the files a scenario file names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "Tests/Runner/RunnerFixture.h"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void WriteFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Whether `path` holds a trace-event timeline, which is what a .json timeline file is.
bool HoldsTimeline(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const json timeline = json::parse(in, nullptr, /*allow_exceptions=*/false);
  return timeline.is_object() && timeline.contains("traceEvents");
}

// Runs each test from a fresh directory of its own, far from the repository and the runner, and
// goes back where it was afterwards.
class WorkingDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    caller_ = fs::path(testing::TempDir()) /
              ("runner-" + std::to_string(::getpid()) + "-" + test->name());
    fs::remove_all(caller_);
    fs::create_directories(caller_);
    started_in_ = fs::current_path();
    fs::current_path(caller_);
  }
  void TearDown() override {
    fs::current_path(started_in_);
    fs::remove_all(caller_);
  }

  fs::path caller_;
  fs::path started_in_;
};

TEST_F(WorkingDirectoryTest, CommandLineFilesAreTakenFromTheCallersDirectory) {
  WriteFile(caller_ / "here.json", R"({"end_of_dxe": true})");
  const ProcessResult run =
      RunRunner({"--scenario", "here.json", "--timeline", "out.json", "--json"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(json::parse(run.out)["end_of_dxe"].is_object()) << run.out;
  EXPECT_TRUE(HoldsTimeline(caller_ / "out.json"));
}

TEST_F(WorkingDirectoryTest, ScenarioFileNamesFilesFromItsOwnFolder) {
  // The module lies beside the scenario's folder, the timeline goes into a folder under it: from
  // the caller's directory neither name reaches them.
  fs::create_directories(caller_ / "boot" / "modules");
  fs::copy_file(NAMEBUFFER_MODULE, caller_ / "boot" / "modules" / "libNameBuffer.so");
  fs::create_directories(caller_ / "boot" / "scenarios" / "out");
  WriteFile(caller_ / "boot" / "scenarios" / "here.json",
            R"({"module": "../modules/libNameBuffer.so", "timeline": "out/boot.json",
                "json": true})");
  const ProcessResult run = RunRunner({"--scenario", "boot/scenarios/here.json"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["status"], "0x0000000000000000") << run.out;
  EXPECT_TRUE(HoldsTimeline(caller_ / "boot" / "scenarios" / "out" / "boot.json"));
  EXPECT_FALSE(fs::exists(caller_ / "out"));
}

// A name the scenario file gives is refused as the file beside it, not as one in the caller's
// directory, and an absolute name is taken as it stands; the command line still wins over both.
TEST_F(WorkingDirectoryTest, ScenarioFileNamesAreRefusedAndOverriddenAsResolved) {
  WriteFile(caller_ / "scenarios" / "missing.json", R"({"module": "absent.so", "json": true})");
  const ProcessResult missing = RunRunner({"--scenario", "scenarios/missing.json"});
  EXPECT_NE(missing.exit_status, 0);
  EXPECT_NE(missing.err.find("scenarios/absent.so"), std::string::npos) << missing.err;

  WriteFile(caller_ / "scenarios" / "absolute.json",
            json{{"module", NAMEBUFFER_MODULE}, {"timeline", "out/ignored.json"}}.dump());
  fs::create_directories(caller_ / "scenarios" / "out");
  const ProcessResult overridden =
      RunRunner({"--scenario", "scenarios/absolute.json", "--timeline", "mine.json"});
  ASSERT_EQ(overridden.exit_status, 0) << overridden.err;
  EXPECT_TRUE(HoldsTimeline(caller_ / "mine.json"));
  EXPECT_FALSE(fs::exists(caller_ / "scenarios" / "out" / "ignored.json"));
}

}  // namespace
}  // namespace runner_test
