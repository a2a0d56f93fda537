// The runner on boots that wait for ever and on many boots in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tests/Runner/RunnerFixture.h"
#include "Tests/Runner/TempFile.h"

namespace runner_test {
namespace {

using json = nlohmann::json;

// The console waits for its transmitter without a time-out: the watchdog ends the boot and says
// what it kept reading, the line status register of COM1.
TEST(RunnerWatchdogTest, AStuckConsoleEndsAtTheWatchdogNamingItsLineStatus) {
  const ProcessResult result = RunRunner({"--json", "--uart", "com1=stuck", "--watchdog", "20000"});
  EXPECT_EQ(result.exit_status, 3) << result.err;
  const json report = json::parse(result.out);
  EXPECT_EQ(report["halted"], "watchdog");
  EXPECT_TRUE(report["status"].is_null());
  const json& event = report["events"].back();
  EXPECT_EQ(event["kind"], "watchdog");
  EXPECT_EQ(event["waiting_on"], (json{{"space", "io"}, {"address", 0x3FD}, {"value", 0}}));
  EXPECT_GT(event["t_us"].get<double>(), 20000.0);
}

// Many boots in one process: the last boot's report and the rate; each boot behaves as the
// first, so the last report is the single boot's but for the leaped polls.
TEST(RunnerBootsTest, ReportsTheLastBootAndTheRate) {
  const ProcessResult many = RunRunner({"--json", "--boots", "50", "--fail", "AllocatePool"});
  const ProcessResult one = RunRunner({"--json", "--leap-polls", "--fail", "AllocatePool"});
  EXPECT_EQ(many.exit_status, 1) << many.err;
  json report = json::parse(many.out);
  ASSERT_TRUE(report.contains("boots"));
  EXPECT_EQ(report["boots"]["count"], 50);
  EXPECT_GT(report["boots"]["per_second"].get<double>(), 0.0);
  report.erase("boots");
  EXPECT_EQ(report, json::parse(one.out));
}

// A map beside the image that is not its own: refused before the boot in every mode and on QEMU
// alike (exit 4, as for an image that cannot be loaded: the files given are broken, not the
// command line), with one line naming the map and what differs.
struct ForeignMap {
  const char* what;
  const char* map_from;  // the variant whose map goes beside the default image
  bool image_base_zero;  // the image's ImageBase rewritten (its relocations still apply)
  const char* says;
};

struct ForeignMapCase {
  ForeignMap row;
  std::vector<std::string> mode;
};

void PrintTo(const ForeignMapCase& test, std::ostream* out) {
  *out << test.row.what;
  for (const std::string& word : test.mode) *out << " " << word;
}

class ForeignMapTest : public testing::TestWithParam<ForeignMapCase> {
 protected:
  void SetUp() override { RequireImage(); }
};

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_P(ForeignMapTest, IsRefusedNamingTheMap) {
  const ForeignMap& row = GetParam().row;
  const std::filesystem::path built(NAMEBUFFER_IMAGE);
  std::string image = FileText(built);
  if (row.image_base_zero) {
    const uint32_t pe = static_cast<uint8_t>(image[0x3C]) | static_cast<uint8_t>(image[0x3D]) << 8;
    std::fill_n(image.begin() + pe + 24 + 24, 8, '\0');  // ImageBase of the PE32+ header
  }
  std::filesystem::path map_source = built;
  map_source.replace_extension(".map");
  if (row.map_from != nullptr) {
    map_source = built.parent_path() / (std::string("NameBuffer_") + row.map_from + ".map");
  }
  const std::string name =
      std::string("foreign-map-") + row.what + "-" + std::to_string(GetParam().mode.size());
  const TempFile image_file(name + ".efi", image);
  const TempFile map_file(name + ".map", FileText(map_source));

  std::vector<std::string> arguments = {"--json"};
  arguments.insert(arguments.end(), GetParam().mode.begin(), GetParam().mode.end());
  arguments.push_back(image_file.path());
  const ProcessResult result = RunRunner(arguments);
  EXPECT_EQ(result.exit_status, 4) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find("map " + map_file.path() + " is not the map of image"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
}

const ForeignMap kForeignMaps[] = {
    // The same entry point and section sizes: only the routines direct mode replaces tell it.
    {"VariantWithTheSameEntryPoint", "SerialFifo64", false,
     "does not hold the instruction it exists to run"},
    {"VariantWithALongerText", "PciIoOneBridge", false, "runs past the image's .text"},
    {"ImageBaseZeroBesideTheOldMap", nullptr, true,
     "the map's preferred load address 0x180000000 is not the image's ImageBase 0x0"},
};

std::vector<ForeignMapCase> ForeignMapCases() {
  std::vector<ForeignMapCase> cases;
  for (const ForeignMap& row : kForeignMaps) {
    for (std::vector<std::string> mode :
         {std::vector<std::string>{"--image-io", "trapped", "--image"},
          std::vector<std::string>{"--image-io", "direct", "--image"},
          std::vector<std::string>{"--qemu"}}) {
      cases.push_back({row, std::move(mode)});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Runner, ForeignMapTest, testing::ValuesIn(ForeignMapCases()),
                         [](const testing::TestParamInfo<ForeignMapCase>& info) {
                           std::string mode = info.param.mode.size() == 1      ? "Qemu"
                                              : info.param.mode[1] == "direct" ? "Direct"
                                                                               : "Trapped";
                           return std::string(info.param.row.what) + mode;
                         });

}  // namespace
}  // namespace runner_test
