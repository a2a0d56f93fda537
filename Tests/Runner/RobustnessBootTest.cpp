// The runner on boots that wait for ever and on many boots in one process.
#include <gtest/gtest.h>

#include <string>

#include "Tests/Runner/RunnerFixture.h"

namespace runner_test {
namespace {

using json = nlohmann::json;

// The console waits for its transmitter without a time-out: the watchdog ends the boot and says
// what it kept reading, the line status register of COM1.
TEST(RunnerWatchdogTest, AStuckConsoleEndsAtTheWatchdogNamingItsLineStatus) {
  const ProcessResult result = RunRunner({"--json", "--uart", "com1=stuck", "--watchdog", "20000"});
  EXPECT_EQ(result.exit_status, 3) << result.err;
  const json report = json::parse(result.out);
  EXPECT_EQ(report["halted"], "watchdog");
  EXPECT_TRUE(report["status"].is_null());
  const json& event = report["events"].back();
  EXPECT_EQ(event["kind"], "watchdog");
  EXPECT_EQ(event["waiting_on"], (json{{"space", "io"}, {"address", 0x3FD}, {"value", 0}}));
  EXPECT_GT(event["t_us"].get<double>(), 20000.0);
}

// Many boots in one process: the last boot's report and the rate; each boot behaves as the
// first, so the last report is the single boot's but for the leaped polls.
TEST(RunnerBootsTest, ReportsTheLastBootAndTheRate) {
  const ProcessResult many = RunRunner({"--json", "--boots", "50", "--fail", "AllocatePool"});
  const ProcessResult one = RunRunner({"--json", "--leap-polls", "--fail", "AllocatePool"});
  EXPECT_EQ(many.exit_status, 1) << many.err;
  json report = json::parse(many.out);
  ASSERT_TRUE(report.contains("boots"));
  EXPECT_EQ(report["boots"]["count"], 50);
  EXPECT_GT(report["boots"]["per_second"].get<double>(), 0.0);
  report.erase("boots");
  EXPECT_EQ(report, json::parse(one.out));
}

}  // namespace
}  // namespace runner_test
