// The host build's JSON report is the same bytes in every process for one command line, although
// the dynamic loader places the module elsewhere each time: its code is named by symbol.
#include <regex>
#include <string>
#include <vector>

#include "Tests/Runner/RunnerFixture.h"

namespace runner_test {
namespace {

struct Line {
  std::string name;
  std::vector<std::string> arguments;
};

void PrintTo(const Line& line, std::ostream* out) {
  *out << "namebuffer-run";
  for (const std::string& argument : line.arguments) *out << " " << argument;
}

// Boots that hand the platform code addresses (the End-of-DXE notification, its cancellation
// after a failure) and one that ends with SMM code reaching outside SMRAM, whose event names
// the instruction's place.
const Line kLines[] = {
    {"Default", {"--json", "--trace"}},
    {"EndOfDxe", {"--json", "--end-of-dxe"}},
    {"FailedAllocation", {"--json", "--trace", "--fail", "AllocatePool"}},
    {"FailedRegistration", {"--json", "--fail", "SmmRegisterProtocolNotify=EFI_DEVICE_ERROR"}},
    {"CalloutAtEndOfDxe", {"--json", "--module", NAMEBUFFER_LeakyEndOfDxe, "--end-of-dxe"}},
    {"ManyBootsWithoutTheRate", {"--json", "--boots", "3", "--fail", "AllocatePool"}},
};

// The rate of --boots is the one field that is measured rather than emulated.
std::string WithoutRate(const std::string& out) {
  static const std::regex kRate(R"("per_second":[0-9.e+]+)");
  return std::regex_replace(out, kRate, R"("per_second":0)");
}

class RepeatableReportTest : public testing::TestWithParam<Line> {};

TEST_P(RepeatableReportTest, IsTheSameBytesInTwoProcesses) {
  const ProcessResult first = RunRunner(GetParam().arguments);
  const ProcessResult second = RunRunner(GetParam().arguments);
  ASSERT_TRUE(ParseReport(first).is_object()) << first.err;
  EXPECT_EQ(first.exit_status, second.exit_status);
  EXPECT_EQ(WithoutRate(first.out), WithoutRate(second.out));
}

INSTANTIATE_TEST_SUITE_P(Runner, RepeatableReportTest, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<Line>& info) { return info.param.name; });

// What makes the comparison above worth making: the readable report shows where each process
// placed the notification function, and the places differ (unless the system does not randomise
// where it loads objects).
TEST(RepeatableReportPremise, TheModuleMovesBetweenProcessesYetIsNamedAlike) {
  static const std::regex kFunction(
      "function ([A-Za-z_][A-Za-z0-9_]*\\+0x[0-9A-F]+) at (0x[0-9A-F]{16})");
  std::vector<std::string> names;
  std::vector<std::string> addresses;
  for (int run = 0; run < 2; ++run) {
    const ProcessResult result = RunRunner({"--trace"});
    std::smatch found;
    ASSERT_TRUE(std::regex_search(result.out, found, kFunction)) << result.out;
    names.push_back(found[1]);
    addresses.push_back(found[2]);
  }
  EXPECT_EQ(names[0], "SmmHobLibEndOfDxeCallback+0x0");
  EXPECT_EQ(names[0], names[1]);
  if (addresses[0] == addresses[1]) {
    GTEST_SKIP() << "the module was loaded at " << addresses[0] << " both times";
  }
}

}  // namespace
}  // namespace runner_test
