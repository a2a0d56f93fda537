// The scenario each accepted command line describes, read in process: what reaches the platform.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "Tools/namebuffer-run/Options.h"

// Last: the firmware kit's headers behind it define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"

namespace runner_test {
namespace {

using Kind = emu::UartPreset::Kind;
using HobKind = emu::HobListSetting::Kind;

// Builds what main would receive, with the program name in argv[0]. The pointers refer to the
// caller's strings, which outlive the parse because they are taken by reference and not copied.
runner::CommandLine Parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv{"namebuffer-run"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return runner::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// A command line the parser must accept, with a function that inspects the scenario it gives. The
// check holds its own expectations, so a row can look at just the settings its options touch.
struct GoodCommandLine {
  const char* what;
  std::vector<std::string> arguments;
  std::function<void(const emu::Scenario&)> check;
};

// Shows the row as the command line a user would type, so a failure can be repeated by hand; the
// std::function has no readable form.
void PrintTo(const GoodCommandLine& line, std::ostream* out) {
  *out << "namebuffer-run";
  for (const std::string& argument : line.arguments) *out << " " << argument;
}

class GoodCommandLineTest : public testing::TestWithParam<GoodCommandLine> {};

TEST_P(GoodCommandLineTest, DescribesTheScenario) {
  const runner::CommandLine line = Parse(GetParam().arguments);
  // FAIL leaves the test at once and shows the parser's own message, which says more than a failed
  // type check would.
  if (const auto* error = std::get_if<runner::UsageError>(&line)) FAIL() << error->message;
  const auto* options = std::get_if<runner::RunOptions>(&line);
  // get_if gives null when the variant holds something else, so an outcome that is neither an
  // error nor run options fails here and is not dereferenced.
  ASSERT_NE(options, nullptr);
  GetParam().check(options->scenario);
}

using CmosBytes = std::map<uint8_t, uint8_t>;

// Compares rate and line control just for a programmed port, because the other states are given
// without them. The defaults are what a bare rate should lead to: for com2=9600 the caller passes
// 9600 and leaves lcr at 0x03.
void ExpectUart(const emu::UartPreset& preset, Kind kind, uint32_t baud = 115200,
                uint8_t lcr = 0x03) {
  EXPECT_EQ(preset.kind, kind);
  if (kind != Kind::kProgrammed) return;
  EXPECT_EQ(preset.baud, baud);
  EXPECT_EQ(preset.lcr, lcr);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, GoodCommandLineTest,
    testing::Values(
        GoodCommandLine{"NothingGiven",
                        {},
                        [](const emu::Scenario& scenario) {
                          EXPECT_TRUE(scenario.cmos.empty());
                          EXPECT_TRUE(scenario.superio.empty());
                          ExpectUart(scenario.com1, Kind::kReset);
                          ExpectUart(scenario.com2, Kind::kReset);
                          EXPECT_EQ(scenario.platform_marker, 0);
                          EXPECT_FALSE(scenario.sink_mask.has_value());
                          EXPECT_EQ(scenario.breakpoint, emu::BreakpointAction::kResume);
                          EXPECT_EQ(scenario.hob_list.kind, HobKind::kDefault);
                          EXPECT_EQ(scenario.smm_hob_list.kind, HobKind::kDefault);
                          EXPECT_EQ(scenario.tsc_frequency_hob, 2'000'000'000u);
                          EXPECT_FALSE(scenario.smm_configuration_table.has_value());
                          EXPECT_FALSE(scenario.end_of_dxe);
                          EXPECT_EQ(scenario.pm_timer_start, 0u);
                        }},
        GoodCommandLine{"CmosInHexAndDecimal",
                        {"--cmos", "0x6F=6", "--cmos", "127=0xFF", "--cmos", "0X10=0"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.cmos, (CmosBytes{{0x10, 0}, {0x6F, 6}, {127, 255}}));
                        }},
        GoodCommandLine{"LaterCmosForOneIndexWins",
                        {"--cmos", "0x6F=2", "--cmos", "0x6F=4"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.cmos, (CmosBytes{{0x6F, 4}}));
                        }},
        GoodCommandLine{"BaudSelectIsCmos6F",
                        {"--baud-select", "6"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.cmos, (CmosBytes{{0x6F, 6}}));
                        }},
        GoodCommandLine{"PrintLevelLeastSignificantByteFirst",
                        {"--print-level", "0x80400201"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(
                              scenario.cmos,
                              (CmosBytes{{0x7A, 0x01}, {0x7B, 0x02}, {0x7C, 0x40}, {0x7D, 0x80}}));
                        }},
        GoodCommandLine{"PrintLevelInDecimal",
                        {"--print-level", "4294967295"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(
                              scenario.cmos,
                              (CmosBytes{{0x7A, 0xFF}, {0x7B, 0xFF}, {0x7C, 0xFF}, {0x7D, 0xFF}}));
                        }},
        // --cmos is applied last whichever comes first on the line.
        GoodCommandLine{"CmosOverridesPrintLevelAndBaudSelect",
                        {"--cmos", "0x7D=0", "--cmos", "0x6F=0", "--print-level", "0x80000000",
                         "--baud-select", "6"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(
                              scenario.cmos,
                              (CmosBytes{{0x6F, 0}, {0x7A, 0}, {0x7B, 0}, {0x7C, 0}, {0x7D, 0}}));
                        }},
        GoodCommandLine{
            "SuperIoInOrder",
            {"--superio", "3:0x30=1", "--superio", "0x2:96=0xFF", "--superio", "15:0x70=0"},
            [](const emu::Scenario& scenario) {
              ASSERT_EQ(scenario.superio.size(), 3u);
              const std::vector<std::array<int, 3>> expected = {
                  {3, 0x30, 1}, {2, 0x60, 0xFF}, {15, 0x70, 0}};
              for (size_t i = 0; i < expected.size(); ++i) {
                const emu::SuperIoPreset& preset = scenario.superio[i];
                EXPECT_EQ((std::array<int, 3>{preset.logical_device, preset.reg, preset.value}),
                          expected[i])
                    << i;
              }
            }},
        GoodCommandLine{"UartStates",
                        {"--uart", "com1=absent", "--uart", "com2=9600"},
                        [](const emu::Scenario& scenario) {
                          ExpectUart(scenario.com1, Kind::kAbsent);
                          ExpectUart(scenario.com2, Kind::kProgrammed, 9600, 0x03);
                        }},
        GoodCommandLine{"UartRateAndLineControl",
                        {"--uart", "com1=57600:0x1B", "--uart", "com2=2:7"},
                        [](const emu::Scenario& scenario) {
                          ExpectUart(scenario.com1, Kind::kProgrammed, 57600, 0x1B);
                          // 2 baud: divisor 57600, the largest that divides 115200 and fits
                          // the latch.
                          ExpectUart(scenario.com2, Kind::kProgrammed, 2, 0x07);
                        }},
        GoodCommandLine{"LaterUartForOnePortWins",
                        {"--uart", "com2=absent", "--uart", "com2=reset"},
                        [](const emu::Scenario& scenario) {
                          ExpectUart(scenario.com1, Kind::kReset);
                          ExpectUart(scenario.com2, Kind::kReset);
                        }},
        GoodCommandLine{
            "Marker",
            {"--marker", "0x04"},
            [](const emu::Scenario& scenario) { EXPECT_EQ(scenario.platform_marker, 4); }},
        GoodCommandLine{"SinkMask",
                        {"--sink", "0x80000040"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.sink_mask, 0x80000040u);
                          EXPECT_TRUE(scenario.cmos.empty()) << "a sink is not the print level";
                        }},
        GoodCommandLine{"SinkAskingForNothing",
                        {"--sink", "0"},
                        [](const emu::Scenario& scenario) { EXPECT_EQ(scenario.sink_mask, 0u); }},
        GoodCommandLine{"BreakpointHalt",
                        {"--breakpoint", "halt"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.breakpoint, emu::BreakpointAction::kHalt);
                        }},
        GoodCommandLine{"BreakpointResume",
                        {"--breakpoint=resume"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.breakpoint, emu::BreakpointAction::kResume);
                        }},
        GoodCommandLine{"NoHobLists",
                        {"--hob-list", "none", "--smm-hob-list", "none"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.hob_list.kind, HobKind::kNone);
                          EXPECT_EQ(scenario.smm_hob_list.kind, HobKind::kNone);
                        }},
        // Each list is set on its own.
        GoodCommandLine{"OnlyTheSmmHobListLeftOut",
                        {"--hob-list", "default", "--smm-hob-list=none"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.hob_list.kind, HobKind::kDefault);
                          EXPECT_EQ(scenario.smm_hob_list.kind, HobKind::kNone);
                        }},
        GoodCommandLine{"FrequencyHobInHex",
                        {"--tsc-frequency-hob", "0x77359400"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.tsc_frequency_hob, 2'000'000'000u);
                        }},
        GoodCommandLine{"FrequencyHobOfEvery64Bits",
                        {"--tsc-frequency-hob", "18446744073709551615"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.tsc_frequency_hob, ~uint64_t{0});
                        }},
        GoodCommandLine{"FrequencyHobLeftOut",
                        {"--tsc-frequency-hob", "none"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_FALSE(scenario.tsc_frequency_hob.has_value());
                          EXPECT_EQ(scenario.hob_list.kind, HobKind::kDefault);
                        }},
        GoodCommandLine{"EndOfDxe",
                        {"--end-of-dxe"},
                        [](const emu::Scenario& scenario) { EXPECT_TRUE(scenario.end_of_dxe); }},
        GoodCommandLine{
            "PmTimerStartAtTheTopOf24Bits",
            {"--pm-timer-start", "0xFFFFFF"},
            [](const emu::Scenario& scenario) { EXPECT_EQ(scenario.pm_timer_start, 0xFFFFFFu); }},
        GoodCommandLine{
            "PmTimerStartInDecimal",
            {"--pm-timer-start", "1000"},
            [](const emu::Scenario& scenario) { EXPECT_EQ(scenario.pm_timer_start, 1000u); }},
        GoodCommandLine{"StuckUart",
                        {"--uart", "com1=stuck"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.com1.kind, Kind::kStuck);
                          EXPECT_EQ(scenario.com2.kind, Kind::kReset);
                        }},
        // The part and the state are set apart, in either order.
        GoodCommandLine{"UartModelsKeepTheState",
                        {"--uart-model", "com2=16450", "--uart", "com2=9600", "--uart-model",
                         "com1=16550-early"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.com2.model, emu::UartPreset::Model::k16450);
                          ExpectUart(scenario.com2, Kind::kProgrammed, 9600);
                          EXPECT_EQ(scenario.com1.model, emu::UartPreset::Model::k16550Early);
                        }},
        GoodCommandLine{"Watchdog",
                        {"--watchdog", "5000"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.watchdog_us, 5000u);
                          EXPECT_FALSE(scenario.machine.leap_polls);
                        }},
        GoodCommandLine{
            "LeapPolls",
            {"--leap-polls"},
            [](const emu::Scenario& scenario) { EXPECT_TRUE(scenario.machine.leap_polls); }},
        GoodCommandLine{
            "BootsLeapOverPolls",
            {"--boots", "10"},
            [](const emu::Scenario& scenario) { EXPECT_TRUE(scenario.machine.leap_polls); }},
        // Beside the refusals of what cannot apply: what can still does.
        GoodCommandLine{"ImageIoAskedOfTheImage",
                        {"--image", "--image-io", "direct"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.image_io, emu::Scenario::ImageIo::kDirect);
                        }},
        // Implied, direct access gives way to trapping for an image without its map.
        GoodCommandLine{"BootsImplyDirectWhereTheImageIsMapped",
                        {"--image", "--boots", "2"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.image_io, emu::Scenario::ImageIo::kDirectWhereMapped);
                        }},
        GoodCommandLine{"TrappedWinsOverTheBootsDefault",
                        {"--image", "--boots", "2", "--image-io", "trapped"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.image_io, emu::Scenario::ImageIo::kTrapped);
                        }},
        GoodCommandLine{"FrequencyHobWithOneDefaultList",
                        {"--hob-list", "none", "--tsc-frequency-hob", "5"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.tsc_frequency_hob, 5u);
                          EXPECT_EQ(scenario.smm_hob_list.kind, HobKind::kDefault);
                        }},
        GoodCommandLine{"UartModelBesideAnAbsentPort",
                        {"--uart", "com1=absent", "--uart-model", "com2=16450"},
                        [](const emu::Scenario& scenario) {
                          EXPECT_EQ(scenario.com1.kind, Kind::kAbsent);
                          EXPECT_EQ(scenario.com2.model, emu::UartPreset::Model::k16450);
                        }}),
    [](const testing::TestParamInfo<GoodCommandLine>& info) { return info.param.what; });

// --fail takes every service the board lists as one that takes faults.
TEST(RunnerFailOptionTest, TakesEveryServiceThePlatformCanFail) {
  for (const std::string service : gBoardServiceNames) {
    const runner::CommandLine line = Parse({"--fail", service + "@3"});
    const auto* options = std::get_if<runner::RunOptions>(&line);
    ASSERT_NE(options, nullptr) << service;
    ASSERT_EQ(options->scenario.faults.size(), 1u) << service;
    EXPECT_EQ(emu::ServiceName(options->scenario.faults[0].service), service);
    EXPECT_EQ(options->scenario.faults[0].nth, 3u);
  }
}

// ,writes=VALUE follows the rest of a --fail, which keeps its meaning; without it nothing is
// written.
TEST(RunnerFailOptionTest, TakesWhatAFailingCallWrites) {
  struct Row {
    std::string text;
    uint64_t status;
    std::optional<unsigned> nth;
    std::optional<uint64_t> writes;
  };
  const Row rows[] = {
      {"GetSmstLocation=EFI_UNSUPPORTED,writes=0x1000", EFI_UNSUPPORTED, std::nullopt, 0x1000},
      {"AllocatePool@2,writes=4096", EFI_OUT_OF_RESOURCES, 2u, 4096},
      {"SmmLocateProtocol=0x800000000000000E@1,writes=0", EFI_NOT_FOUND, 1u, 0},
      {"LocateProtocol=EFI_DEVICE_ERROR@3", EFI_DEVICE_ERROR, 3u, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const runner::CommandLine line = Parse({"--fail", row.text});
    if (const auto* error = std::get_if<runner::UsageError>(&line)) FAIL() << error->message;
    const auto* options = std::get_if<runner::RunOptions>(&line);
    ASSERT_NE(options, nullptr);
    ASSERT_EQ(options->scenario.faults.size(), 1u);
    const emu::ServiceFault& fault = options->scenario.faults[0];
    EXPECT_EQ(fault.status, row.status);
    EXPECT_EQ(fault.nth, row.nth);
    EXPECT_EQ(fault.writes, row.writes);
  }
}

}  // namespace
}  // namespace runner_test
