// --timeline on real boots of both targets: the file the runner writes, read as trace-event JSON
// or as SVG, against the report and trace of the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Tests/Runner/ChildProcess.h"
#include "Tests/Runner/RunnerFixture.h"
#include "Tests/Runner/TempFile.h"
#include "Tests/Runner/TimelineSupport.h"

namespace runner_test {
namespace {

using nlohmann::json;

constexpr char kErrorLevel[] = "0x80000000";  // DEBUG_ERROR

// A file that cannot be opened gives an empty string, not an exception, so a runner that wrote
// nothing shows up in the caller's parse check. Binary mode keeps CR and LF bytes as they were
// written.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// One way to boot: image decides both whether --image is passed and whether the image file has to
// exist first.
struct Target {
  const char* name;
  bool image;
  // GoogleTest finds this by argument lookup and prints the name in failure messages instead of
  // the raw bytes of the struct.
  friend void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
};

class TimelineBootTest : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    if (GetParam().image) RequireImage();
  }

  // The allocation failure with its messages on COM1, its report (with the trace) and the
  // timeline of the same run.
  std::pair<json, std::string> Boot(const std::string& file) const {
    std::vector<std::string> arguments = {"--fail", "AllocatePool", "--print-level", kErrorLevel,
                                          "--json", "--trace",      "--timeline",    file};
    // Inserted at the front so that no option is parted from the value that follows it.
    if (GetParam().image) arguments.insert(arguments.begin(), "--image");
    const ProcessResult result = RunRunner(arguments);
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in
    // a function that returns one. Status 1 is the expected end of a boot whose allocation was
    // made to fail.
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(result.err, "");
    return {ParseReport(result), ReadFile(file)};
  }
};

// Picks events by the first entry of their comma-separated category list and returns them as
// copies in file order.
std::vector<json> OfCategory(const json& file, const std::string& category) {
  std::vector<json> events;
  for (const json& event : file["traceEvents"]) {
    // Metadata events go first because the lookup of "cat" below is on a const object, where
    // nlohmann::json requires the key to be present.
    if (event["ph"] == "M") continue;
    const std::string cat = event["cat"];
    // The comma keeps the match to a whole entry: "io" takes "io" and "io,alarm", but not a longer
    // word that begins with "io".
    if (cat == category || cat.starts_with(category + ",")) events.push_back(event);
  }
  return events;
}

// (time, op, address, value) of each access, in time order.
using AccessKey = std::tuple<double, std::string, uint64_t, uint64_t>;

TEST_P(TimelineBootTest, TraceEventFileAgreesWithTheTraceOfTheSameBoot) {
  const TempFile output("boot.json");
  const auto [report, contents] = Boot(output.path());
  const json file = json::parse(contents, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(file.is_object()) << "not one JSON object: " << contents.substr(0, 200);
  ExpectWellFormedTraceEvents(file);

  for (const char* space : {"io", "mmio"}) {
    std::vector<AccessKey> traced;
    for (const json& access : report["trace"]) {
      if (access["space"] != space) continue;
      traced.emplace_back(access["t_us"], access["op"], access["address"], access["value"]);
    }
    std::vector<AccessKey> drawn;
    for (const json& instant : OfCategory(file, space)) {
      EXPECT_EQ(instant["ph"], "i") << instant;
      drawn.emplace_back(instant["ts"], instant["args"]["op"], instant["args"]["address"],
                         instant["args"]["value"]);
    }
    EXPECT_EQ(drawn.size(), traced.size()) << space;
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn, traced) << space;
  }

  const std::string transcript = report["serial"]["com1"]["text"];
  ASSERT_NE(transcript.find("Failed to allocate pool"), std::string::npos) << transcript;
  std::string on_the_line;
  for (const json& byte : EventsOnTrack(file, "COM1 line")) {
    EXPECT_EQ(byte["ph"], "X") << byte;
    if (byte["args"]["on_line"] == true) on_the_line += byte["args"]["byte"].get<char>();
  }
  EXPECT_EQ(on_the_line, transcript);
  std::string messages;
  for (const json& message : EventsOnTrack(file, "Debug messages (COM1)")) {
    messages += message["args"]["text"].get<std::string>();
  }
  EXPECT_EQ(messages, transcript);

  const std::vector<json> calls = EventsOnTrack(file, "Service calls");
  ASSERT_EQ(calls.size(), report["calls"].size());
  for (size_t index = 0; index < calls.size(); ++index) {
    const json& call = report["calls"][index];
    EXPECT_TRUE(
        calls[index]["name"].get<std::string>().starts_with(call["service"].get<std::string>()));
    EXPECT_DOUBLE_EQ(calls[index]["ts"].get<double>(), call["t_us"].get<double>());
    EXPECT_EQ(calls[index]["args"]["status"], call["status"]);
    const bool injected = call["service"] == "AllocatePool";
    EXPECT_EQ(calls[index]["args"]["injected"], injected) << calls[index];
  }

  const std::vector<json> events = EventsOnTrack(file, "Events");
  ASSERT_EQ(events.size(), report["events"].size());
  for (size_t index = 0; index < events.size(); ++index) {
    EXPECT_EQ(events[index]["name"], report["events"][index]["kind"]);
    EXPECT_DOUBLE_EQ(events[index]["ts"].get<double>(),
                     report["events"][index]["t_us"].get<double>());
  }

  // The entry, then each step of it the report says was entered, with the report's times.
  const std::vector<json> phases = EventsOnTrack(file, "Phases");
  std::vector<json> steps;
  for (const json& step : report["entry_phases"]) {
    if (!step["start_us"].is_null()) steps.push_back(step);
  }
  ASSERT_EQ(steps.size(), 4u) << "the failed entry runs the destructors";
  ASSERT_EQ(phases.size(), 1 + steps.size());
  EXPECT_EQ(phases[0]["ts"], 0.0);
  EXPECT_DOUBLE_EQ(phases[0]["dur"].get<double>(), report["time_us"].get<double>());
  for (size_t index = 0; index < steps.size(); ++index) {
    const json& phase = phases[1 + index];
    EXPECT_EQ(phase["args"]["step"], steps[index]["name"]);
    EXPECT_DOUBLE_EQ(phase["ts"].get<double>(), steps[index]["start_us"].get<double>());
    EXPECT_DOUBLE_EQ(phase["dur"].get<double>(),
                     steps[index]["end_us"].get<double>() - steps[index]["start_us"].get<double>());
  }
}

TEST_P(TimelineBootTest, PictureShowsTheRowsAxisAndMessages) {
  const TempFile output("boot.svg");
  const auto [report, contents] = Boot(output.path());
  const XmlElement root = ParseXml(contents);
  EXPECT_EQ(root.name, "svg");
  std::vector<std::string> rows;
  for (const XmlElement* row : FindAll(root, "g", "track")) rows.push_back(row->children[0].text);
  for (const char* row : {"Phases", "Events", "Service calls", "Debug messages (COM1)", "COM1 line",
                          "COM2 line", "CMOS 0x70-0x71", "COM1 0x3F8-0x3FF"}) {
    EXPECT_NE(std::find_if(rows.begin(), rows.end(),
                           [&](const std::string& name) { return name.starts_with(row); }),
              rows.end())
        << row;
  }
  EXPECT_GT(FindAll(root, "rect", "span").size(), 200u) << "a bar per character at least";
  EXPECT_EQ(FindAll(root, "g", "axis").size(), 1u);
  std::vector<std::string> labels;
  for (const XmlElement* text : FindAll(root, "text", "label")) labels.push_back(text->text);
  for (const char* message :
       {"ASSERT_EFI_ERROR (Status = Out of Resources)",
        "Failed to allocate pool for EfiRuntimeServicesData!", "breakpoint",
        "AllocatePool: Out of Resources (injected)", "Image entry: Out of Resources"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), message), labels.end()) << message;
  }
}

// With the empty prefix the tests are named by suite, test and target alone, as in
// TimelineBootTest.PictureShowsTheRowsAxisAndMessages/Host.
INSTANTIATE_TEST_SUITE_P(, TimelineBootTest,
                         testing::Values(Target{"Host", false}, Target{"Image", true}),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

// Neither a file that cannot be written (status 4, the machine's fault) nor a name of no known
// form (status 2, the command line's) boots: one line on standard error.
TEST(TimelineOptionTest, UnwritableOrUnknownFileIsRefusedBeforeTheBoot) {
  const TempFile unknown("boot.txt");
  const std::pair<std::string, int> cases[] = {{"/nonexistent-directory/boot.json", 4},
                                               {unknown.path(), 2}};
  for (const auto& [path, exit_status] : cases) {
    const ProcessResult result = RunRunner({"--timeline", path, "--json"});
    EXPECT_EQ(result.exit_status, exit_status) << path;
    EXPECT_EQ(result.out, "") << path;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

// A scenario file's timeline key takes the option's values and is refused as the option is.
TEST(TimelineOptionTest, ScenarioFileKeyIsCheckedAsTheOption) {
  const TempFile output("from-file.svg");
  const TempFile good("timeline-good.json", json{{"timeline", output.path()}}.dump());
  EXPECT_EQ(RunRunner({"--scenario", good.path(), "--json"}).exit_status, 0);
  EXPECT_EQ(ParseXml(ReadFile(output.path())).name, "svg");
  const TempFile bad("timeline-bad.json", R"({"timeline": "boot.png"})");
  const ProcessResult refused = RunRunner({"--scenario", bad.path(), "--json"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("timeline"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("boot.png"), std::string::npos) << refused.err;
}

// Asking for a timeline records the trace the timeline needs, and changes nothing of the boot.
TEST(TimelineOptionTest, BootIsTheSameWithATimeline) {
  const TempFile output("same.json");
  const ProcessResult plain = RunRunner({"--json", "--trace", "--fail", "AllocatePool"});
  const ProcessResult with =
      RunRunner({"--json", "--trace", "--fail", "AllocatePool", "--timeline", output.path()});
  EXPECT_EQ(with.exit_status, plain.exit_status);
  EXPECT_EQ(ParseReport(with), ParseReport(plain));
  EXPECT_TRUE(std::filesystem::exists(output.path()));
}

// The default boot makes its ten calls at one instant, the module's two installations last: the
// picture names them all.
TEST_P(TimelineBootTest, DefaultBootNamesTheInstallations) {
  const TempFile output("default.svg");
  std::vector<std::string> arguments = {"--timeline", output.path()};
  if (GetParam().image) arguments.insert(arguments.begin(), "--image");
  const ProcessResult result = RunRunner(arguments);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const XmlElement root = ParseXml(ReadFile(output.path()));
  std::vector<std::string> labels;
  for (const XmlElement* text : FindAll(root, "text", "label")) labels.push_back(text->text);
  for (const char* installation :
       {"InstallMultipleProtocolInterfaces: Success", "SmmInstallProtocolInterface: Success"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), installation), labels.end()) << installation;
  }
}

// The files in `folder` whose names start with `prefix`: what a write left beside its target.
std::vector<std::string> FilesStartingWith(const std::filesystem::path& folder,
                                           const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// The shell's words around the runner, whose exit status is echoed after what it printed.
struct KeptRow {
  const char* what;
  const char* before;  // around the runner: "ulimit -f 4;"
  const char* after;   // after its arguments: the options that make it fail
  int exit_status;
};

void PrintTo(const KeptRow& row, std::ostream* out) { *out << row.what; }

class TimelineKeptTest : public testing::TestWithParam<KeptRow> {};

// A run that does not get to write the whole timeline leaves an existing one as it was and no
// temporary file beside it: a refused boot, a boot ended by a signal, a write the disk refuses.
TEST_P(TimelineKeptTest, ExistingTimelineIsKeptAndNothingIsLeftBeside) {
  const std::string name = std::string("kept-") + GetParam().what + ".svg";
  const TempFile target(name, "an earlier timeline");
  const std::filesystem::path path = target.path();
  const std::string command = std::string("trap '' XFSZ; ") + GetParam().before + " " +
                              NAMEBUFFER_RUN + " --timeline " + path.string() + " " +
                              GetParam().after + " >/dev/null 2>&1; echo \"exit $?\"";
  const std::string out = runner_test::RunProcess("/bin/sh", {"-c", command}).out;
  EXPECT_EQ(out, "exit " + std::to_string(GetParam().exit_status) + "\n") << command;
  EXPECT_EQ(ReadFile(path), "an earlier timeline");
  const std::vector<std::string> beside =
      FilesStartingWith(path.parent_path(), "." + path.filename().string());
  EXPECT_TRUE(beside.empty()) << beside.front();
}

INSTANTIATE_TEST_SUITE_P(
    , TimelineKeptTest,
    testing::Values(
        KeptRow{"RefusedCommandLine", "", "--fail Bogus", 2},
        KeptRow{"ImageThatCannotBeRead", "", "--image /nonexistent-directory/none.efi", 4},
        // A picture of a few tens of kilobytes, in a file the limit cuts at a few blocks.
        KeptRow{"WriteCutShort", "ulimit -f 4;", "", 4},
        // Boots enough to outlast the signal; timeout answers 124 when its signal ended the run.
        KeptRow{"InterruptedBoot", "timeout -s INT 0.5", "--boots 100000000", 124}),
    [](const testing::TestParamInfo<KeptRow>& info) { return std::string(info.param.what); });

// A successful run replaces an existing timeline whole, keeps its permissions, and leaves no
// temporary file.
TEST(TimelineOptionTest, ReplacesAnExistingFileWhole) {
  const TempFile target("replaced.json", std::string(1'000'000, 'x'));
  const std::filesystem::path path = target.path();
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  const ProcessResult result = RunRunner({"--timeline", path.string(), "--json"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const json file = json::parse(ReadFile(path), nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(file.is_object()) << "the old contents must be gone, not partly kept";
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_TRUE(FilesStartingWith(path.parent_path(), "." + path.filename().string()).empty());
}

// A target that cannot be replaced is written directly: a link to the standard output puts the
// picture there, ahead of the report, and the link stays; a link to a full device fails as the
// write does, exit 4 in one line.
TEST(TimelineOptionTest, LinkToADeviceIsWrittenDirectly) {
  const TempFile to_output("to-stdout.svg");
  std::filesystem::create_symlink("/dev/stdout", to_output.path());
  const ProcessResult written = RunRunner({"--timeline", to_output.path()});
  EXPECT_EQ(written.exit_status, 0) << written.err;
  const size_t end = written.out.find("</svg>\n");
  ASSERT_NE(end, std::string::npos) << written.out.substr(0, 200);
  EXPECT_EQ(ParseXml(written.out.substr(0, end + 7)).name, "svg");
  EXPECT_NE(written.out.find("Status ", end), std::string::npos) << "the report follows";
  EXPECT_TRUE(std::filesystem::is_symlink(to_output.path()));

  const TempFile to_full("to-full.json");
  std::filesystem::create_symlink("/dev/full", to_full.path());
  const ProcessResult refused = RunRunner({"--timeline", to_full.path(), "--json"});
  EXPECT_EQ(refused.exit_status, 4);
  EXPECT_EQ(refused.out, "") << "no report after a timeline that could not be written";
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find(std::strerror(ENOSPC)), std::string::npos) << refused.err;
  EXPECT_TRUE(std::filesystem::is_symlink(to_full.path()));
}

}  // namespace
}  // namespace runner_test
