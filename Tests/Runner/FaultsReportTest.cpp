// The report's list of injected faults: each as given, with the calls that answered its status, on
// the host build and the image alike; a fault that never fired is said on standard error and in
// the readable report, and leaves the exit status the boot's.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Tests/Runner/RunnerFixture.h"

namespace runner_test {
namespace {

using nlohmann::json;

// One fault of the report as a row expects it.
struct ExpectedFault {
  const char* service;
  const char* status;
  std::optional<unsigned> call;
  const char* writes;  // null: none
  unsigned fired;
};

struct FaultRow {
  const char* name;
  std::vector<std::string> fails;  // each after a --fail
  std::vector<ExpectedFault> faults;
  int exit_status;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  for (const std::string& fail : row.fails) *out << " --fail " << fail;
}

constexpr char kOutOfResources[] = "0x8000000000000009";
constexpr char kDeviceError[] = "0x8000000000000007";
constexpr char kBufferTooSmallWarning[] = "0x0000000000000004";

// The default boot calls LocateProtocol twice, GetCapabilities twice (the first answers
// EFI_BUFFER_TOO_SMALL itself), AllocatePool once and FreePool never.
const FaultRow kFaultRows[] = {
    {"EveryCallOfOneCall",
     {"AllocatePool"},
     {{"AllocatePool", kOutOfResources, {}, nullptr, 1}},
     1},
    {"CallNumberBeyondTheCalls",
     {"AllocatePool@2"},
     {{"AllocatePool", kOutOfResources, 2, nullptr, 0}},
     0},
    {"ServiceNeverCalled", {"FreePool"}, {{"FreePool", kOutOfResources, {}, nullptr, 0}}, 0},
    {"WarningOnEveryCall",
     {"LocateProtocol=0x4"},
     {{"LocateProtocol", kBufferTooSmallWarning, {}, nullptr, 2}},
     0},
    // A rule for the call number wins that call; the every-call rule keeps the other.
    {"CallNumberBeatsEveryCall",
     {"LocateProtocol=0x4@2", "LocateProtocol=0x4"},
     {{"LocateProtocol", kBufferTooSmallWarning, 2, nullptr, 1},
      {"LocateProtocol", kBufferTooSmallWarning, {}, nullptr, 1}},
     0},
    // Of two every-call rules the later decides every call.
    {"LaterEveryCallWins",
     {"LocateProtocol=0x4", "LocateProtocol=EFI_DEVICE_ERROR"},
     {{"LocateProtocol", kBufferTooSmallWarning, {}, nullptr, 0},
      {"LocateProtocol", kDeviceError, {}, nullptr, 2}},
     1},
    // The call fails on its own; a warning yields to that error and answers nothing.
    {"WarningYieldsToTheCallsOwnError",
     {"GetCapabilities=0x4@1"},
     {{"GetCapabilities", kBufferTooSmallWarning, 1, nullptr, 0}},
     0},
    {"WritingFault",
     {"GetSmstLocation=EFI_UNSUPPORTED,writes=0x1000"},
     {{"GetSmstLocation", "0x8000000000000003", {}, "0x0000000000001000", 1}},
     1},
};

std::vector<std::string> Arguments(const FaultRow& row, bool image, bool json) {
  std::vector<std::string> arguments;
  if (image) arguments.push_back("--image");
  if (json) arguments.push_back("--json");
  for (const std::string& fail : row.fails) arguments.insert(arguments.end(), {"--fail", fail});
  return arguments;
}

unsigned NeverFired(const FaultRow& row) {
  return static_cast<unsigned>(std::count_if(row.faults.begin(), row.faults.end(),
                                             [](const ExpectedFault& f) { return f.fired == 0; }));
}

class FaultsReportTest : public testing::TestWithParam<std::tuple<FaultRow, bool>> {
 protected:
  void SetUp() override {
    if (image()) RequireImage();
  }
  const FaultRow& row() const { return std::get<0>(GetParam()); }
  bool image() const { return std::get<1>(GetParam()); }
};

TEST_P(FaultsReportTest, ListsEachFaultWithTheCallsItAnswered) {
  const ProcessResult result = RunRunner(Arguments(row(), image(), /*json=*/true));
  EXPECT_EQ(result.exit_status, row().exit_status) << result.err;
  const json report = ParseReport(result);
  ASSERT_TRUE(report.contains("faults") && report["faults"].is_array()) << result.out;
  const json& faults = report["faults"];
  ASSERT_EQ(faults.size(), row().faults.size()) << faults.dump();
  for (size_t i = 0; i < faults.size(); ++i) {
    const ExpectedFault& expected = row().faults[i];
    SCOPED_TRACE("fault " + std::to_string(i) + ": " + faults[i].dump());
    EXPECT_EQ(faults[i].value("service", ""), expected.service);
    EXPECT_EQ(faults[i].value("status", ""), expected.status);
    EXPECT_EQ(faults[i].value("call", json()), expected.call ? json(*expected.call) : json());
    EXPECT_EQ(faults[i].value("writes", json(0)), expected.writes ? json(expected.writes) : json());
    EXPECT_EQ(faults[i].value("fired", json()), expected.fired);
  }
  // One line for each fault that never fired, naming its service; nothing for one that did.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), NeverFired(row()))
      << result.err;
  for (const ExpectedFault& expected : row().faults) {
    if (expected.fired > 0) continue;
    EXPECT_NE(result.err.find(std::string("--fail ") + expected.service), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(result.err.find("never fired") == std::string::npos, NeverFired(row()) == 0)
      << result.err;
}

// The readable report says the same, one line a fault, and the exit status is the boot's.
TEST_P(FaultsReportTest, TheReadableReportNamesEachFaultAndWhetherItFired) {
  const ProcessResult result = RunRunner(Arguments(row(), image(), /*json=*/false));
  EXPECT_EQ(result.exit_status, row().exit_status) << result.err;
  const std::string heading =
      "Faults         " + std::to_string(row().faults.size()) + " injected\n";
  const size_t at = result.out.find(heading);
  ASSERT_NE(at, std::string::npos) << result.out;
  size_t line = at + heading.size();
  for (const ExpectedFault& expected : row().faults) {
    const size_t end = result.out.find('\n', line);
    ASSERT_NE(end, std::string::npos);
    const std::string text = result.out.substr(line, end - line);
    EXPECT_TRUE(text.starts_with(std::string("  ") + expected.service)) << text;
    const std::string said = expected.fired == 0 ? std::string("never fired")
                                                 : "fired on " + std::to_string(expected.fired) +
                                                       (expected.fired == 1 ? " call" : " calls");
    EXPECT_NE(text.find(said), std::string::npos) << text;
    line = end + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Runner, FaultsReportTest,
                         testing::Combine(testing::ValuesIn(kFaultRows), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<FaultRow, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Image" : "_Host");
                         });

// A boot without faults lists none, and neither standard error nor the readable report mentions
// any.
TEST(FaultsReportTest, ABootWithoutFaultsListsNone) {
  const ProcessResult json_run = RunRunner({"--json"});
  EXPECT_EQ(json_run.exit_status, 0);
  EXPECT_EQ(ParseReport(json_run).value("faults", json()), json::array());
  EXPECT_EQ(json_run.err, "");
  const ProcessResult text_run = RunRunner({});
  EXPECT_EQ(text_run.out.find("Faults"), std::string::npos) << text_run.out;
}

}  // namespace
}  // namespace runner_test
