// The command line: which arguments boot, which are refused, and the exit status of each outcome.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Runner/RunnerFixture.h"

// Last: the firmware kit's headers behind it define IN, OUT, CONST and NULL.
#include "Emulator/Services/FaultInjector.h"

namespace runner_test {
namespace {

std::string Joined(const std::vector<std::string>& arguments) {
  std::string text = "namebuffer-run";
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

struct BadCommandLine {
  const char* what;
  std::vector<std::string> arguments;
};

void PrintTo(const BadCommandLine& line, std::ostream* out) { *out << Joined(line.arguments); }

class BadCommandLineTest : public testing::TestWithParam<BadCommandLine> {};

// A refused command line boots nothing (nothing on standard output) and says why in one line.
TEST_P(BadCommandLineTest, ExitsTwoWithOneLineOnStandardError) {
  const ProcessResult result = RunRunner(GetParam().arguments);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.back(), '\n') << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_GT(result.err.size(), 20u) << "not a clear message: " << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Runner, BadCommandLineTest,
    testing::Values(
        BadCommandLine{"UnknownOption", {"--bogus"}},
        BadCommandLine{"StrayArgument", {"AllocatePool"}},
        BadCommandLine{"FailWithoutValue", {"--fail"}},
        BadCommandLine{"UnknownService", {"--fail", "AllocatePages"}},
        BadCommandLine{"ServiceNameCase", {"--fail", "allocatepool"}},
        BadCommandLine{"UnknownStatusName", {"--fail", "AllocatePool=EFI_NOPE"}},
        BadCommandLine{"BadHexStatus", {"--fail", "AllocatePool=0xZZ"}},
        BadCommandLine{"StatusBeyond64Bits", {"--fail", "AllocatePool=0x10000000000000000"}},
        BadCommandLine{"EmptyStatus", {"--fail", "AllocatePool="}},
        BadCommandLine{"CallNumberZero", {"--fail", "AllocatePool@0"}},
        BadCommandLine{"CallNumberNotANumber", {"--fail", "AllocatePool@x"}},
        BadCommandLine{"CallNumberNegative", {"--fail", "AllocatePool@-1"}},
        BadCommandLine{"CallNumberMissing", {"--fail", "AllocatePool=0x4@"}},
        // One bad --fail among good ones still refuses the whole line.
        BadCommandLine{"OneBadAmongGood", {"--json", "--fail", "FreePool", "--fail", "Nope@2"}},

        BadCommandLine{"CmosWithoutEquals", {"--cmos", "0x6F"}},
        BadCommandLine{"CmosIndexBeyondTheChip", {"--cmos", "128=1"}},
        BadCommandLine{"CmosIndexEmpty", {"--cmos", "=1"}},
        BadCommandLine{"CmosValueBeyondAByte", {"--cmos", "0x6F=0x100"}},
        BadCommandLine{"CmosValueNegative", {"--cmos", "0x6F=-1"}},
        BadCommandLine{"CmosValueNotANumber", {"--cmos", "0x6F=six"}},
        BadCommandLine{"CmosValueTwice", {"--cmos", "0x6F=1=2"}},
        BadCommandLine{"BaudSelectBeyondAByte", {"--baud-select", "256"}},
        BadCommandLine{"BaudSelectHexWithoutDigits", {"--baud-select", "0x"}},
        BadCommandLine{"BaudSelectWithoutValue", {"--baud-select"}},
        BadCommandLine{"BaudSelectGivenTwice", {"--baud-select", "2", "--baud-select", "4"}},
        BadCommandLine{"SuperIoWithoutDevice", {"--superio", "0x30=1"}},
        BadCommandLine{"SuperIoWithoutValue", {"--superio", "3:0x30"}},
        BadCommandLine{"SuperIoDeviceBeyond15", {"--superio", "16:0x30=1"}},
        BadCommandLine{"SuperIoRegisterBeyondAByte", {"--superio", "3:0x100=1"}},
        BadCommandLine{"SuperIoValueBeyondAByte", {"--superio", "3:0x30=256"}},
        BadCommandLine{"SuperIoDeviceEmpty", {"--superio", ":0x30=1"}},
        BadCommandLine{"UartWithoutState", {"--uart", "com1"}},
        BadCommandLine{"UartUnknownPort", {"--uart", "com3=reset"}},
        BadCommandLine{"UartPortCase", {"--uart", "COM1=reset"}},
        BadCommandLine{"UartStateCase", {"--uart", "com1=Absent"}},
        BadCommandLine{"UartEmptyState", {"--uart", "com1="}},
        BadCommandLine{"UartBaudZero", {"--uart", "com1=0"}},
        // 115200 / 7 and 115200 / 1 are no whole divisor of 1 to 65535.
        BadCommandLine{"UartBaudNotADivisor", {"--uart", "com1=7"}},
        BadCommandLine{"UartBaudDivisorTooLarge", {"--uart", "com1=1"}},
        BadCommandLine{"UartBaudAboveTheClock", {"--uart", "com1=230400"}},
        BadCommandLine{"UartLcrEmpty", {"--uart", "com1=9600:"}},
        BadCommandLine{"UartLcrBeyondAByte", {"--uart", "com2=9600:0x100"}},
        BadCommandLine{"MarkerBeyondAByte", {"--marker", "0x100"}},
        BadCommandLine{"MarkerNegative", {"--marker", "-1"}},
        BadCommandLine{"PrintLevelBeyond32Bits", {"--print-level", "0x100000000"}},
        BadCommandLine{"PrintLevelNotANumber", {"--print-level", "DEBUG_ERROR"}},
        BadCommandLine{"SinkBeyond32Bits", {"--sink", "4294967296"}},
        BadCommandLine{"SinkEmpty", {"--sink", ""}},
        BadCommandLine{"BreakpointUnknownAction", {"--breakpoint", "stop"}},
        BadCommandLine{"BreakpointActionCase", {"--breakpoint", "Halt"}},
        BadCommandLine{"BreakpointWithoutAction", {"--breakpoint"}}),
    [](const testing::TestParamInfo<BadCommandLine>& info) { return info.param.what; });

TEST(RunnerHelpTest, PrintsUsageOnStandardOutputAndExitsZero) {
  const ProcessResult result = RunRunner({"--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  for (const char* expected :
       {"--json", "--fail", "SERVICE[=STATUS][@N]", "--cmos", "INDEX=VALUE", "--baud-select",
        "--superio", "LD:REG=VALUE", "--uart", "PORT=STATE", "--marker", "--print-level", "--sink",
        "--breakpoint", "resume|halt", "--help"}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << " in\n" << result.out;
  }
  for (const std::string& service : emu::FaultInjector::ServiceNames()) {
    EXPECT_NE(result.out.find(service), std::string::npos) << service << " in\n" << result.out;
  }
}

struct BootOutcome {
  const char* what;
  std::vector<std::string> arguments;
  int exit_status;
  const char* status;
};

void PrintTo(const BootOutcome& outcome, std::ostream* out) { *out << Joined(outcome.arguments); }

class ExitStatusTest : public testing::TestWithParam<BootOutcome> {};

// The exit status follows the status the image returned, as the JSON report gives it.
TEST_P(ExitStatusTest, FollowsReturnedStatus) {
  std::vector<std::string> arguments{"--json"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ProcessResult result = RunRunner(arguments);
  EXPECT_EQ(result.exit_status, GetParam().exit_status) << result.err;
  const nlohmann::json report = ParseReport(result);
  EXPECT_EQ(report.value("status", nlohmann::json()), GetParam().status);
  EXPECT_EQ(report.value("halted", nlohmann::json(0)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, ExitStatusTest,
    testing::Values(
        BootOutcome{"DefaultBoot", {}, 0, "0x0000000000000000"},
        // Without =STATUS a fault answers EFI_OUT_OF_RESOURCES.
        BootOutcome{"FailedAllocation", {"--fail", "AllocatePool"}, 1, "0x8000000000000009"},
        BootOutcome{
            "StatusByName", {"--fail", "AllocatePool=EFI_DEVICE_ERROR"}, 1, "0x8000000000000007"},
        BootOutcome{"StatusInDecimal",
                    {"--fail", "AllocatePool=9223372036854775810"},
                    1,
                    "0x8000000000000002"},
        BootOutcome{
            "WarningInHex", {"--fail", "SmmInstallProtocolInterface=0x4"}, 0, "0x0000000000000004"},
        BootOutcome{"WarningByName",
                    {"--fail", "SmmInstallProtocolInterface=EFI_WARN_BUFFER_TOO_SMALL"},
                    0,
                    "0x0000000000000004"},
        BootOutcome{"WarningOnFirstCall",
                    {"--fail", "SmmInstallProtocolInterface=0x4@1"},
                    0,
                    "0x0000000000000004"},
        // A call number the run never reaches leaves the boot as it was.
        BootOutcome{"CallNeverReached", {"--fail", "AllocatePool@1000"}, 0, "0x0000000000000000"},
        BootOutcome{"RepeatedFail",
                    {"--fail", "AllocatePool@1000", "--fail", "SmmInstallProtocolInterface=0x4"},
                    0,
                    "0x0000000000000004"}),
    [](const testing::TestParamInfo<BootOutcome>& info) { return info.param.what; });

}  // namespace
}  // namespace runner_test
