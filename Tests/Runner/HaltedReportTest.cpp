// Boots that do not return cannot be made with the first options, so their reports are checked on
// a report built here: status null, the reason in "halted", exit status 3.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Tools/namebuffer-run/ExitStatus.h"
#include "Tools/namebuffer-run/JsonReport.h"
#include "Tools/namebuffer-run/TextReport.h"

namespace runner_test {
namespace {

// One way a boot can stop without returning. The kind does four jobs: HaltedReport makes the
// report's halt and its single event from it, the JSON test expects it back unchanged, and it
// becomes the end of the test's name, so it may hold only letters, digits and underscores.
struct Halt {
  const char* kind;
  const char* readable;  // what the readable report says about it
};

class HaltedReportTest : public testing::TestWithParam<Halt> {
 protected:
  static emu::BootReport HaltedReport(const char* kind) {
    emu::BootReport report;
    report.halted = emu::HaltNamed(kind);
    report.time_us = 12.5;
    // Event times count millionths of a microsecond: 12'500'000 / 1'000'000 is 12.5, the same
    // moment as time_us above, and the JSON test expects 12.5 for both.
    report.events.push_back({12'500'000, kind, ""});
    return report;
  }
};

TEST_P(HaltedReportTest, JsonHasNullStatusAndTheReason) {
  const nlohmann::ordered_json json =
      runner::JsonReport(HaltedReport(GetParam().kind), runner::OutputOptions{.json = true});
  EXPECT_TRUE(json["status"].is_null());
  EXPECT_TRUE(json["status_name"].is_null());
  EXPECT_EQ(json["halted"], GetParam().kind);
  EXPECT_TRUE(json["name_buffer"].is_null());
  EXPECT_EQ(json["time_us"], 12.5);
  ASSERT_EQ(json["events"].size(), 1u);
  EXPECT_EQ(json["events"][0]["t_us"], 12.5);
}

TEST_P(HaltedReportTest, ExitStatusIsThree) {
  // The number is spelled out because scripts see the number, not the constant's name.
  EXPECT_EQ(runner::ExitStatusFor(HaltedReport(GetParam().kind)), 3);
}

TEST_P(HaltedReportTest, ReadableReportSaysHowItEnded) {
  std::ostringstream out;
  runner::WriteTextReport(out, HaltedReport(GetParam().kind), runner::OutputOptions{});
  EXPECT_NE(out.str().find(GetParam().readable), std::string::npos) << out.str();
  // The report was never given a status, so the word Success would claim that a boot which never
  // came back had returned.
  EXPECT_EQ(out.str().find("Success"), std::string::npos) << out.str();
}

INSTANTIATE_TEST_SUITE_P(Runner, HaltedReportTest,
                         testing::Values(Halt{"breakpoint", "halted at a breakpoint"},
                                         Halt{"dead_loop", "halted in the dead loop"},
                                         Halt{"fault", "halted by a processor fault"},
                                         Halt{"callout", "halted at an SMM callout"}),
                         [](const testing::TestParamInfo<Halt>& info) { return info.param.kind; });

}  // namespace
}  // namespace runner_test
