// namebuffer-run --qemu against its contract: the exit status of each outcome, the JSON report's
// target and the fields the board cannot give as null, the readable report's target line, and a
// missing QEMU refused in one line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Qemu/QemuBoot.h"
#include "Tests/Runner/RunnerFixture.h"

#ifndef NAMEBUFFER_REQUIRE_QEMU
#error "NAMEBUFFER_REQUIRE_QEMU must say whether a missing guest fails the suite"
#endif

namespace {

using nlohmann::json;
using runner_test::ProcessResult;
using runner_test::RunRunner;

void RequireBoard() {
  if (!emu::qemu::FindQemu()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  for (const std::string& needed : {std::string(NAMEBUFFER_IMAGE), emu::qemu::DefaultGuestPath()}) {
    if (std::filesystem::is_regular_file(needed)) continue;
#if NAMEBUFFER_REQUIRE_QEMU
    FAIL() << "no " << needed << ", and this build requires it";
#else
    GTEST_SKIP() << "no " << needed;
#endif
  }
}

struct QemuRun {
  const char* name;
  std::vector<std::string> arguments;  // after --qemu --json
  int exit_status;
  // Fields of the report (JSON pointers) and what each must hold.
  std::vector<std::pair<std::string, json>> fields;
};

void PrintTo(const QemuRun& run, std::ostream* out) {
  *out << "namebuffer-run --qemu --json";
  for (const std::string& argument : run.arguments) *out << " " << argument;
}

class QemuRunTest : public ::testing::TestWithParam<QemuRun> {
 protected:
  void SetUp() override { RequireBoard(); }
};

TEST_P(QemuRunTest, ExitsAndReportsAsTheContractSays) {
  std::vector<std::string> arguments{"--qemu", "--json"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ProcessResult result = RunRunner(arguments);
  ASSERT_EQ(result.exit_status, GetParam().exit_status) << result.err;
  const json report = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(report.is_object()) << result.out;
  EXPECT_EQ(report.value("target", ""), "qemu");
  ASSERT_TRUE(report["image"].is_object()) << report["image"];
  EXPECT_EQ(report["image"].value("path", ""), NAMEBUFFER_IMAGE);
  // What the board cannot give is null, on every run.
  for (const char* field : {"/trace", "/time_us", "/post_codes", "/superio", "/pci", "/hob_list",
                            "/end_of_dxe", "/serial/com1/fcr", "/serial/com2/fcr"}) {
    const json::json_pointer at(field);
    ASSERT_TRUE(report.contains(at)) << field;
    EXPECT_TRUE(report[at].is_null()) << field << ": " << report[at];
  }
  ASSERT_TRUE(report["calls"].is_array());
  EXPECT_FALSE(report["calls"].empty());
  for (const json& call : report["calls"]) {
    EXPECT_TRUE(call["t_us"].is_null()) << call;
    EXPECT_TRUE(call["service"].is_string()) << call;
  }
  for (const auto& [field, expected] : GetParam().fields) {
    const json::json_pointer at(field);
    ASSERT_TRUE(report.contains(at)) << field;
    EXPECT_EQ(report[at], expected) << field;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Qemu, QemuRunTest,
    ::testing::Values(
        QemuRun{"DefaultBoot",
                {},
                0,
                {{"/status", "0x0000000000000000"},
                 {"/halted", nullptr},
                 {"/name_buffer/data_zero", true},
                 {"/serial/com1/baud", 115200},
                 {"/serial/com1/divisor", 1},
                 {"/serial/com1/lcr", 3},
                 {"/serial/com2/baud", 115200},
                 {"/sink", nullptr}}},
        QemuRun{"FailedAllocation",
                {"--fail", "AllocatePool", "--print-level", "0x80000000"},
                1,
                {{"/status", "0x8000000000000009"}, {"/name_buffer", nullptr}}},
        QemuRun{"BaudSelect9600",
                {"--baud-select", "6"},
                0,
                {{"/serial/com1/baud", 9600}, {"/serial/com1/divisor", 12}}},
        QemuRun{"HaltingBreakpoint",
                {"--fail", "AllocatePool", "--breakpoint", "halt", "--print-level", "0x80000000"},
                3,
                {{"/status", nullptr}, {"/halted", "breakpoint"}}},
        // The board signals End of DXE but does not count what its notifications did.
        QemuRun{"EndOfDxe",
                {"--end-of-dxe"},
                0,
                {{"/status", "0x0000000000000000"},
                 {"/protocols/smm/1/guid", "24E70042-D5C5-4260-8C39-0AD3AA32E93D"}}},
        QemuRun{"SinkForErrors",
                {"--sink", "0x80000000", "--fail", "AllocatePool", "--print-level", "0"},
                1,
                {{"/status", "0x8000000000000009"}}}),
    [](const ::testing::TestParamInfo<QemuRun>& info) { return info.param.name; });

TEST(QemuRunnerTest, TheReadableReportNamesTheTarget) {
  RequireBoard();
  if (IsSkipped()) return;
  const ProcessResult result = RunRunner({"--qemu"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find("Target         qemu: image " + std::string(NAMEBUFFER_IMAGE)),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("virtual time"), std::string::npos)
      << "the board keeps none: " << result.out;
  EXPECT_EQ(result.out.find("Super I/O"), std::string::npos) << "q35 has none: " << result.out;
  EXPECT_EQ(result.out.find("End of DXE"), std::string::npos)
      << "the board does not count what it did: " << result.out;
}

// Refused as a broken environment, exit 4, whether or not this machine has QEMU.
TEST(QemuRunnerTest, AMissingQemuIsRefusedInOneLine) {
  ::setenv("NAMEBUFFER_QEMU", "/nonexistent/qemu-system-x86_64", 1);
  const ProcessResult result = RunRunner({"--qemu", "--json"});
  ::unsetenv("NAMEBUFFER_QEMU");
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find("/nonexistent/qemu-system-x86_64"), std::string::npos) << result.err;
}

}  // namespace
