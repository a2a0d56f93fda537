// The shipped image and the host build booted by namebuffer-run with the same options must print
// the same report and exit alike, and an image file the loader must not run is refused as a bad
// command line is.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Runner/RunnerFixture.h"

namespace runner_test {
namespace {

using nlohmann::json;

// What a row adds to the command line, as a person would type it.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text = "namebuffer-run [--image] --json --trace";
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

struct Options {
  std::string name;
  std::vector<std::string> arguments;  // after --json --trace
};

void PrintTo(const Options& options, std::ostream* out) { *out << Joined(options.arguments); }

// Every failure row of the name buffer and of start-up, with an error and with a warning, at a
// print level without and with DEBUG_ERROR.
std::vector<Options> FailureRows() {
  struct Step {
    const char* name;
    const char* service;
    const char* call;  // "@N", or empty: every call
  };
  const Step steps[] = {
      {"AllocatePool", "AllocatePool", ""},
      {"InstallMultipleProtocolInterfaces", "InstallMultipleProtocolInterfaces", ""},
      {"SmmInstallProtocolInterface", "SmmInstallProtocolInterface", ""},
      {"FirstLocateProtocol", "LocateProtocol", "@1"},
      {"SecondLocateProtocol", "LocateProtocol", "@2"},
      {"GetCapabilities", "GetCapabilities", ""},
      {"SmmAllocatePool", "SmmAllocatePool", ""},
      {"SmmLocateProtocol", "SmmLocateProtocol", ""},
      {"SmmRegisterProtocolNotify", "SmmRegisterProtocolNotify", ""},
  };
  struct Answer {
    const char* name;
    const char* status;
  };
  const Answer answers[] = {{"Error", "=EFI_DEVICE_ERROR"}, {"Warning", "=0x4"}};
  struct Level {
    const char* name;
    const char* value;
  };
  const Level levels[] = {{"LevelZero", "0"}, {"LevelError", "0x80000000"}};

  std::vector<Options> rows;
  for (const Step& step : steps) {
    for (const Answer& answer : answers) {
      for (const Level& level : levels) {
        rows.push_back({std::string("Fail") + step.name + "_" + answer.name + "_" + level.name,
                        {"--fail", std::string(step.service) + answer.status + step.call,
                         "--print-level", level.value}});
      }
    }
  }
  return rows;
}

// Every serial, reporting and hand-off option, on a boot that succeeds and on one whose allocation
// fails, so that the reporting they steer has something to report.
std::vector<Options> OptionRows() {
  std::vector<Options> options;
  for (const char* selection : {"0", "1", "2", "3", "4", "5", "6", "7"}) {
    options.push_back({std::string("BaudSelect") + selection, {"--baud-select", selection}});
  }
  options.insert(options.end(),
                 {{"Com1At9600", {"--uart", "com1=9600"}},
                  {"Com2Absent", {"--uart", "com2=absent"}},
                  {"Com1At57600WithBreakSet", {"--uart", "com1=57600:0x43"}},
                  {"SuperIoLd3Active", {"--superio", "3:0x30=1"}},
                  {"Marker4", {"--marker", "4"}},
                  {"PrintLevelEveryBit", {"--print-level", "0xFFFFFFFF"}},
                  {"SinkForErrors", {"--sink", "0x80000000"}},
                  {"BreakpointHalts", {"--breakpoint", "halt"}},
                  {"CmosBaudSelect6", {"--cmos", "0x6F=6"}},
                  {"EndOfDxe", {"--end-of-dxe"}},
                  {"NoHobList", {"--hob-list", "none"}},
                  {"NoSmmHobListAtEndOfDxe", {"--smm-hob-list", "none", "--end-of-dxe"}},
                  {"NoFrequencyHob", {"--tsc-frequency-hob", "none"}},
                  {"PmTimerStartNearItsWrap",
                   {"--tsc-frequency-hob", "none", "--pm-timer-start", "0xFFFF00"}}});
  std::vector<Options> rows;
  for (const Options& option : options) {
    rows.push_back(option);
    Options failing = option;
    failing.name += "_FailedAllocation";
    failing.arguments.insert(failing.arguments.end(), {"--fail", "AllocatePool"});
    rows.push_back(std::move(failing));
  }
  return rows;
}

std::vector<Options> AgreementRows() {
  // Faults that never fire, and two rules of one service that share its calls, so that the
  // report's list of faults is held alike too.
  std::vector<Options> rows{
      {"DefaultBoot", {}},
      {"FaultsThatNeverFire", {"--fail", "AllocatePool@2", "--fail", "FreePool"}},
      {"RulesSharingCalls", {"--fail", "LocateProtocol=0x4@2", "--fail", "LocateProtocol=0x4"}}};
  for (std::vector<Options> part : {FailureRows(), OptionRows()}) {
    rows.insert(rows.end(), part.begin(), part.end());
  }
  return rows;
}

// The report without what must differ between the targets: which target, where the image was
// placed and how its accesses ran; and, for a boot that ended in a fault, what names the code of
// the fault event. The functions the module hands to services are named by symbol, the same on
// both.
json WithoutTargetFields(json report) {
  report.erase("target");
  report.erase("image");
  report.erase("image_io");
  if (report.value("halted", json()) == "fault" && report.contains("events")) {
    for (json& event : report["events"]) {
      if (event.value("kind", "") != "fault") continue;
      for (const char* field : {"rip", "symbol", "bytes", "detail"}) event.erase(field);
    }
  }
  return report;
}

// A value short enough to read in a failure message.
std::string Shown(const json& value) {
  std::string text = value.dump();
  constexpr size_t kShown = 300;
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

// Where two values first differ, as a JSON pointer with both sides' values there.
std::string FirstDifference(const json& host, const json& image) {
  const json patch = json::diff(host, image);
  if (patch.empty()) return "no difference";
  const json::json_pointer at(patch[0]["path"].get<std::string>());
  const std::string path = at.to_string().empty() ? "the value itself" : at.to_string();
  return path + ": host " + (host.contains(at) ? Shown(host[at]) : "(none)") + ", image " +
         (image.contains(at) ? Shown(image[at]) : "(none)");
}

class TargetAgreementTest : public testing::TestWithParam<Options> {
 protected:
  void SetUp() override { RequireImage(); }
};

TEST_P(TargetAgreementTest, ImageReportsAndExitsAsTheHostBuild) {
  std::vector<std::string> host_arguments{"--json", "--trace"};
  host_arguments.insert(host_arguments.end(), GetParam().arguments.begin(),
                        GetParam().arguments.end());
  std::vector<std::string> image_arguments{"--image"};
  image_arguments.insert(image_arguments.end(), host_arguments.begin(), host_arguments.end());
  const ProcessResult host = RunRunner(host_arguments);
  const ProcessResult image = RunRunner(image_arguments);

  EXPECT_EQ(host.exit_status, image.exit_status) << "host: " << host.err << "image: " << image.err;
  const json host_report = ParseReport(host);
  const json image_report = ParseReport(image);
  ASSERT_TRUE(host_report.is_object() && image_report.is_object());
  // Otherwise the comparison below would hold trivially.
  ASSERT_EQ(host_report.value("target", ""), "host");
  ASSERT_EQ(image_report.value("target", ""), "image");
  ASSERT_TRUE(image_report["image"].is_object()) << Shown(image_report["image"]);

  const json host_fields = WithoutTargetFields(host_report);
  const json image_fields = WithoutTargetFields(image_report);
  for (const auto& [field, value] : host_fields.items()) {
    if (!image_fields.contains(field)) {
      ADD_FAILURE() << "the image's report has no field \"" << field << "\"";
    } else if (value != image_fields[field]) {
      ADD_FAILURE() << "field \"" << field << "\" differs first at "
                    << FirstDifference(value, image_fields[field]);
    }
  }
  for (const auto& [field, value] : image_fields.items()) {
    EXPECT_TRUE(host_fields.contains(field))
        << "only the image's report has field \"" << field << "\": " << Shown(value);
  }
}

INSTANTIATE_TEST_SUITE_P(Runner, TargetAgreementTest, testing::ValuesIn(AgreementRows()),
                         [](const testing::TestParamInfo<Options>& info) {
                           return info.param.name;
                         });

std::vector<char> ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct BadImage {
  const char* name;
  // The file's bytes, made from the built image's; null: the test names a file that is not there.
  std::vector<char> (*bytes)(const std::vector<char>& image);
  bool needs_image;
};

void PrintTo(const BadImage& bad, std::ostream* out) { *out << bad.name; }

class BadImageTest : public testing::TestWithParam<BadImage> {
 protected:
  void SetUp() override {
    if (GetParam().needs_image) RequireImage();
    path_ = std::filesystem::path(testing::TempDir()) /
            ("bad-image-" + std::to_string(::getpid()) + "-" + GetParam().name + ".efi");
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
};

// Refused before anything boots: nothing on standard output, why in one line on standard error.
TEST_P(BadImageTest, ExitsFourWithOneLineOnStandardError) {
  if (GetParam().bytes != nullptr) {
    const std::vector<char> image =
        GetParam().needs_image ? ReadBytes(NAMEBUFFER_IMAGE) : std::vector<char>();
    const std::vector<char> bytes = GetParam().bytes(image);
    std::ofstream(path_, std::ios::binary).write(bytes.data(), std::ssize(bytes));
  }
  const ProcessResult result = RunRunner({"--image", path_.string(), "--json"});
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.back(), '\n') << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find(path_.string()), std::string::npos) << "names the file: " << result.err;
}

std::vector<char> Truncated(const std::vector<char>& image, size_t size) {
  return {image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(size, image.size()))};
}

INSTANTIATE_TEST_SUITE_P(
    Runner, BadImageTest,
    testing::Values(
        BadImage{"TextFile",
                 [](const std::vector<char>&) {
                   const std::string text = "not an image\n";
                   return std::vector<char>(text.begin(), text.end());
                 },
                 false},
        BadImage{"EmptyFile", [](const std::vector<char>&) { return std::vector<char>(); }, false},
        BadImage{"DosHeaderOnly",
                 [](const std::vector<char>& image) { return Truncated(image, 64); }, true},
        BadImage{"HalfTheImage",
                 [](const std::vector<char>& image) { return Truncated(image, image.size() / 2); },
                 true},
        BadImage{"OneByteShort",
                 [](const std::vector<char>& image) { return Truncated(image, image.size() - 1); },
                 true},
        BadImage{"MissingFile", nullptr, false}),
    [](const testing::TestParamInfo<BadImage>& info) { return info.param.name; });

}  // namespace
}  // namespace runner_test
