// The two report forms of a boot: the JSON fields and their value forms, and the readable report.
#include <regex>
#include <set>
#include <string>

#include "Emulator/Core/Board.h"
#include "Tests/Runner/RunnerFixture.h"

namespace runner_test {
namespace {

using nlohmann::json;

// One default boot read as JSON, shared by the checks of its fields.
class DefaultBootJsonTest : public testing::Test {
 protected:
  // googletest runs this once, before the suite's first test, so the fields below are all read
  // from a single run of the program. What the tests share is static for that reason: each test
  // gets its own fixture object, but they all see the same result_ and report_.
  static void SetUpTestSuite() {
    result_ = RunRunner({"--json"});
    report_ = ParseReport(result_);
  }
  static ProcessResult result_;
  static json report_;
};

ProcessResult DefaultBootJsonTest::result_;
json DefaultBootJsonTest::report_;

TEST_F(DefaultBootJsonTest, ReportsSuccess) {
  EXPECT_EQ(result_.exit_status, 0) << result_.err;
  EXPECT_EQ(report_["status"], "0x0000000000000000");
  EXPECT_EQ(report_["status_name"], "Success");
  // contains has to come before the look-up: report_ is not const, and operator[] on such a json
  // adds a missing key with the value null, so the next check would pass for a field that was
  // never printed.
  EXPECT_TRUE(report_.contains("halted"));
  EXPECT_TRUE(report_["halted"].is_null());
  ASSERT_TRUE(report_["time_us"].is_number());
  EXPECT_GT(report_["time_us"].get<double>(), 0.0);
  EXPECT_FALSE(report_.contains("trace")) << "trace is only reported with --trace";
}

TEST_F(DefaultBootJsonTest, NameBufferHeaderAsNumbersParsedFromStrings) {
  const json& buffer = report_["name_buffer"];
  ASSERT_TRUE(buffer.is_object()) << buffer;
  for (const char* field : {"address", "end_address", "free_address"}) {
    EXPECT_TRUE(IsHex64(buffer[field])) << field << ": " << buffer[field];
  }
  const uint64_t address = Hex64Value(buffer["address"]);
  EXPECT_NE(address, 0u);
  EXPECT_EQ(Hex64Value(buffer["end_address"]), address + BOARD_NAME_BUFFER_SIZE);
  EXPECT_EQ(Hex64Value(buffer["free_address"]), address + 16);
  EXPECT_EQ(buffer["data_zero"], true);
}

// Both worlds see one buffer: each protocol's interface is the buffer's address.
TEST_F(DefaultBootJsonTest, BothProtocolsCarryTheBufferAddress) {
  // Addresses are compared as text. That is enough because both sides have one fixed form, "0x"
  // and 16 upper-case digits, so equal addresses give equal strings.
  const json& buffer_address = report_["name_buffer"]["address"];
  const json boot = FindProtocol(report_["protocols"]["boot"], kRasGuid);
  const json smm = FindProtocol(report_["protocols"]["smm"], kMmRasGuid);
  // FindProtocol gives null for a GUID it does not find, so these two assertions stop the test
  // before "interface" is looked up in something that is no object.
  ASSERT_TRUE(boot.is_object()) << report_["protocols"];
  ASSERT_TRUE(smm.is_object()) << report_["protocols"];
  EXPECT_EQ(boot["interface"], buffer_address);
  EXPECT_EQ(smm["interface"], buffer_address);
  // Null is the wanted answer here: each GUID belongs to one database and must not turn up in the
  // other.
  EXPECT_TRUE(FindProtocol(report_["protocols"]["boot"], kMmRasGuid).is_null());
  EXPECT_TRUE(FindProtocol(report_["protocols"]["smm"], kRasGuid).is_null());
}

TEST_F(DefaultBootJsonTest, ProtocolEntriesUseRegistryGuidsAndHexHandles) {
  static const std::regex kGuidForm("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  for (const char* database : {"boot", "smm"}) {
    const json& list = report_["protocols"][database];
    ASSERT_TRUE(list.is_array()) << database;
    // An empty list passes this loop. That the entries exist at all is checked by
    // BothProtocolsCarryTheBufferAddress.
    for (const json& entry : list) {
      ASSERT_TRUE(entry["guid"].is_string()) << entry;
      EXPECT_TRUE(std::regex_match(entry["guid"].get<std::string>(), kGuidForm)) << entry;
      EXPECT_TRUE(IsHex64(entry["handle"])) << entry;
      EXPECT_TRUE(IsHex64(entry["interface"])) << entry;
    }
  }
}

TEST_F(DefaultBootJsonTest, PoolHoldsTheNameBufferAllocation) {
  const json& boot = report_["pool"]["boot"];
  ASSERT_TRUE(boot.is_array());
  ASSERT_TRUE(report_["pool"]["smm"].is_array());
  // Stays null unless a block of the boot pool starts at the buffer's address, which is what the
  // is_object assertion after the loop finds out.
  json name_buffer_block;
  for (const json& block : boot) {
    EXPECT_TRUE(block["type"].is_number_unsigned()) << block;
    EXPECT_TRUE(block["size"].is_number_unsigned()) << block;
    EXPECT_TRUE(IsHex64(block["address"])) << block;
    if (block["address"] == report_["name_buffer"]["address"]) name_buffer_block = block;
  }
  ASSERT_TRUE(name_buffer_block.is_object()) << boot;
  EXPECT_EQ(name_buffer_block["type"], 6);  // EfiRuntimeServicesData
  // 65536 is 0x10000, the same distance that the buffer's header shows between "address" and
  // "end_address".
  EXPECT_EQ(name_buffer_block["size"], 65536);
  for (const json& block : report_["pool"]["smm"]) {
    EXPECT_TRUE(block["size"].is_number_unsigned()) << block;
    EXPECT_TRUE(IsHex64(block["address"])) << block;
  }
}

TEST_F(DefaultBootJsonTest, ReportingFieldsAreArrays) {
  ASSERT_TRUE(report_["post_codes"].is_array());
  // Only the form of the entries is checked: a boot that reports no code, or no event, passes with
  // an empty array.
  for (const json& code : report_["post_codes"]) EXPECT_TRUE(code.is_number_unsigned()) << code;
  ASSERT_TRUE(report_["events"].is_array());
  for (const json& event : report_["events"]) {
    EXPECT_TRUE(event["t_us"].is_number()) << event;
    EXPECT_TRUE(event["kind"].is_string()) << event;
  }
}

TEST(RunnerJsonTest, FailedAllocationLeavesNoNameBufferAndNamesTheStatus) {
  const ProcessResult result = RunRunner({"--json", "--fail", "AllocatePool"});
  const json report = ParseReport(result);
  // With no status after the service's name the injected error is 0x8000000000000009: the top bit
  // marks an error in a 64-bit UEFI status, and 9 is the code for Out of Resources.
  EXPECT_EQ(report["status"], "0x8000000000000009");
  EXPECT_EQ(report["status_name"], "Out of Resources");
  // The field is kept with the value null when there is no buffer, so a reader of the report can
  // tell "no buffer" from a report that lacks the field.
  EXPECT_TRUE(report.contains("name_buffer"));
  EXPECT_TRUE(report["name_buffer"].is_null());
}

// Codes 29 and 30 have no name in UEFI: the name is the value's 16 hex digits, as "%r" prints it.
TEST(RunnerJsonTest, StatusWithoutNameIsNamedByItsDigits) {
  const ProcessResult result = RunRunner({"--json", "--fail", "AllocatePool=0x800000000000001D"});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const json report = ParseReport(result);
  EXPECT_EQ(report["status"], "0x800000000000001D");
  EXPECT_EQ(report["status_name"], "800000000000001D");
}

TEST(RunnerJsonTest, TraceListsEveryAccessInOrder) {
  const ProcessResult result = RunRunner({"--json", "--trace"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const json report = ParseReport(result);
  const json& trace = report["trace"];
  ASSERT_TRUE(trace.is_array());
  ASSERT_FALSE(trace.empty()) << "the serial console's set-up makes port accesses";
  // The keys of each access are compared as a whole set, so an additional key fails the test just
  // as a missing one does.
  const std::set<std::string> kKeys = {"t_us", "space", "op", "width", "address", "value"};
  double previous_us = 0.0;
  for (const json& access : trace) {
    std::set<std::string> keys;
    for (const auto& item : access.items()) keys.insert(item.key());
    EXPECT_EQ(keys, kKeys) << access;
    EXPECT_TRUE(access["space"] == "io" || access["space"] == "mmio") << access;
    EXPECT_TRUE(access["op"] == "r" || access["op"] == "w") << access;
    EXPECT_TRUE(access["width"] == 8 || access["width"] == 16 || access["width"] == 32 ||
                access["width"] == 64)
        << access;
    EXPECT_TRUE(access["address"].is_number_unsigned()) << access;
    EXPECT_TRUE(access["value"].is_number_unsigned()) << access;
    ASSERT_TRUE(access["t_us"].is_number()) << access;
    // Equal times are allowed, since two accesses may carry the same time stamp; only a step
    // backwards fails. The first access is compared with 0.
    EXPECT_GE(access["t_us"].get<double>(), previous_us) << access;
    previous_us = access["t_us"].get<double>();
  }
  // After the loop previous_us holds the time of the last access, which cannot lie beyond the time
  // the whole boot took.
  EXPECT_LE(previous_us, report["time_us"].get<double>());
}

// A processor that halts at the failed allocation's assertion report: the runner reports a boot
// that did not return.
TEST(RunnerJsonTest, BootThatDidNotReturnHasNullStatusAndExitsThree) {
  // Both options are needed: with the failed allocation alone the boot returns and the runner
  // exits with 1, as ShowsTheErrorByNameAndValue expects. Halting at the breakpoint leaves no
  // status to report, hence 3 and the nulls.
  const ProcessResult result =
      RunRunner({"--json", "--fail", "AllocatePool", "--breakpoint", "halt"});
  EXPECT_EQ(result.exit_status, 3) << result.err;
  const json report = ParseReport(result);
  EXPECT_TRUE(report.contains("status"));
  EXPECT_TRUE(report["status"].is_null());
  EXPECT_TRUE(report["status_name"].is_null());
  EXPECT_EQ(report["halted"], "breakpoint");
}

TEST(RunnerTextTest, ShowsSuccessAndBothProtocols) {
  const ProcessResult result = RunRunner({});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out.find('{'), std::string::npos) << "the readable report is not JSON";
  // The first line alone must carry the status by name and by value. If the output had no line
  // end, find would give npos and substr the whole text.
  const std::string status_line = result.out.substr(0, result.out.find('\n'));
  EXPECT_NE(status_line.find("Success"), std::string::npos) << result.out;
  EXPECT_NE(status_line.find("0x0000000000000000"), std::string::npos) << result.out;
  // These may stand anywhere in the report: both GUIDs with their names, the memory type of the
  // buffer, and the remark on its data.
  for (const char* expected :
       {kRasGuid, kMmRasGuid, "gRasGlobalDataNameProtocolGuid", "gMmRasGlobalDataNameProtocolGuid",
        "EfiRuntimeServicesData", "all zero"}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << " in\n" << result.out;
  }
}

TEST(RunnerTextTest, ShowsTheErrorByNameAndValue) {
  const ProcessResult result = RunRunner({"--fail", "AllocatePool"});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const std::string status_line = result.out.substr(0, result.out.find('\n'));
  EXPECT_NE(status_line.find("Out of Resources"), std::string::npos) << result.out;
  EXPECT_NE(status_line.find("0x8000000000000009"), std::string::npos) << result.out;
  // The word is looked for in the whole output and not just in the status line, so no part of a
  // failed boot's report may contain it.
  EXPECT_EQ(result.out.find("Success"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace runner_test
