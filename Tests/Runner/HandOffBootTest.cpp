// Boots through the executable with the HOB list and End-of-DXE options and with scenario files:
// each setting reaches the platform, and the fields it changes keep their documented form.
#include <string>
#include <vector>

#include "Emulator/Core/Registers.h"
#include "Tests/Runner/RunnerFixture.h"
#include "Tests/Runner/TempFile.h"

namespace runner_test {
namespace {

using nlohmann::json;

// The JSON and the text tests both expect this exact spelling, so a change to how GUIDs are
// printed fails in both places.
constexpr char kEndOfDxeGuid[] = "24E70042-D5C5-4260-8C39-0AD3AA32E93D";
constexpr uint64_t kPmTimerPort = ACPI_PM_TIMER_PORT;
constexpr uint64_t kPmTimerMask = ACPI_PM_TIMER_COUNT_MASK;

// The frequency HOB of 2 GHz, the emulated TSC's rate, followed by the end of the list.
constexpr char kFrequencyHob[] =
    R"({"type": "guid", "name": "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA",
        "data": "0094357700000000"})";

// Runs one boot and returns its parsed report. The list is taken by value, so putting --json in
// front leaves the caller's arguments alone. Standard error must be empty: a boot that only warns,
// as for a fault that never fired, fails here even if its report is right. The exit status is
// handed back unchecked, so a test that cares must pass a pointer and compare.
json BootJson(std::vector<std::string> arguments, int* exit_status = nullptr) {
  arguments.insert(arguments.begin(), "--json");
  const ProcessResult result = RunRunner(arguments);
  EXPECT_EQ(result.err, "");
  if (exit_status != nullptr) *exit_status = result.exit_status;
  return ParseReport(result);
}

// The values the module read from the ACPI PM timer, in order.
std::vector<uint64_t> PmTimerReads(const json& report) {
  std::vector<uint64_t> reads;
  // A report without a trace yields an empty list, not a failure. A test that expects no reads
  // must therefore pass --trace, or it would succeed without having looked at anything.
  for (const json& access : report.value("trace", json::array())) {
    if (access["address"] == kPmTimerPort && access["op"] == "r") {
      reads.push_back(access["value"].get<uint64_t>());
    }
  }
  return reads;
}

// The calls of `service`, in order.
std::vector<json> CallsOf(const json& report, const std::string& service) {
  std::vector<json> calls;
  for (const json& call : report["calls"]) {
    if (call["service"] == service) calls.push_back(call);
  }
  return calls;
}

TEST(RunnerHandOffBootTest, DefaultBootCachesTheBootTimeListAndSignalsNoEndOfDxe) {
  int exit_status = -1;
  const json report = BootJson({}, &exit_status);
  EXPECT_EQ(exit_status, 0);
  ASSERT_TRUE(report["hob_list"].is_object()) << report["hob_list"];
  EXPECT_EQ(report["hob_list"]["cache"], "boot");
  EXPECT_TRUE(IsHex64(report["hob_list"]["address"])) << report["hob_list"];
  // Reading a missing key of a const JSON object with [] is not allowed, so presence is asserted
  // first. The field has to be there and hold null, not be left out.
  ASSERT_TRUE(report.contains("end_of_dxe"));
  EXPECT_TRUE(report["end_of_dxe"].is_null());
}

TEST(RunnerHandOffBootTest, CallsNameTheirArgumentsInTheirForms) {
  const json report = BootJson({});
  ASSERT_TRUE(report["calls"].is_array());
  ASSERT_FALSE(report["calls"].empty());
  double previous_us = 0.0;
  for (const json& call : report["calls"]) {
    // Fatal, because get<double>() below throws on a value that is not a number.
    ASSERT_TRUE(call["t_us"].is_number()) << call;
    // Times may repeat but not go back: 3.0 after 3.0 passes, 2.9 after 3.0 fails. Starting from
    // 0.0 also rules out a negative first time.
    EXPECT_GE(call["t_us"].get<double>(), previous_us) << call;
    previous_us = call["t_us"].get<double>();
    EXPECT_TRUE(call["service"].is_string()) << call;
    EXPECT_TRUE(IsHex64(call["status"])) << call;
  }
  const std::vector<json> allocations = CallsOf(report, "AllocatePool");
  // The count is fatal because the lines below index the first entry. It also pins the default
  // boot to a single allocation.
  ASSERT_EQ(allocations.size(), 1u) << report["calls"];
  EXPECT_EQ(allocations[0]["type"], 6);
  EXPECT_EQ(allocations[0]["size"], 65536);
  const std::vector<json> registrations = CallsOf(report, "SmmRegisterProtocolNotify");
  ASSERT_EQ(registrations.size(), 1u) << report["calls"];
  EXPECT_EQ(registrations[0]["protocol"], kEndOfDxeGuid);
  // The offset +0x0 means the registered address is the very start of the callback, not a point
  // inside it.
  EXPECT_EQ(registrations[0]["function"], "SmmHobLibEndOfDxeCallback+0x0") << registrations[0];
}

TEST(RunnerHandOffBootTest, EndOfDxeRunsTheNotificationAndSwitchesTheCacheToSmram) {
  int exit_status = -1;
  const json report = BootJson({"--end-of-dxe"}, &exit_status);
  EXPECT_EQ(exit_status, 0);
  // The outer parentheses keep the macro from splitting the braces at their commas. The inner
  // braces make statuses an array of one entry, matching the one notification.
  EXPECT_EQ(report["end_of_dxe"],
            (json{{"notifications", 1}, {"statuses", {"0x0000000000000000"}}}));
  EXPECT_EQ(report["hob_list"]["cache"], "smm") << report["hob_list"];
  EXPECT_TRUE(IsHex64(report["hob_list"]["address"])) << report["hob_list"];
}

// A boot that ends with no HOB list cached, described by options, by a scenario file or by both.
struct MissingList {
  const char* what;
  std::vector<std::string> arguments;
  std::string file = {};  // a scenario file, when not empty
};

void PrintTo(const MissingList& row, std::ostream* out) {
  for (const std::string& argument : row.arguments) *out << argument << " ";
  *out << row.file;
}

class MissingHobListTest : public testing::TestWithParam<MissingList> {};

// Without the list the cache must stay empty, and the boot still returns.
TEST_P(MissingHobListTest, LeavesTheCacheEmpty) {
  // Built for each row, with empty text where the row has no file; the path reaches the command
  // line only when there is text. It is declared before the boot so that it outlives the run that
  // reads it.
  const TempFile file("missing.json", GetParam().file);
  std::vector<std::string> arguments = GetParam().arguments;
  if (!GetParam().file.empty()) arguments.insert(arguments.end(), {"--scenario", file.path()});
  int exit_status = -1;
  const json report = BootJson(arguments, &exit_status);
  EXPECT_EQ(exit_status, 0);
  // Both fields must be null together. In the End-of-DXE rows the boot-time list is still
  // provided, so null here also shows that its address was not kept once the SMRAM list turned out
  // to be missing.
  EXPECT_EQ(report["hob_list"], (json{{"cache", nullptr}, {"address", nullptr}}));
}

INSTANTIATE_TEST_SUITE_P(Runner, MissingHobListTest,
                         testing::Values(MissingList{"NoBootTimeList", {"--hob-list", "none"}},
                                         MissingList{"NoSmramListAtEndOfDxe",
                                                     {"--smm-hob-list", "none", "--end-of-dxe"}},
                                         MissingList{"EmptySmmTableAtEndOfDxe",
                                                     {"--end-of-dxe"},
                                                     R"({"smm_configuration_table": []})"}),
                         [](const testing::TestParamInfo<MissingList>& info) {
                           return info.param.what;
                         });

// With the frequency in its HOB the timer library needs no calibration against the PM timer.
TEST(RunnerHandOffBootTest, FrequencyHobLeftOutMakesTheModuleReadThePmTimer) {
  // The two boots differ only in the frequency HOB, and both trace. The second shows that reads do
  // appear in the trace when they happen, which gives the empty first result its meaning.
  EXPECT_TRUE(PmTimerReads(BootJson({"--trace"})).empty());
  EXPECT_FALSE(PmTimerReads(BootJson({"--trace", "--tsc-frequency-hob", "none"})).empty());
}

// The same boot read from a timer started elsewhere reads values that far apart, modulo 2^24.
TEST(RunnerHandOffBootTest, PmTimerStartShiftsEveryRead) {
  // Both boots leave out the frequency HOB, since otherwise the module would not read the timer
  // and there would be nothing to compare.
  const std::vector<uint64_t> from_zero =
      PmTimerReads(BootJson({"--trace", "--tsc-frequency-hob", "none"}));
  const std::vector<uint64_t> shifted = PmTimerReads(
      BootJson({"--trace", "--tsc-frequency-hob", "none", "--pm-timer-start", "0xFFFF00"}));
  ASSERT_FALSE(from_zero.empty());
  // Fatal, because the loop indexes both lists by the same position.
  ASSERT_EQ(shifted.size(), from_zero.size());
  for (size_t i = 0; i < from_zero.size(); ++i) {
    // The start lies 0x100 ticks before the 24-bit counter wraps, so both sides of the wrap can be
    // met: a read of 0x80 becomes 0xFFFF80, while 0x200 becomes 0x1000100, masked to 0x100.
    EXPECT_EQ(shifted[i], (from_zero[i] + 0xFFFF00) & kPmTimerMask) << i;
  }
}

struct FileBoot {
  const char* what;
  std::string file;
  // True where the walk ends without meeting the frequency HOB, either because the list has none
  // or because a damaged HOB comes first.
  bool reads_pm_timer;  // no frequency HOB the library can reach
};

void PrintTo(const FileBoot& row, std::ostream* out) { *out << row.file; }

class ScenarioFileBootTest : public testing::TestWithParam<FileBoot> {};

// A list described HOB by HOB is the list the module walks.
TEST_P(ScenarioFileBootTest, TheModuleWalksTheDescribedList) {
  const TempFile file("boot.json", GetParam().file);
  int exit_status = -1;
  const json report = BootJson({"--trace", "--scenario", file.path()}, &exit_status);
  EXPECT_EQ(exit_status, 0);
  // Expected of each row, the damaged list included: what is cached is where the list is, whatever
  // its entries hold.
  EXPECT_EQ(report["hob_list"]["cache"], "boot") << report["hob_list"];
  // With the HOB reachable the trace must show no timer read, and without it at least one.
  // OnlyTheEnd, for example, sets reads_pm_timer to true, so the list of reads must not be empty.
  EXPECT_EQ(PmTimerReads(report).empty(), !GetParam().reads_pm_timer);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, ScenarioFileBootTest,
    testing::Values(FileBoot{"FrequencyHobAlone",
                             std::string(R"({"hob_list": [)") + kFrequencyHob +
                                 R"(, {"type": "end"}]})",
                             false},
                    FileBoot{"FrequencyHobAfterAnotherHob",
                             std::string(R"({"hob_list": [{"type": 3, "length": 48}, )") +
                                 kFrequencyHob + R"(, {"type": "end"}]})",
                             false},
                    // A HOB shorter than its header ends the walk before the frequency HOB.
                    FileBoot{"FrequencyHobBehindADamagedHob",
                             std::string(R"({"hob_list": [{"type": 3, "length": 4}, )") +
                                 kFrequencyHob + R"(, {"type": "end"}]})",
                             true},
                    FileBoot{"OnlyTheEnd", R"({"hob_list": [{"type": "end"}]})", true}),
    [](const testing::TestParamInfo<FileBoot>& info) { return info.param.what; });

// The file's settings boot as the same options would, and the exit status follows them.
TEST(RunnerScenarioFileTest, BootsAsTheSameOptionsWould) {
  const TempFile file("fail.json",
                      R"({"fail": ["AllocatePool=EFI_DEVICE_ERROR"], "end_of_dxe": true})");
  int from_file_status = -1;
  int from_line_status = -1;
  const json from_file = BootJson({"--scenario", file.path()}, &from_file_status);
  const json from_line =
      BootJson({"--fail", "AllocatePool=EFI_DEVICE_ERROR", "--end-of-dxe"}, &from_line_status);
  EXPECT_EQ(from_file_status, 1);
  // EFI_DEVICE_ERROR is 7 with the top bit set, the mark of an error in a 64-bit status, so the
  // injected status has come through as the module's own.
  EXPECT_EQ(from_file["status"], "0x8000000000000007");
  EXPECT_EQ(from_file_status, from_line_status);
  // End of DXE is signalled even though the boot answered an error. Without this check, both runs
  // could ignore the setting and still compare equal.
  EXPECT_FALSE(from_file["end_of_dxe"].is_null());
  // Compares the reports whole, times and addresses included, so the same settings must give the
  // same boot each time. A field that told where the settings came from, such as the file's path,
  // would break this.
  EXPECT_EQ(from_file, from_line);
}

TEST(RunnerHandOffTextTest, ShowsTheCacheAndEndOfDxeAndTheCallsWithTrace) {
  const ProcessResult plain = RunRunner({"--end-of-dxe"});
  EXPECT_EQ(plain.exit_status, 0) << plain.err;
  // The leading newline ties the match to the start of a line, so the label's column and padding
  // are checked along with the words.
  EXPECT_NE(plain.out.find("\nHOB list       cache at 0x"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(", in the SMRAM list\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\nEnd of DXE     signalled; 1 notification(s) ran, answering "
                           "Success\n"),
            std::string::npos)
      << plain.out;
  // The opening parenthesis picks out the form of a listed call, which must stay out of the report
  // until --trace asks for it.
  EXPECT_EQ(plain.out.find("SmmRegisterProtocolNotify("), std::string::npos) << plain.out;

  const ProcessResult traced = RunRunner({"--end-of-dxe", "--trace"});
  // The expected text stops at 0x, leaving the callback's load address open while fixing its name
  // and offset.
  EXPECT_NE(traced.out.find(
                "SmmRegisterProtocolNotify(protocol " + std::string(kEndOfDxeGuid) +
                " (gEfiSmmEndOfDxeProtocolGuid), function SmmHobLibEndOfDxeCallback+0x0 at 0x"),
            std::string::npos)
      << traced.out;
}

}  // namespace
}  // namespace runner_test
