// The scenario file's "pci" key and the report's "pci" field: functions read as described or
// refused in one line naming the key path, the field written from a report, and a PCI variant of
// the module booted from a file on both targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "Tests/Runner/RunnerFixture.h"
#include "Tests/Runner/TempFile.h"
#include "Tools/namebuffer-run/JsonReport.h"
#include "Tools/namebuffer-run/Options.h"

#ifndef NAMEBUFFER_PciIoOneBridge
#error "NAMEBUFFER_PciIoOneBridge must name the PCI variant's host build"
#endif

namespace runner_test {
namespace {

using json = nlohmann::json;

// The contract's example: a bridge at 0:1C.0 in D3hot and a UART behind it.
constexpr char kExample[] = R"({"pci": [
  {"address": "0:1C.0",
   "registers": {"0x19": 1, "0x1A": 1, "0x1C": "0x21", "0x1D": "0x21", "0x30": 0, "0x32": 0,
                 "0x20": "0xFE00", "0x22": "0xFE00"},
   "power_management": "0x80", "power_state": 3},
  {"address": "1:00.0",
   "bars": [{"index": 0, "kind": "memory64", "size": 4096, "value": "0x0"},
            {"index": 2, "kind": "io", "size": 8, "value": "0x0"}],
   "uart": 2, "power_management": "0x40", "power_state": 0}]})";

// Scenario text goes through a real file and the runner's own option parser, in this process and
// without booting anything. What comes back is either the options or the usage error, for the
// caller to tell apart. Arguments in `more` follow the scenario option.
runner::CommandLine ParseFile(const std::string& name, const std::string& contents,
                              std::vector<std::string> more = {}) {
  TempFile file(name, contents);
  std::vector<std::string> arguments{"--scenario", file.path()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  // ParseCommandLine takes what main would get, so the program's name comes first. Unlike main's
  // argv, this one has no null pointer at its end: the count is its only bound.
  std::vector<const char*> argv{"namebuffer-run"};
  // The pointers lead into the strings of `arguments`, so that vector must be complete before this
  // loop and stay unchanged until the parse returns. Looping by value instead of by reference
  // would leave pointers to destroyed copies.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return runner::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(PciScenarioKey, GivesTheFunctionsAsDescribed) {
  const runner::CommandLine line = ParseFile("pci-example.json", kExample);
  // The streamed text is evaluated only when the assertion fails, so std::get<UsageError> is not
  // reached while `line` holds RunOptions.
  ASSERT_TRUE(std::holds_alternative<runner::RunOptions>(line))
      << std::get<runner::UsageError>(line).message;
  // A reference into `line`, which therefore has to outlive all the checks below.
  const std::vector<emu::PciFunctionSpec>& pci = std::get<runner::RunOptions>(line).scenario.pci;
  ASSERT_EQ(pci.size(), 2u);

  const emu::PciFunctionSpec& bridge = pci[0];
  // The device is written in hex: "1C" in the file is 0x1C, that is 28.
  EXPECT_EQ(bridge.address, (emu::PciFunction{.bus = 0, .device = 0x1C, .function = 0}));
  // Comparing the whole map also catches a register too many or too few. A std::map is sorted by
  // key, so it does not matter that the file lists 0x30 and 0x32 ahead of 0x20. Plain numbers and
  // "0x" strings must both arrive as numbers: 1 and "0x21" give 1 and 0x21.
  EXPECT_EQ(bridge.registers, (std::map<uint16_t, uint32_t>{{0x19, 1},
                                                            {0x1A, 1},
                                                            {0x1C, 0x21},
                                                            {0x1D, 0x21},
                                                            {0x20, 0xFE00},
                                                            {0x22, 0xFE00},
                                                            {0x30, 0},
                                                            {0x32, 0}}));
  EXPECT_EQ(bridge.power_management, uint16_t{0x80});
  EXPECT_EQ(bridge.power_state, 3);
  EXPECT_TRUE(bridge.bars.empty());
  // Without a "uart" key the field must stay empty rather than become 0, because 0 is itself a
  // usable BAR index, as in kOneBridge.
  EXPECT_FALSE(bridge.uart.has_value());

  const emu::PciFunctionSpec& uart = pci[1];
  EXPECT_EQ(uart.address, (emu::PciFunction{.bus = 1, .device = 0, .function = 0}));
  // Fatal on a mismatch, since the lines below index both entries.
  ASSERT_EQ(uart.bars.size(), 2u);
  EXPECT_EQ(uart.bars[0].index, 0u);
  EXPECT_EQ(uart.bars[0].kind, emu::PciBarSpec::Kind::kMemory64);
  EXPECT_EQ(uart.bars[0].size, 4096u);
  // The list position and the BAR index differ here. A 64-bit memory BAR takes two slots, so the
  // one at index 0 fills 0 and 1, and the next free index is 2.
  EXPECT_EQ(uart.bars[1].index, 2u);
  EXPECT_EQ(uart.bars[1].kind, emu::PciBarSpec::Kind::kIo);
  EXPECT_EQ(uart.bars[1].size, 8u);
  // This is a BAR index, not a position in `bars`: 2 names the I/O BAR stored at bars[1], and
  // would be past the end of the two-entry list.
  EXPECT_EQ(uart.uart, 2u);
  EXPECT_EQ(uart.power_management, uint16_t{0x40});
}

// A row for a fault that parsing alone finds. The name becomes part of the gtest name, so it must
// be unique and made of letters, digits or underscores.
struct PciRefusal {
  const char* name;
  const char* pci;      // the key's value
  const char* message;  // after "scenario file FILE: "
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of its type.
// Without it a failing row would be printed as the raw bytes of its pointers.
void PrintTo(const PciRefusal& row, std::ostream* out) { *out << row.pci; }

class PciScenarioRefusal : public testing::TestWithParam<PciRefusal> {};

// The message is checked in two pieces, since the file's path is not known to the row: the fixed
// words in front of the path, then everything behind it.
TEST_P(PciScenarioRefusal, IsOneLineNamingTheKeyPath) {
  // Rows give only the key's value and the object around it is added here, which lets the NotAList
  // row put an object where a list belongs.
  const std::string contents = std::string(R"({"pci": )") + GetParam().pci + "}";
  const runner::CommandLine line = ParseFile("pci-refused.json", contents);
  ASSERT_TRUE(std::holds_alternative<runner::UsageError>(line)) << contents;
  const std::string message = std::get<runner::UsageError>(line).message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  const std::string prefix = "scenario file ";
  // The first ": " is taken as the end of the path, so the path itself must not contain one. Later
  // ones, as in "pci[0].address: expected", belong to the row's message.
  const size_t after = message.find(": ");
  // Fatal, because npos + 2 would wrap round to 1 and the comparison below would look at the wrong
  // piece of text.
  ASSERT_NE(after, std::string::npos) << message;
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_EQ(message.substr(after + 2), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, PciScenarioRefusal,
    testing::Values(
        PciRefusal{"UnknownKey", R"([{"address": "1:00.0", "colour": "red"}])",
                   "pci[0].colour: unknown key (a PCI function has address, registers, "
                   "power_management, power_state, no_soft_reset, io_decode, bars and uart)"},
        PciRefusal{"UnknownBarKey", R"([{"address": "1:00.0", "bars": [{"index": 0,
                   "kind": "io", "size": 8, "width": 2}]}])",
                   "pci[0].bars[0].width: unknown key (a BAR has index, kind, size and value)"},
        PciRefusal{"RegisterPast0xFFF", R"([{"address": "1:00.0", "registers": {"0x1000": 1}}])",
                   "pci[0].registers.0x1000: \"0x1000\" is not a register offset (0 to 0xFFF, "
                   "decimal or 0x and hex digits)"},
        PciRefusal{"AddressWithoutFunction", R"([{"address": "1:00"}])",
                   "pci[0].address: \"1:00\" is not an address bus:device.function in hex "
                   "(0:1C.0)"},
        PciRefusal{"DeviceAbove31", R"([{"address": "0:20.0"}])",
                   "pci[0].address: \"0:20.0\" is not an address bus:device.function in hex "
                   "(0:1C.0)"},
        PciRefusal{"AddressAsANumber", R"([{"address": 256}])",
                   "pci[0].address: expected an address bus:device.function in hex (0:1C.0), "
                   "not the number 256"},
        // Named by its kind, never written out whole: a list as deep as the reader takes.
        PciRefusal{"AddressAsNestedLists", R"([{"address": [[[[[[[[[[["1:00.0"]]]]]]]]]]]}])",
                   "pci[0].address: expected an address bus:device.function in hex (0:1C.0), "
                   "not a list"},
        PciRefusal{"BarKindAsAnObject", R"([{"address": "1:00.0", "bars": [{"index": 0,
                   "kind": {"io": [1, 2, 3]}, "size": 8}]}])",
                   "pci[0].bars[0].kind: expected a BAR kind (io, memory, memory64), not an "
                   "object"},
        PciRefusal{"LongAddressCut",
                   R"([{"address": "1:00.0000000000000000000000000000000000000000000000000000"}])",
                   "pci[0].address: \"1:00.0000000000000000000000000000000000000000000...\" "
                   "is not an address bus:device.function in hex (0:1C.0)"},
        PciRefusal{"RegisterKeyWithAnEscape",
                   R"([{"address": "1:00.0", "registers": {"0x1\u001b[2J": 1}}])",
                   "pci[0].registers.0x1\\x1b[2J: \"0x1\\x1b[2J\" is not a register offset (0 "
                   "to 0xFFF, decimal or 0x and hex digits)"},
        PciRefusal{"TwoFunctionsAtOneAddress",
                   R"([{"address": "1:00.0"}, {"address": "0:1C.0"}, {"address": "1:0.0"}])",
                   "pci[2].address: 1:00.0 is described twice (first as entry 0)"},
        PciRefusal{"NoAddress", R"([{"uart": 0}])", "pci[0]: a PCI function needs an address"},
        PciRefusal{"BarKind", R"([{"address": "1:00.0", "bars": [{"index": 0, "kind": "rom",
                   "size": 8}]}])",
                   "pci[0].bars[0].kind: \"rom\" is not a BAR kind (io, memory, memory64)"},
        PciRefusal{"PowerStateD4", R"([{"address": "1:00.0", "power_state": 4}])",
                   "pci[0].power_state: \"4\" is not a power state (0 to 3, decimal or 0x and "
                   "hex digits)"},
        PciRefusal{"NotAList", R"({"address": "1:00.0"})",
                   "pci: expected a list of PCI functions"}),
    [](const testing::TestParamInfo<PciRefusal>& info) { return info.param.name; });

struct PlatformRefusal {
  const char* name;
  const char* pci;      // the key's value: well formed, but no board could have it
  const char* message;  // after "scenario file FILE: "
};

// gtest prints a tuple element by element and uses this overload for the row, so a failure shows
// the JSON next to the target flag.
void PrintTo(const PlatformRefusal& row, std::ostream* out) { *out << row.pci; }

// Each row on the host build (false) and on the image (true).
class PciPlatformRefusal : public testing::TestWithParam<std::tuple<PlatformRefusal, bool>> {};

// What only building the platform finds is refused as the file's own checks are: exit 2, one
// line naming the file and the entry, on both targets.
TEST_P(PciPlatformRefusal, NamesTheFileAndTheEntry) {
  // `image` picks the target: the same variant either as the host module or as the image.
  const auto& [row, image] = GetParam();
  // The host build is demanded at compile time, but the image is looked for only now, so a tree
  // without it still runs the host half.
  if (image && !std::filesystem::exists(NAMEBUFFER_PciIoOneBridge_IMAGE)) {
    GTEST_SKIP() << "no image of the variant";
  }
  // Row and target are both in the name, for example pci-platform-HostBridge-image.json, so
  // instances running side by side do not ask for the same one.
  TempFile file(std::string("pci-platform-") + row.name + (image ? "-image" : "-host") + ".json",
                std::string(R"({"pci": )") + row.pci + "}");
  std::vector<std::string> arguments{"--scenario", file.path()};
  if (image) {
    arguments.insert(arguments.end(), {"--image", NAMEBUFFER_PciIoOneBridge_IMAGE});
  } else {
    arguments.insert(arguments.end(), {"--module", NAMEBUFFER_PciIoOneBridge});
  }
  // A whole process is run here, not ParseFile, because the exit status and both output streams
  // are part of what is checked.
  const ProcessResult result = RunRunner(arguments);
  EXPECT_EQ(result.exit_status, 2) << result.err;
  // Nothing may reach standard output: the refusal has to come before any of the report is
  // written.
  EXPECT_EQ(result.out, "");
  // Equality, not a search, so a second line or an extra word on standard error fails too.
  EXPECT_EQ(result.err, "namebuffer-run: scenario file " + file.path() + ": " + row.message + "\n");
}

// The faulty entry sits at index 1, 2 and 0 in turn, so a message that named a fixed entry would
// not pass. Size 3 lies between the powers 2 and 4. The last row has no bars at all, so BAR 1
// cannot exist.
constexpr PlatformRefusal kPlatformRefusals[] = {
    {"BarSizeNotAPowerOfTwo",
     R"([{"address": "1:00.0"}, {"address": "2:00.0", "bars": [{"index": 0, "kind": "io",
        "size": 3}]}])",
     "pci[1]: PCI function 2:00.0: BAR 0: size must be a power of two"},
    {"HostBridge", R"([{"address": "1:00.0"}, {"address": "1:00.1"}, {"address": "0:00.0"}])",
     "pci[2]: PCI function 0:00.0: 0:00.0 is the board's host bridge"},
    {"UartOnNoBar", R"([{"address": "1:00.0", "uart": 1}])",
     "pci[0]: PCI function 1:00.0: its UART's BAR 1 is no BAR"}};

// Three rows times two targets make six tests.
INSTANTIATE_TEST_SUITE_P(Runner, PciPlatformRefusal,
                         testing::Combine(testing::ValuesIn(kPlatformRefusals), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<PlatformRefusal, bool>>& info) {
                           // Gives names such as HostBridge_Image and HostBridge_Host.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Image" : "_Host");
                         });

// The report is filled in by hand, so only the writer is tested. Addresses and BARs come out as
// strings, BARs always with 16 hex digits, while command, power state and fcr stay numbers. An fcr
// without a value must be written as null, not left out or set to 0.
TEST(PciJsonField, EveryFunctionWithItsRegistersAndTheLastFcr) {
  emu::BootReport report;
  report.pci.push_back({.bus = 0,
                        .device = 0x1C,
                        .function = 0,
                        .command = 0x0001,
                        .bars = {0, 0, 0x00010100, 0x000000E1, 0, 0},
                        .power_state = 0,
                        .fcr = std::nullopt});
  report.pci.push_back({.bus = 1,
                        .device = 0,
                        .function = 2,
                        .command = 0x0003,
                        .bars = {0xE001, 0, 0, 0, 0, 0},
                        .power_state = 3,
                        .fcr = 0x01});
  // Writing the text and parsing it again compares what a consumer of the output gets, regardless
  // of key order and spacing.
  const std::string text = runner::JsonReport(report, runner::OutputOptions{.json = true}).dump();
  const json printed = json::parse(text)["pci"];
  EXPECT_EQ(printed, json::parse(R"([
    {"address": "0:1C.0", "command": 1,
     "bars": ["0x0000000000000000", "0x0000000000000000", "0x0000000000010100",
              "0x00000000000000E1", "0x0000000000000000", "0x0000000000000000"],
     "power_state": 0, "fcr": null},
    {"address": "1:00.2", "command": 3,
     "bars": ["0x000000000000E001", "0x0000000000000000", "0x0000000000000000",
              "0x0000000000000000", "0x0000000000000000", "0x0000000000000000"],
     "power_state": 3, "fcr": 1}])"));
  // A report without functions still has the field, as an empty list. Were the key missing,
  // operator[] would yield null, which does not equal an empty array.
  EXPECT_EQ(json::parse(runner::JsonReport(emu::BootReport{}, {.json = true}).dump())["pci"],
            json::array());
}

// The one-bridge I/O variant on a bridge forwarding 0xE000-0xEFFF to bus 1 and a UART in D3hot
// behind it: the search programs the BAR, enables I/O decoding, brings the UART to D0 and enables
// its FIFOs.
constexpr char kOneBridge[] = R"({"pci": [
  {"address": "0:1C.0", "registers": {"0x04": 3, "0x19": 1, "0x1A": 1, "0x1C": "0xE1",
                                       "0x1D": "0xE1", "0x30": 0, "0x32": 0}},
  {"address": "1:00.0", "bars": [{"index": 0, "kind": "io", "size": 8}], "uart": 0,
   "power_management": "0x40", "power_state": 3}]})";

class PciBootFromFile : public testing::TestWithParam<bool> {};

TEST_P(PciBootFromFile, ReportsTheFunctionsAfterTheRun) {
  const bool image = GetParam();
  if (image && !std::filesystem::exists(NAMEBUFFER_PciIoOneBridge_IMAGE)) {
    GTEST_SKIP() << "no image of the variant";
  }
  // The two targets use different file names, so they can run at the same time.
  TempFile file(image ? "pci-boot-image.json" : "pci-boot-host.json", kOneBridge);
  std::vector<std::string> arguments{"--json", "--scenario", file.path()};
  if (image) {
    arguments.insert(arguments.end(), {"--image", NAMEBUFFER_PciIoOneBridge_IMAGE});
  } else {
    arguments.insert(arguments.end(), {"--module", NAMEBUFFER_PciIoOneBridge});
  }
  const ProcessResult result = RunRunner(arguments);
  // Fatal, since a failed run leaves no report worth parsing.
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const json report = ParseReport(result);
  // For a bridge, slots 2 and 3 of "bars" are the words at 0x18 and 0x1C, which hold bus numbers
  // and the I/O window. Bytes 0x19 = 1 and 0x1A = 1 read as 0x00010100, and 0x1C = 0x1D = 0xE1 as
  // 0xE1E1. The UART's 0xE001 is address 0xE000 with bit 0 marking I/O space; command 1 is I/O
  // decoding, and power state has gone from 3 to 0.
  EXPECT_EQ(report["pci"], json::parse(R"([
    {"address": "0:1C.0", "command": 3,
     "bars": ["0x0000000000000000", "0x0000000000000000", "0x0000000000010100",
              "0x000000000000E1E1", "0x0000000000000000", "0x0000000000000000"],
     "power_state": 0, "fcr": null},
    {"address": "1:00.0", "command": 1,
     "bars": ["0x000000000000E001", "0x0000000000000000", "0x0000000000000000",
              "0x0000000000000000", "0x0000000000000000", "0x0000000000000000"],
     "power_state": 0, "fcr": 1}])"));
}

INSTANTIATE_TEST_SUITE_P(Runner, PciBootFromFile, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           // The parameter is a bare bool, so without this the tests would be told
                           // apart only by a number.
                           return info.param ? "Image" : "Host";
                         });

}  // namespace
}  // namespace runner_test
