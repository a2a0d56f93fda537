// Boots through the executable with the serial console's and the reporting options: each option
// reaches the platform, and the fields it changes keep their documented form.
#include <string>
#include <vector>

#include "Tests/Reporting/ReportingText.h"
#include "Tests/Runner/RunnerFixture.h"

namespace runner_test {
namespace {

using nlohmann::json;

constexpr char kStatusReport[] = "ASSERT_EFI_ERROR (Status = Out of Resources)";
using emu::testing::kAllocationMessage;
constexpr char kErrorLevel[] = "0x80000000";  // DEBUG_ERROR

// The module's boot with `arguments`, as JSON; the exit status in `exit_status`.
json BootJson(std::vector<std::string> arguments, int* exit_status = nullptr) {
  arguments.insert(arguments.begin(), "--json");
  const ProcessResult result = RunRunner(arguments);
  EXPECT_TRUE(result.err.empty()) << result.err;
  if (exit_status != nullptr) *exit_status = result.exit_status;
  return ParseReport(result);
}

json ConsoleAt(int divisor) {
  return json{{"text", ""},
              {"baud", 115200 / divisor},
              {"divisor", divisor},
              {"lcr", 3},
              {"fcr", 1},
              {"ier", 0},
              {"mcr", 0}};
}

std::vector<std::string> EventKinds(const json& report) {
  std::vector<std::string> kinds;
  for (const json& event : report["events"]) kinds.push_back(event["kind"].get<std::string>());
  return kinds;
}

// A successful boot prints nothing, and leaves both consoles as the module programmed them.
TEST(RunnerConsoleBootTest, DefaultBootLeavesBothPortsAt115200AndSilent) {
  int exit_status = -1;
  const json report = BootJson({}, &exit_status);
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(report["serial"], (json{{"com1", ConsoleAt(1)}, {"com2", ConsoleAt(1)}}));
  EXPECT_EQ(report["superio"], (json{{"ld2", {{"active", 1}, {"base", 0x2F8}, {"irq", 3}}},
                                     {"ld3", {{"active", 1}, {"base", 0x3F8}, {"irq", 4}}}}));
  EXPECT_EQ(report["post_codes"], json::array());
  EXPECT_EQ(report["events"], json::array());
  EXPECT_TRUE(report.contains("sink"));
  EXPECT_TRUE(report["sink"].is_null());
}

TEST(RunnerConsoleBootTest, FailedAllocationIsReportedOnBothPorts) {
  int exit_status = -1;
  const json report =
      BootJson({"--fail", "AllocatePool", "--print-level", kErrorLevel}, &exit_status);
  EXPECT_EQ(exit_status, 1);
  for (const char* port : {"com1", "com2"}) {
    const std::string text = report["serial"][port]["text"].get<std::string>();
    EXPECT_NE(text.find(kStatusReport), std::string::npos) << port << ": " << text;
    EXPECT_NE(text.find(kAllocationMessage), std::string::npos) << port << ": " << text;
  }
  EXPECT_EQ(report["post_codes"], json::array({210}));
  EXPECT_EQ(EventKinds(report), std::vector<std::string>{"breakpoint"});
  EXPECT_TRUE(report["halted"].is_null());
}

// --cmos is applied after --print-level, so a zero top byte silences the DEBUG_ERROR messages; the
// assertion's own line does not depend on the print level.
TEST(RunnerConsoleBootTest, CmosOverridesThePrintLevelWhereverItStands) {
  const json report =
      BootJson({"--cmos", "0x7D=0", "--print-level", kErrorLevel, "--fail", "AllocatePool"});
  const std::string text = report["serial"]["com1"]["text"].get<std::string>();
  EXPECT_EQ(text.find(kStatusReport), std::string::npos) << text;
  EXPECT_EQ(text.find("Failed to allocate"), std::string::npos) << text;
  EXPECT_NE(text.find("ASSERT "), std::string::npos) << text;
  EXPECT_EQ(report["post_codes"], json::array({210}));
}

TEST(RunnerConsoleBootTest, BaudSelectSixGives9600) {
  const json report = BootJson({"--baud-select", "6"});
  for (const char* port : {"com1", "com2"}) {
    EXPECT_EQ(report["serial"][port]["baud"], 9600) << port;
    EXPECT_EQ(report["serial"][port]["divisor"], 12) << port;
  }
}

TEST(RunnerConsoleBootTest, AbsentPortIsNull) {
  int exit_status = -1;
  const json report = BootJson({"--uart", "com2=absent"}, &exit_status);
  EXPECT_EQ(exit_status, 0);
  EXPECT_TRUE(report["serial"].contains("com2"));
  EXPECT_TRUE(report["serial"]["com2"].is_null()) << report["serial"];
  EXPECT_EQ(report["serial"]["com1"], ConsoleAt(1));
}

// Earlier firmware activated COM1's logical device (at base 0), so the module leaves the Super I/O
// alone: no UART decodes where the module writes, and neither divisor latch is ever loaded.
TEST(RunnerConsoleBootTest, ActiveSuperIoDeviceIsLeftAsFound) {
  const json report = BootJson({"--superio", "3:0x30=1"});
  EXPECT_EQ(report["superio"]["ld3"]["active"], 1);
  EXPECT_EQ(report["superio"]["ld2"], (json{{"active", 0}, {"base", 0}, {"irq", 0}}));
  for (const char* port : {"com1", "com2"}) {
    EXPECT_EQ(report["serial"][port]["divisor"], 0) << port;
    EXPECT_TRUE(report["serial"][port]["baud"].is_null()) << port;
  }
}

TEST(RunnerConsoleBootTest, SinkReceivesTheMessagesByItsOwnMask) {
  const json report = BootJson({"--sink", kErrorLevel, "--fail", "AllocatePool"});
  ASSERT_TRUE(report["sink"].is_object()) << report["sink"];
  const json& messages = report["sink"]["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_NE(messages[0].get<std::string>().find(kStatusReport), std::string::npos) << messages;
  EXPECT_EQ(messages[1], kAllocationMessage);
  // The print level stays 0: the consoles get the assertion's line only.
  EXPECT_EQ(report["serial"]["com1"]["text"].get<std::string>().find(kAllocationMessage),
            std::string::npos);
  EXPECT_EQ(EventKinds(report),
            (std::vector<std::string>{"sink_write", "breakpoint", "sink_write"}));
}

TEST(RunnerConsoleBootTest, HaltingBreakpointEndsTheBootWithoutAStatus) {
  int exit_status = -1;
  const json report = BootJson({"--breakpoint", "halt", "--fail", "AllocatePool"}, &exit_status);
  EXPECT_EQ(exit_status, 3);
  EXPECT_TRUE(report["status"].is_null());
  EXPECT_EQ(report["halted"], "breakpoint");
  EXPECT_EQ(EventKinds(report), std::vector<std::string>{"breakpoint"});
}

TEST(RunnerConsoleBootTest, MarkerFourBootsFine) {
  int exit_status = -1;
  const json report = BootJson({"--marker", "4"}, &exit_status);
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(report["status"], "0x0000000000000000");
  EXPECT_EQ(report["serial"]["com1"], ConsoleAt(1));
}

// The readable report of a failed allocation reads as the terminal on COM1 would show it.
TEST(RunnerConsoleTextTest, FailedAllocationReadsAsOnATerminal) {
  const ProcessResult result = RunRunner({"--fail", "AllocatePool", "--print-level", kErrorLevel,
                                          "--sink", kErrorLevel, "--uart", "com2=absent"});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  for (const char* expected :
       {"\nCOM1           0x03F8 115200 8N1, FIFO on; sent ",
        "\n  ASSERT_EFI_ERROR (Status = Out of Resources)\n",
        "\n  Failed to allocate pool for EfiRuntimeServicesData!\n",
        "\nCOM2           absent (nothing decodes at 0x02F8)\n",
        "\nSuper I/O      LD2 (COM2) active, base 0x02F8, IRQ 3; LD3 (COM1) active, base 0x03F8, "
        "IRQ 4\n",
        "\nDebug sink     2 message(s), "}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << " in\n" << result.out;
  }
  EXPECT_EQ(result.out.find('\r'), std::string::npos) << "line ends are the report's own";
}

}  // namespace
}  // namespace runner_test
