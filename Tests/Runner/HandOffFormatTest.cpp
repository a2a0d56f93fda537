// The forms of the HOB list cache, the End-of-DXE outcome, the service calls and the callout
// event, checked on reports built here so that states a boot seldom reaches are covered too.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Tools/namebuffer-run/ExitStatus.h"
#include "Tools/namebuffer-run/JsonReport.h"
#include "Tools/namebuffer-run/TextReport.h"

namespace runner_test {
namespace {

using nlohmann::json;

// The readable report looks both GUIDs up by name, so the text test expects
// gEfiSmmEndOfDxeProtocolGuid after the first and gRasGlobalDataNameProtocolGuid after the second.
// The JSON tests expect the bare digits.
constexpr char kEndOfDxeGuid[] = "24E70042-D5C5-4260-8C39-0AD3AA32E93D";
constexpr char kRasGuid[] = "5F419531-7DFB-4FC3-A6DE-38391CB8EA95";
constexpr char kNull[] = "0x0000000000000000";

// The report as main prints it, read back as a script would.
json PrintedJson(const emu::BootReport& report) {
  // The replace handler turns invalid UTF-8 into a replacement character where the default would
  // throw. Parsing into plain json sorts an object's keys, so tests that check field order must
  // keep the ordered_json and not call this helper.
  return json::parse(runner::JsonReport(report, runner::OutputOptions{.json = true})
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string Readable(const emu::BootReport& report, bool trace = false) {
  std::ostringstream out;
  runner::WriteTextReport(out, report, runner::OutputOptions{.trace = trace});
  return out.str();
}

// One row feeds both the JSON test and the readable one. An empty optional means the cache was not
// read, while a default HobListCacheState means it was read and held NULL; the two must print
// differently. The text in what becomes part of the test's name, so it has to be unique and made
// of letters, digits or underscores.
struct HobListCase {
  const char* what;
  std::optional<emu::HobListCacheState> cache;
  json field;        // "hob_list" of the JSON report
  const char* line;  // its line in the readable report
};

// googletest finds this overload through the row's namespace and uses it when it shows a
// parameter. Without it the struct would be shown as raw bytes.
void PrintTo(const HobListCase& row, std::ostream* out) { *out << row.line; }

class HobListFieldTest : public testing::TestWithParam<HobListCase> {};

TEST_P(HobListFieldTest, JsonField) {
  emu::BootReport report;
  report.hob_list = GetParam().cache;
  const json printed = PrintedJson(report);
  // A field without a value must still be present, as null. The assertion also guards the next
  // line, because operator[] on a const json has no defined result for a missing key.
  ASSERT_TRUE(printed.contains("hob_list"));
  EXPECT_EQ(printed["hob_list"], GetParam().field);
}

TEST_P(HobListFieldTest, ReadableLine) {
  emu::BootReport report;
  report.status = 0;
  report.hob_list = GetParam().cache;
  const std::string text = Readable(report);
  // The newlines at both ends make the match cover a whole line, so extra text after the expected
  // words fails. The label is padded to 15 characters, the same width as "End of DXE" and "Service
  // calls" get.
  EXPECT_NE(text.find(std::string("\nHOB list       ") + GetParam().line + "\n"), std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(
    Runner, HobListFieldTest,
    testing::Values(HobListCase{"NotRead", std::nullopt, nullptr, "cache not read"},
                    HobListCase{"Empty", emu::HobListCacheState{},
                                json{{"cache", nullptr}, {"address", nullptr}},
                                "cache empty (NULL)"},
                    HobListCase{"IntoTheBootTimeList", emu::HobListCacheState{"boot", 0x400002F0},
                                json{{"cache", "boot"}, {"address", "0x00000000400002F0"}},
                                "cache at 0x00000000400002F0, in the boot-time list"},
                    HobListCase{"IntoTheSmramList", emu::HobListCacheState{"smm", 0x7F000528},
                                json{{"cache", "smm"}, {"address", "0x000000007F000528"}},
                                "cache at 0x000000007F000528, in the SMRAM list"},
                    HobListCase{"IntoNeitherList", emu::HobListCacheState{"other", 0x1234},
                                json{{"cache", "other"}, {"address", "0x0000000000001234"}},
                                "cache at 0x0000000000001234, in neither list"}),
    [](const testing::TestParamInfo<HobListCase>& info) { return info.param.what; });

// As with the HOB list, an empty optional (never signalled) is kept apart from a default state
// (signalled, but no notification ran). The first prints null, the second an object with a count
// of 0 and an empty list.
struct EndOfDxeCase {
  const char* what;
  std::optional<emu::EndOfDxeState> end_of_dxe;
  json field;
  const char* line;
};

void PrintTo(const EndOfDxeCase& row, std::ostream* out) { *out << row.line; }

class EndOfDxeFieldTest : public testing::TestWithParam<EndOfDxeCase> {};

TEST_P(EndOfDxeFieldTest, JsonField) {
  emu::BootReport report;
  report.end_of_dxe = GetParam().end_of_dxe;
  const json printed = PrintedJson(report);
  ASSERT_TRUE(printed.contains("end_of_dxe"));
  EXPECT_EQ(printed["end_of_dxe"], GetParam().field);
}

TEST_P(EndOfDxeFieldTest, ReadableLine) {
  emu::BootReport report;
  report.status = 0;
  report.end_of_dxe = GetParam().end_of_dxe;
  const std::string text = Readable(report);
  EXPECT_NE(text.find(std::string("\nEnd of DXE     ") + GetParam().line + "\n"), std::string::npos)
      << text;
}

// A braced json list becomes an object when its elements are all two-element lists that start with
// a string. The two status strings are not lists themselves, so they stay an array, as the field
// needs. In the last row, 0 reads Success and 0x8000000000000007 reads Device Error, in the order
// the notifications answered.
INSTANTIATE_TEST_SUITE_P(
    Runner, EndOfDxeFieldTest,
    testing::Values(EndOfDxeCase{"NotSignalled", std::nullopt, nullptr, "not signalled"},
                    EndOfDxeCase{"NoNotification", emu::EndOfDxeState{},
                                 json{{"notifications", 0}, {"statuses", json::array()}},
                                 "signalled; 0 notification(s) ran"},
                    EndOfDxeCase{"OneSuccess", emu::EndOfDxeState{1, {0}},
                                 json{{"notifications", 1}, {"statuses", {kNull}}},
                                 "signalled; 1 notification(s) ran, answering Success"},
                    EndOfDxeCase{
                        "AnErrorAmongTwo", emu::EndOfDxeState{2, {0, 0x8000000000000007}},
                        json{{"notifications", 2}, {"statuses", {kNull, "0x8000000000000007"}}},
                        "signalled; 2 notification(s) ran, answering Success, Device Error"}),
    [](const testing::TestParamInfo<EndOfDxeCase>& info) { return info.param.what; });

// A boot's calls as the platform records them: text arguments in the call's order.
std::vector<emu::ServiceCallRecord> SomeCalls() {
  // Times are in picoseconds: 4'500'000 prints as 4.5 in JSON and 4.500 us in text. Arguments are
  // name and text pairs, not a map, because one call may repeat a name, as the two protocol and
  // interface pairs do. Other tests rely on there being six calls and on AllocatePool, the one
  // that fails, standing at index 1.
  return {
      {"SmmRegisterProtocolNotify",
       0,
       3'000'000,
       {{"protocol", kEndOfDxeGuid}, {"function", "0x000000007F7F8C73"}}},
      {"AllocatePool", 0x8000000000000009, 4'500'000, {{"type", "6"}, {"size", "65536"}}},
      {"GetSmstLocation", 0, 5'000'000},
      {"InstallMultipleProtocolInterfaces",
       0,
       6'000'000,
       {{"protocol", kRasGuid},
        {"interface", "0x0000000040001000"},
        {"protocol", kEndOfDxeGuid},
        {"interface", kNull}}},
      {"LocateProtocol", 0, 7'000'000, {{"protocol", kRasGuid}, {"registration", kNull}}},
      {"SmmRegisterProtocolNotify",
       0,
       8'000'000,
       {{"protocol", kEndOfDxeGuid}, {"function", kNull}}},
  };
}

TEST(RunnerCallsJsonTest, EveryCallInOrderWithItsArgumentsAsFields) {
  emu::BootReport report;
  report.service_calls = SomeCalls();
  const json calls = PrintedJson(report)["calls"];
  // The recorded text is converted by its argument: type "6" and size "65536" become numbers,
  // while addresses and GUIDs stay strings. A name given twice becomes one array in call order, so
  // interface i belongs to protocol i. A call without arguments adds no further fields.
  const json expected = json::array({
      {{"t_us", 3.0},
       {"service", "SmmRegisterProtocolNotify"},
       {"status", kNull},
       {"protocol", kEndOfDxeGuid},
       {"function", "0x000000007F7F8C73"}},
      {{"t_us", 4.5},
       {"service", "AllocatePool"},
       {"status", "0x8000000000000009"},
       {"type", 6},
       {"size", 65536}},
      {{"t_us", 5.0}, {"service", "GetSmstLocation"}, {"status", kNull}},
      // Each protocol a call installs, and its interface, in the call's order.
      {{"t_us", 6.0},
       {"service", "InstallMultipleProtocolInterfaces"},
       {"status", kNull},
       {"protocol", {kRasGuid, kEndOfDxeGuid}},
       {"interface", {"0x0000000040001000", kNull}}},
      // Only a null function means something else than its digits.
      {{"t_us", 7.0},
       {"service", "LocateProtocol"},
       {"status", kNull},
       {"protocol", kRasGuid},
       {"registration", kNull}},
      {{"t_us", 8.0},
       {"service", "SmmRegisterProtocolNotify"},
       {"status", kNull},
       {"protocol", kEndOfDxeGuid},
       {"function", nullptr}},
  });
  EXPECT_EQ(calls, expected);
  // Comparing json values treats 6 and 6.0 as equal, so the comparison above would accept a
  // floating-point type or size. These checks pin the integer form.
  ASSERT_TRUE(calls[1]["type"].is_number_unsigned());
  ASSERT_TRUE(calls[1]["size"].is_number_unsigned());
}

// Scripts may read an entry's fields in order: when, which service, what it answered, then what
// it was given.
TEST(RunnerCallsJsonTest, FieldsInTheDocumentedOrder) {
  emu::BootReport report;
  report.service_calls = SomeCalls();
  // Kept as ordered_json, since reading it back through PrintedJson would sort the keys to
  // service, size, status, t_us, type and hide the order under test.
  const nlohmann::ordered_json printed =
      runner::JsonReport(report, runner::OutputOptions{.json = true});
  std::vector<std::string> keys;
  for (const auto& [key, value] : printed["calls"][1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"t_us", "service", "status", "type", "size"}));
}

TEST(RunnerCallsJsonTest, NoCallsIsAnEmptyList) {
  const json printed = PrintedJson(emu::BootReport{});
  ASSERT_TRUE(printed.contains("calls"));
  EXPECT_EQ(printed["calls"], json::array());
}

// The new fields follow the sink, in the order they are documented.
TEST(RunnerHandOffJsonTest, FieldsAfterTheSink) {
  const nlohmann::ordered_json printed =
      runner::JsonReport(emu::BootReport{}, runner::OutputOptions{.json = true});
  std::vector<std::string> keys;
  for (const auto& [key, value] : printed.items()) keys.push_back(key);
  // Fields of later issues may follow them.
  const auto sink = std::find(keys.begin(), keys.end(), "sink");
  // The distance counts the sink itself, so 4 means three fields after it. If the sink is missing,
  // find gives end, the distance is 0, and the test stops before sink + 4 runs past the end.
  ASSERT_GE(std::distance(sink, keys.end()), 4) << "no sink, or too few fields after it";
  EXPECT_EQ(std::vector<std::string>(sink, sink + 4),
            (std::vector<std::string>{"sink", "hob_list", "end_of_dxe", "calls"}));
}

emu::BootReport CalloutReport() {
  emu::BootReport report;
  report.halted = emu::HaltReason::kCallout;
  report.halt_detail = "SMM r of 0x00000000400002F0 outside SMRAM";
  report.time_us = 9.0;
  report.events.push_back({9'000'000,
                           "callout",
                           report.halt_detail,
                           {{"address", "0x00000000400002F0"}, {"access", "r"}}});
  return report;
}

TEST(RunnerCalloutTest, EventCarriesTheAddressAndTheAccess) {
  const json printed = PrintedJson(CalloutReport());
  EXPECT_EQ(printed["halted"], "callout");
  EXPECT_TRUE(printed["status"].is_null());
  // The event's own pairs, address and access, stand beside t_us, kind and detail and are not
  // nested in an object of their own.
  EXPECT_EQ(printed["events"], json::array({{{"t_us", 9.0},
                                             {"kind", "callout"},
                                             {"detail", CalloutReport().halt_detail},
                                             {"address", "0x00000000400002F0"},
                                             {"access", "r"}}}));
  EXPECT_EQ(runner::ExitStatusFor(CalloutReport()), runner::kExitHalted);
}

TEST(RunnerCallsTextTest, EveryCallOnlyWithTrace) {
  emu::BootReport report;
  report.status = 0;
  report.service_calls = SomeCalls();
  const std::string without = Readable(report);
  EXPECT_NE(without.find("Service calls  6; AllocatePool answered Out of Resources\n"),
            std::string::npos)
      << without;
  EXPECT_EQ(without.find("AllocatePool("), std::string::npos) << without;

  const std::string with = Readable(report, /*trace=*/true);
  EXPECT_NE(
      with.find(
          "Service calls  6; AllocatePool answered Out of Resources\n"
          "      3.000 µs  SmmRegisterProtocolNotify(protocol " +
          std::string(kEndOfDxeGuid) +
          " (gEfiSmmEndOfDxeProtocolGuid), function 0x000000007F7F8C73) answered Success\n"
          "      4.500 µs  AllocatePool(type 6 (EfiRuntimeServicesData), size 65536) answered "
          "Out of Resources\n"
          "      5.000 µs  GetSmstLocation() answered Success\n"
          "      6.000 µs  InstallMultipleProtocolInterfaces(protocol " +
          kRasGuid + " (gRasGlobalDataNameProtocolGuid), interface 0x0000000040001000, protocol " +
          kEndOfDxeGuid + " (gEfiSmmEndOfDxeProtocolGuid), interface " + kNull +
          ") answered Success\n"
          "      7.000 µs  LocateProtocol(protocol " +
          kRasGuid + " (gRasGlobalDataNameProtocolGuid), registration " + kNull +
          ") answered Success\n"
          "      8.000 µs  SmmRegisterProtocolNotify(protocol " +
          kEndOfDxeGuid + " (gEfiSmmEndOfDxeProtocolGuid), function " + kNull +
          " (a cancellation)) answered Success\n"),
      std::string::npos)
      << with;
}

}  // namespace
}  // namespace runner_test
