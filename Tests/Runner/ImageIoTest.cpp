// How the image's accesses ran, against the map beside it: direct access asked for an image
// without one is refused, implied by --boots it falls back to trapping and says so, and the report
// tells which ran.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Runner/RunnerFixture.h"

namespace runner_test {
namespace {

struct ImageIoRow {
  const char* name;
  std::vector<std::string> arguments;  // after --image COPY --json
  bool with_map;                       // the image's map is copied beside it
  int exit_status;
  const char* ran;     // the report's image_io; null: refused, no report
  bool notes_the_map;  // one line on standard error names the missing map
};

void PrintTo(const ImageIoRow& row, std::ostream* out) {
  *out << "--image COPY" << (row.with_map ? " (with its map)" : " (without a map)");
  for (const std::string& argument : row.arguments) *out << " " << argument;
}

const ImageIoRow kImageIoRows[] = {
    {"DirectAskedWithoutAMap", {"--image-io", "direct"}, false, 2, nullptr, true},
    {"DirectImpliedWithoutAMap", {"--boots", "2"}, false, 0, "trapped", true},
    {"DirectImpliedWithTheMap", {"--boots", "2"}, true, 0, "direct", false},
    {"DirectAskedWithTheMap", {"--image-io", "direct"}, true, 0, "direct", false},
    {"TrappedAskedWithoutAMap", {"--image-io", "trapped"}, false, 0, "trapped", false},
    {"TrappedOverTheBootsDefault",
     {"--boots", "2", "--image-io", "trapped"},
     true,
     0,
     "trapped",
     false},
    {"TheDefaultWithoutAMap", {}, false, 0, "trapped", false},
};

class ImageIoTest : public testing::TestWithParam<ImageIoRow> {
 protected:
  void SetUp() override {
    RequireImage();
    folder_ = std::filesystem::path(testing::TempDir()) /
              ("image-io-" + std::to_string(::getpid()) + "-" + GetParam().name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    image_ = folder_ / "NameBuffer.efi";
    std::filesystem::copy_file(NAMEBUFFER_IMAGE, image_);
    map_ = folder_ / "NameBuffer.map";
    if (GetParam().with_map) {
      std::filesystem::copy_file(std::filesystem::path(NAMEBUFFER_IMAGE).replace_extension(".map"),
                                 map_);
    }
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
  std::filesystem::path image_;
  std::filesystem::path map_;
};

TEST_P(ImageIoTest, ReportsWhatRanAndNamesAMissingMap) {
  std::vector<std::string> arguments{"--image", image_.string(), "--json"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ProcessResult result = RunRunner(arguments);
  EXPECT_EQ(result.exit_status, GetParam().exit_status) << result.err;
  if (GetParam().ran == nullptr) {
    EXPECT_EQ(result.out, "");
  } else {
    const nlohmann::json report = ParseReport(result);
    EXPECT_EQ(report.value("image_io", nlohmann::json()), GetParam().ran) << result.out;
  }
  if (GetParam().notes_the_map) {
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(map_.string()), std::string::npos) << result.err;
  } else {
    EXPECT_EQ(result.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Runner, ImageIoTest, testing::ValuesIn(kImageIoRows),
                         [](const testing::TestParamInfo<ImageIoRow>& info) {
                           return info.param.name;
                         });

// The host build has no image: its report says nothing of image access.
TEST(ImageIoReportTest, TheHostBuildReportsNone) {
  const ProcessResult result = RunRunner({"--json", "--boots", "2"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ParseReport(result).value("image_io", nlohmann::json(0)), nlohmann::json());
}

}  // namespace
}  // namespace runner_test
