// Scenario files read in process: each key gives what its option gives, HOBs described one by one
// reach the scenario as described, the command line wins over the file, and a bad value in a file
// is refused in the words the command line uses for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Tests/Runner/TempFile.h"
#include "Tools/namebuffer-run/Options.h"
#include "Tools/namebuffer-run/ScenarioFile.h"

// Last: the firmware kit's headers behind them define IN, OUT, CONST and NULL.
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HexText.h"
#include "Emulator/Services/HobList.h"

namespace runner_test {
namespace {

using HobKind = emu::HobListSetting::Kind;

// Stands for the scenario file's path among a row's arguments.
constexpr char kFile[] = "<file>";

// The rows of DescribedHobTest spell this same GUID out again in their JSON, because a raw string
// cannot take a constant in. Change it in both places, or the described HOBs and the expected ones
// name different GUIDs.
constexpr char kTscFrequencyGuid[] = "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA";

// Puts the program name in front, as in main's argv, so that the parser finds the first real
// argument at index 1. The pointers borrow the characters of `arguments`, which therefore has to
// stay alive and unchanged until the call returns. The count is the only end marker, as no null
// pointer follows the last argument.
runner::CommandLine Parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv{"namebuffer-run"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return runner::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The command line with `contents` as the scenario file wherever kFile stands; in front, as
// "--scenario FILE", when it stands nowhere.
runner::CommandLine ParseWithFile(const std::string& contents, std::vector<std::string> arguments) {
  // A local object on purpose: it lives until this function returns, so the file is there while
  // Parse reads it.
  const TempFile file("scenario.json", contents);
  bool placed = false;
  for (std::string& argument : arguments) {
    // The whole argument has to equal the placeholder, compared by its characters. A placeholder
    // inside a longer argument stays as it is, and one that stands twice is replaced twice.
    if (argument == kFile) {
      argument = file.path();
      placed = true;
    }
  }
  // With {"--baud-select", "4"} the parser gets --scenario, the path, --baud-select, 4. With no
  // arguments at all it gets the file alone, which is how a test reads just what the file sets.
  if (!placed) arguments.insert(arguments.begin(), {"--scenario", file.path()});
  return Parse(arguments);
}

// Unpacks the options of a command line that ought to be accepted. A refusal or a help request is
// recorded as a test failure, and the caller still gets default options, so its own comparisons
// may then fail as well; the first failure is the one that tells the reason. ADD_FAILURE is used
// because the fatal assertions of GoogleTest need a function returning void.
runner::RunOptions Accepted(const runner::CommandLine& line) {
  if (const auto* error = std::get_if<runner::UsageError>(&line)) {
    ADD_FAILURE() << "refused: " << error->message;
  } else if (std::holds_alternative<runner::HelpRequest>(line)) {
    ADD_FAILURE() << "asked for help";
  } else {
    return std::get<runner::RunOptions>(line);
  }
  // Reached only after one of the two failures above was recorded.
  return {};
}

// The counterpart of Accepted: gives the message of a refused command line. Whatever is not a
// usage error fails the test as accepted, a help request included, and gives an empty message.
std::string Refusal(const runner::CommandLine& line) {
  if (const auto* error = std::get_if<runner::UsageError>(&line)) return error->message;
  ADD_FAILURE() << "accepted";
  return "";
}

std::string Hex(uint64_t value) { return emu::ShortHexText(value); }

// One HOB as a line of text, so that two descriptions compare with a readable difference.
std::string Shown(const emu::HobSpec& hob) {
  std::string text = "type " + Hex(hob.type) + " length ";
  // An absent length is written in words because it differs from a length given as zero: the row
  // TheEndOfLengthZero describes an end HOB whose length field really holds 0.
  text += hob.length ? Hex(*hob.length) : "(from its contents)";
  if (hob.name) text += " name " + emu::GuidToString(*hob.name);
  text += " data";
  for (const uint8_t byte : hob.data) {
    // Room for a space, two digits and the closing null. A byte never needs more than two hex
    // digits, so nothing is cut off.
    char digits[4];
    std::snprintf(digits, sizeof(digits), " %02X", byte);
    text += digits;
  }
  return text;
}

std::string Shown(const emu::HobListSetting& list) {
  // The HOBs are appended below whatever the kind is, so a list that is "default" or "none" but
  // still carries HOBs shows up as a difference instead of passing unseen.
  std::string text = list.kind == HobKind::kDefault ? "default"
                     : list.kind == HobKind::kNone  ? "none"
                                                    : "described:";
  for (const emu::HobSpec& hob : list.hobs) text += "\n    " + Shown(hob);
  return text;
}

std::string Shown(const emu::UartPreset& uart) {
  using Kind = emu::UartPreset::Kind;
  // Reset and absent are told by their kind alone, whatever rate and line control the preset
  // holds. The remaining text has the rate in decimal and the line control in hex, the order in
  // which the option takes them, as in 57600:0x1B.
  if (uart.kind == Kind::kReset) return "reset";
  if (uart.kind == Kind::kAbsent) return "absent";
  return std::to_string(uart.baud) + ":" + Hex(uart.lcr);
}

// Everything the options and the file can set, one setting a line.
std::string Described(const runner::RunOptions& options) {
  const emu::Scenario& scenario = options.scenario;
  std::ostringstream out;
  out << "json " << options.output.json << "\ntrace " << options.output.trace << "\n";
  out << "timeline " << options.output.timeline << "\n";
  // Faults are written in the order they are stored, not sorted, so two scenarios with the same
  // faults in a different order do not compare equal. That order matters, since a later fault for
  // a service can override an earlier one.
  for (const emu::ServiceFault& fault : scenario.faults) {
    // A fault without a call number shows as "@every", one with a number as "@2" for the second
    // call. The value it writes is named only when the fault has one, so a write of zero still
    // differs from no write.
    out << "fail " << fault.service << " " << Hex(fault.status) << " @"
        << (fault.nth ? std::to_string(*fault.nth) : "every")
        << (fault.writes ? " writes " + Hex(*fault.writes) : "") << "\n";
  }
  for (const auto& [index, value] : scenario.cmos) {
    out << "cmos " << Hex(index) << " " << Hex(value) << "\n";
  }
  for (const emu::SuperIoPreset& preset : scenario.superio) {
    out << "superio " << Hex(preset.logical_device) << ":" << Hex(preset.reg) << " "
        << Hex(preset.value) << "\n";
  }
  out << "com1 " << Shown(scenario.com1) << "\ncom2 " << Shown(scenario.com2) << "\n";
  out << "marker " << Hex(scenario.platform_marker) << "\n";
  // No mask and a mask of 0 are different settings and need different texts: the row
  // TheModuleAndNumbersAsStrings sets the sink to 0 outright.
  out << "sink " << (scenario.sink_mask ? Hex(*scenario.sink_mask) : "none") << "\n";
  out << "breakpoint " << (scenario.breakpoint == emu::BreakpointAction::kHalt ? "halt" : "resume")
      << "\n";
  out << "target " << emu::TargetName(scenario.target) << "\nimage " << scenario.image_path
      << "\nmodule " << scenario.module_path << "\n";
  out << "pcie window " << Hex(scenario.pcie_window) << "\ncr4 " << Hex(scenario.cr4) << "\n";
  // The value of image_io is the index into this array, so the words must stand in the order of
  // the enumerators, counted from 0. A new enumerator needs its word here, or the index runs past
  // the end.
  constexpr const char* kImageIo[] = {"trapped", "direct", "direct where mapped"};
  out << "image io " << kImageIo[static_cast<size_t>(scenario.image_io)] << "\n";
  out << "runtime pool "
      << (scenario.runtime_pool_alignment == emu::Scenario::RuntimePoolAlignment::kEightBytes
              ? "8"
              : "page")
      << "\n";
  out << "hob list " << Shown(scenario.hob_list) << "\nsmm hob list "
      << Shown(scenario.smm_hob_list) << "\n";
  out << "tsc frequency hob "
      << (scenario.tsc_frequency_hob ? std::to_string(*scenario.tsc_frequency_hob) : "none")
      << "\n";
  out << "smm configuration table";
  // An unset table is the default one, while a set but empty table prints as "[ ]". The row
  // AnEmptySmmConfigurationTable rests on this difference.
  if (!scenario.smm_configuration_table) {
    out << " (the default)";
  } else {
    out << " [";
    for (const std::string& entry : *scenario.smm_configuration_table) out << " " << entry;
    out << " ]";
  }
  for (const std::string& guid : scenario.installed_before_dispatch) {
    out << "\ninstalled before dispatch " << guid;
  }
  out << "\nend of dxe " << scenario.end_of_dxe << "\npm timer start "
      << Hex(scenario.pm_timer_start) << "\n";
  // PCI functions also keep their stored order in the text, so the file has to yield them in the
  // order in which it lists them.
  for (const emu::PciFunctionSpec& function : scenario.pci) {
    out << "pci " << Hex(function.address.bus) << ":" << Hex(function.address.device) << "."
        << Hex(function.address.function);
    for (const auto& [reg, value] : function.registers) out << " " << Hex(reg) << "=" << Hex(value);
    for (const emu::PciBarSpec& bar : function.bars) {
      // The kind is cast because an enum class has no stream output of its own. It prints as the
      // enumerator's number, which is enough to tell two kinds apart.
      out << " bar" << bar.index << " kind " << static_cast<int>(bar.kind) << " size " << bar.size
          << " value " << Hex(bar.value);
    }
    // Both optionals print "none" when unset, which keeps a uart of 0, as in the row PciFunctions,
    // apart from a function with no uart. Widening power_state to int makes it print as a number
    // even when its type is one byte wide, which a stream would write as a character.
    out << " pm " << (function.power_management ? Hex(*function.power_management) : "none") << " D"
        << int{function.power_state} << " uart "
        << (function.uart ? std::to_string(*function.uart) : "none") << " stride "
        << function.uart_stride << "\n";
  }
  return out.str();
}

// One file and the command line that must mean the same. The test parses both, applies file_only
// to the command line's scenario and compares the two descriptions. Leave `arguments` empty where
// the file should give nothing but defaults or settings that no option has.
struct FileAndLine {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique. ScenarioTexts takes it over too, where it must not clash with the names added
  // there.
  const char* what;
  std::string file;
  // The same settings on the command line; @DIR@ stands for the file's folder, from which a
  // relative file name in the file is taken.
  std::vector<std::string> arguments;
  // What only a file can give, set by hand on the command line's scenario.
  std::function<void(emu::Scenario&)> file_only = nullptr;
};

// GoogleTest finds this by argument type and uses it to show the row of a failing test. Without it
// the row would be printed as raw bytes.
void PrintTo(const FileAndLine& row, std::ostream* out) { *out << row.file; }

// These rows feed three checks: the comparison with the command line, the comparison of a file
// with its text in ScenarioTextTest, and the count of keys in ScenarioFileKeysTest. A key added to
// the scenario file needs a row here, or the last of them fails.
const FileAndLine kFileAndLineRows[] = {
    {"EveryKeyButTheModule",
     R"({"json": true, "trace": true,
         "fail": ["AllocatePool@2", "SmmRegisterProtocolNotify=EFI_DEVICE_ERROR",
                  "GetSmstLocation=EFI_UNSUPPORTED@1,writes=0x1000"],
         "cmos": {"0x10": 7, "0x7A": 1}, "baud_select": 4,
         "superio": {"3:0x30": 1, "2:0x60": "0x02"},
         "uart": {"com1": "57600:0x1B", "com2": "absent"}, "marker": 4,
         "print_level": "0x80000000", "sink": "0x80000000", "breakpoint": "halt",
         "image": "other/NameBuffer.efi", "pcie_window": "0xE0000000", "cr4": 512,
         "hob_list": "none", "smm_hob_list": "default", "tsc_frequency_hob": 1000000,
         "end_of_dxe": true, "pm_timer_start": "0xABCDEF",
         "smm_configuration_table": ["hob_list", "hob_list"]})",
     {"--json",
      "--trace",
      "--fail",
      "AllocatePool@2",
      "--fail",
      "SmmRegisterProtocolNotify=EFI_DEVICE_ERROR",
      "--fail",
      "GetSmstLocation=EFI_UNSUPPORTED@1,writes=0x1000",
      "--cmos",
      "0x10=7",
      "--cmos",
      "0x7A=1",
      "--baud-select",
      "4",
      "--superio",
      "3:0x30=1",
      "--superio",
      "2:0x60=0x02",
      "--uart",
      "com1=57600:0x1B",
      "--uart",
      "com2=absent",
      "--marker",
      "4",
      "--print-level",
      "0x80000000",
      "--sink",
      "0x80000000",
      "--breakpoint",
      "halt",
      "--image",
      "@DIR@/other/NameBuffer.efi",
      "--pcie-window",
      "0xE0000000",
      "--cr4",
      "512",
      "--hob-list",
      "none",
      "--smm-hob-list",
      "default",
      "--tsc-frequency-hob",
      "1000000",
      "--end-of-dxe",
      "--pm-timer-start",
      "0xABCDEF"},
     [](emu::Scenario& scenario) {
       // No option gives this table, so it is set by hand. The same entry stands twice to show
       // that the file's list is kept as written, repeats included.
       scenario.smm_configuration_table = std::vector<std::string>{"hob_list", "hob_list"};
     }},
    {"TheModuleAndNumbersAsStrings",
     R"({"module": "variant/libNameBuffer.so", "image": false, "json": false, "trace": false,
         "cmos": {"111": "0x06"}, "marker": "0x04", "tsc_frequency_hob": "none",
         "pm_timer_start": 16777215, "uart": {"com2": 9600}, "hob_list": "default",
         "smm_hob_list": "none", "end_of_dxe": false, "baud_select": "2", "sink": 0,
         "print_level": 4294967295, "breakpoint": "resume", "pcie_window": 3758096384})",
     {"--module",
      "@DIR@/variant/libNameBuffer.so",
      "--cmos",
      "111=0x06",
      "--marker",
      "0x04",
      "--tsc-frequency-hob",
      "none",
      "--pm-timer-start",
      "16777215",
      "--uart",
      "com2=9600",
      "--hob-list",
      "default",
      "--smm-hob-list",
      "none",
      "--baud-select",
      "2",
      "--sink",
      "0",
      "--print-level",
      "4294967295",
      "--breakpoint",
      "resume",
      "--pcie-window",
      "3758096384"}},
    {"TheDefaultImage", R"({"image": true})", {"--image"}},
    {"TheQemuTarget",
     R"({"qemu": "other/NameBuffer.efi", "fail": ["AllocatePool"]})",
     {"--qemu", "@DIR@/other/NameBuffer.efi", "--fail", "AllocatePool"}},
    {"TheDefaultImageOnQemu", R"({"qemu": true})", {"--qemu"}},
    {"RobustnessKeys",
     R"({"uart": {"com1": "stuck"}, "uart_model": {"com2": "16450"}, "watchdog": 5000,
         "wall_limit": 30, "leap_polls": true, "boots": 3, "image": true, "image_io": "trapped",
         "cr4": "0x200"})",
     {"--uart", "com1=stuck", "--uart-model", "com2=16450", "--watchdog", "5000", "--wall-limit",
      "30", "--leap-polls", "--boots", "3", "--image", "--image-io", "trapped", "--cr4", "0x200"}},
    {"Timeline", R"({"timeline": "boot.svg"})", {"--timeline", "@DIR@/boot.svg"}},
    {"AbsoluteFilesAsTheyStand",
     R"({"module": "/opt/libNameBuffer.so", "timeline": "/var/boot.json"})",
     {"--module", "/opt/libNameBuffer.so", "--timeline", "/var/boot.json"}},
    {"RuntimePoolOnEightBytes",
     R"({"runtime_pool_alignment": "8"})",
     {"--runtime-pool-alignment", "8"}},
    {"RuntimePoolOnPages",
     R"({"runtime_pool_alignment": "page"})",
     {"--runtime-pool-alignment", "page"}},
    {"NothingSet", "{}", {}},
    {"AnEmptySmmConfigurationTable",
     R"({"smm_configuration_table": []})",
     {},
     [](emu::Scenario& scenario) {
       // Assigns an empty vector, not an empty optional: the table is set and has no entries,
       // which Described tells apart from the default.
       scenario.smm_configuration_table = std::vector<std::string>{};
     }},
    // In the order given, upper case whatever the file's case.
    {"InstalledBeforeDispatch",
     R"({"installed_before_dispatch": ["8f3a9c2e-5b1d-4e6f-9a7b-0c1d2e3f4a5b",
                                       "11111111-2222-3333-4444-555555555555"]})",
     {"--installed-before-dispatch", "8F3A9C2E-5B1D-4E6F-9A7B-0C1D2E3F4A5B",
      "--installed-before-dispatch", "11111111-2222-3333-4444-555555555555"},
     {}},
    {"PciFunctions",
     R"({"pci": [{"address": "0:1C.0", "registers": {"0x19": 1}},
                 {"address": "1:00.0", "bars": [{"index": 0, "kind": "io", "size": 8}],
                  "uart": 0, "power_management": "0x40", "power_state": 3}]})",
     {},
     [](emu::Scenario& scenario) {
       // The address "0:1C.0" has its numbers in hex without a prefix, so the device is 0x1C,
       // which is 28 and not a decimal number. The fields not assigned here keep their defaults,
       // and the file must leave them so when it does not name them.
       emu::PciFunctionSpec bridge;
       bridge.address = {.bus = 0, .device = 0x1C};
       bridge.registers = {{0x19, 1}};
       emu::PciFunctionSpec uart;
       // Only the bus is named, since "1:00.0" has device and function 0. The stride is not given
       // in the file either, so both sides must show the default stride.
       uart.address = {.bus = 1};
       // In order: index 0, the I/O kind, a size of 8 and a value of 0. The file gives no value
       // for the BAR, and the row expects 0 for it.
       uart.bars = {{0, emu::PciBarSpec::Kind::kIo, 8, 0}};
       uart.uart = 0;
       uart.power_management = 0x40;
       uart.power_state = 3;
       // The same order as in the file, since Described writes the functions as they are stored.
       scenario.pci = {bridge, uart};
     }},
};

class ScenarioFileAndLineTest : public testing::TestWithParam<FileAndLine> {};

TEST_P(ScenarioFileAndLineTest, FileGivesTheScenarioOfItsCommandLine) {
  // No arguments are passed, so ParseWithFile puts --scenario in front and every setting that
  // differs from the defaults comes from the file.
  const runner::RunOptions from_file = Accepted(ParseWithFile(GetParam().file, {}));
  // Joining a name and taking the parent again drops the slash that may end TempDir(). With
  // "/tmp/" the folder becomes "/tmp", so "@DIR@/boot.svg" turns into "/tmp/boot.svg" and not
  // "/tmp//boot.svg", which would differ as text from the path made for the file.
  const std::string folder =
      (std::filesystem::path(testing::TempDir()) / "scenario.json").parent_path().string();
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string& argument : arguments) {
    // The 5 is the length of "@DIR@". Only a marker at the very start of an argument is replaced.
    if (argument.starts_with("@DIR@")) argument.replace(0, 5, folder);
  }
  runner::RunOptions expected = Accepted(Parse(arguments));
  // Rows without a function hold an empty std::function, which tests as false; calling it would
  // throw. The change goes to the expected side only, so the file still has to produce the setting
  // by itself.
  if (GetParam().file_only) GetParam().file_only(expected.scenario);
  // Comparing texts and not structures lets GoogleTest show a failure line by line, which names
  // the setting that differs.
  EXPECT_EQ(Described(from_file), Described(expected));
}

INSTANTIATE_TEST_SUITE_P(Runner, ScenarioFileAndLineTest, testing::ValuesIn(kFileAndLineRows),
                         [](const testing::TestParamInfo<FileAndLine>& info) {
                           return info.param.what;
                         });

// What the runner reads from a file's bytes in hand: the same scenario, or the same refusal word
// for word, as the file itself read through the command line (which adds --json here).
struct ScenarioText {
  std::string what;
  std::string text;
};

// Prints the name and not the text, because a text here may hold a null character or be longer
// than a mebibyte.
void PrintTo(const ScenarioText& row, std::ostream* out) { *out << row.what; }

class ScenarioTextTest : public testing::TestWithParam<ScenarioText> {};

TEST_P(ScenarioTextTest, ReadsAsTheFileReads) {
  // ScenarioTexts composes the path of a file with this very name for the row TimelineOverItself.
  // Rename one and the other has to follow.
  const TempFile file("scenario-text.json", GetParam().text);
  // The option matters for the comparison because Described writes the json flag, and the parsed
  // text is expected to have it set whatever the text says. The row TheModuleAndNumbersAsStrings
  // has "json": false in its file, and there the option wins over the file.
  const runner::CommandLine from_file = Parse({"--scenario", file.path(), "--json"});
  // The text comes with the path of the file that holds it, so that relative names in it resolve
  // against the same folder and refusals name the same file. With another path the two results
  // could not be equal.
  const runner::CommandLine from_text = runner::ParseScenarioText(GetParam().text, file.path());
  // The index tells options, refusal and help request apart. This has to be fatal: if one side is
  // refused and the other accepted, the unpacking below would only add misleading failures.
  ASSERT_EQ(from_text.index(), from_file.index());
  if (std::holds_alternative<runner::UsageError>(from_file)) {
    EXPECT_EQ(Refusal(from_text), Refusal(from_file));
  } else {
    EXPECT_EQ(Described(Accepted(from_text)), Described(Accepted(from_file)));
  }
}

// Built by a function because one row needs the process id and the temporary folder, known only at
// run time. It starts with every row of kFileAndLineRows, so a file added there is also checked as
// text.
std::vector<ScenarioText> ScenarioTexts() {
  std::vector<ScenarioText> rows;
  for (const FileAndLine& row : kFileAndLineRows) rows.push_back({row.what, row.file});
  // Must be equal to the path that TempFile gives for "scenario-text.json" in this process;
  // otherwise the row TimelineOverItself names some unrelated file and no longer tests a file that
  // would overwrite itself.
  const std::string self = (std::filesystem::path(testing::TempDir()) /
                            ("runner-" + std::to_string(::getpid()) + "-scenario-text.json"))
                               .string();
  // Texts mostly meant to be refused, where both ways of reading must agree on the words. The
  // length 15 in the row Nul counts 13 characters of JSON, the line feed and the null; without it
  // the string would end before the null. In PastTheCap the JSON has 13 characters and 1048576 -
  // 12 spaces follow, 1048577 in all. A HOB length of 70000 lies beyond 65535, the most that 16
  // bits hold.
  const std::vector<ScenarioText> more = {
      {"FilesNamedBesideIt", R"({"marker": 4, "module": "beside.so", "timeline": "t.json"})"},
      {"NotJson", "not json"},
      {"NotAnObject", "[1, 2]"},
      {"KeyTwice", R"({"marker": 4, "marker": 5})"},
      {"NestedDeep", R"({"cmos": )" + std::string(20, '[') + std::string(20, ']') + "}"},
      {"Nul", std::string("{\"marker\": 4}\n\0", 15)},
      {"UnknownKey", R"({"no_such_key": 1})"},
      {"HobLengthPast16Bits", R"({"hob_list": [{"type": "guid", "length": 70000}]})"},
      {"Cr4OnQemu", R"({"qemu": true, "cr4": 1})"},
      // Its own name as the timeline, which would overwrite it.
      {"TimelineOverItself", R"({"timeline": ")" + self + R"("})"},
      // One byte past the cap, which a file's read stops at.
      {"PastTheCap", R"({"marker": 4})" + std::string((size_t{1} << 20) - 12, ' ')},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Runner, ScenarioTextTest, testing::ValuesIn(ScenarioTexts()),
                         [](const testing::TestParamInfo<ScenarioText>& info) {
                           return info.param.what;
                         });

// The rows above hold every key a file may hold, so none goes untested.
TEST(ScenarioFileKeysTest, TheFileAndLineRowsHoldEveryKey) {
  std::set<std::string> used;
  for (const FileAndLine& row : kFileAndLineRows) {
    // Kept in a named variable because items() only refers to the object, which has to outlive the
    // loop. Text that is not JSON throws here and fails the test. Just the top-level keys are
    // collected; a name nested under "uart" or "pci" does not count.
    const nlohmann::json file = nlohmann::json::parse(row.file);
    for (const auto& [key, value] : file.items()) used.insert(key);
  }
  const std::vector<std::string>& keys = runner::ScenarioFileKeys();
  // Equality works both ways: a key that no row uses fails, and so does a row's key that the
  // runner does not list. Sets make the order and repeats of the keys irrelevant.
  EXPECT_EQ(used, std::set<std::string>(keys.begin(), keys.end()));
}

// Every option a file can stand for has its key, dashes as underscores, and every key but the
// SMM configuration table's (which no option gives) has its option.
TEST(ScenarioFileKeysTest, EveryOptionHasItsKey) {
  // The help text serves as the list of options, so an option missing from the help is not seen by
  // this test.
  const runner::CommandLine help = Parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<runner::HelpRequest>(help));
  const std::string usage = std::get<runner::HelpRequest>(help).usage;
  std::set<std::string> options;
  // Finds an option only where it opens an indented line, optionally after "-h,", so that one
  // mentioned within a description is not taken for an entry. The group captures the name without
  // its leading dashes: a line starting with "  --hob-list" gives "hob-list", which becomes the
  // key hob_list below.
  static const std::regex kOption(R"((?:^|\n)\s+(?:-h,)?--([a-z0-9-]+))");
  for (auto match = std::sregex_iterator(usage.begin(), usage.end(), kOption);
       match != std::sregex_iterator(); ++match) {
    std::string key = (*match)[1];
    std::replace(key.begin(), key.end(), '-', '_');
    // What asks about the runner itself, and the file itself, stand for no key.
    if (key != "help" && key != "version" && key != "scenario") options.insert(key);
  }
  // Stops with the whole help text when its layout has changed so much that the pattern finds few
  // options. The comparison at the end would fail too, but would not show why.
  ASSERT_GT(options.size(), 15u) << usage;
  // begin() and end() come from two separate calls, which works only because ScenarioFileKeys
  // returns a reference to one vector. Were it to return a copy, the two iterators would belong to
  // different vectors.
  std::set<std::string> keys(runner::ScenarioFileKeys().begin(), runner::ScenarioFileKeys().end());
  keys.erase("smm_configuration_table");
  // PCI functions have no option either: the row PciFunctions has to set them by hand.
  keys.erase("pci");
  EXPECT_EQ(options, keys);
}

// One entry of a file's HOB list as JSON, and the HOB it must become. The expected side is built
// with the emulator's own helpers where one fits, so the file's way and the code's way of
// describing a HOB are held to the same result.
struct DescribedHob {
  const char* what;
  std::string hob;  // one entry of the file's list
  emu::HobSpec expected;
};

void PrintTo(const DescribedHob& row, std::ostream* out) { *out << row.hob; }

// Dereferences the parsed GUID without a check, so kTscFrequencyGuid has to stay well formed.
EFI_GUID TscFrequencyGuid() { return *emu::GuidFromString(kTscFrequencyGuid); }

// Works on its own copy and changes only the length field, leaving the data alone. This is how a
// row expects a HOB whose stated length disagrees with its contents.
emu::HobSpec WithLength(emu::HobSpec hob, uint16_t length) {
  hob.length = length;
  return hob;
}

class DescribedHobTest : public testing::TestWithParam<DescribedHob> {};

// In either list, alone and between two others, the entry gives the HOB described.
TEST_P(DescribedHobTest, GivesTheHobDescribed) {
  const std::string& hob = GetParam().hob;
  // For the entry {"type": 3, "length": 48} the first list is that entry alone and the second is
  // {"type": 1}, the entry, {"type": "end"}. Both lists come from one file, which also shows that
  // one list does not leak into the other.
  const runner::RunOptions options =
      Accepted(ParseWithFile(R"({"hob_list": [)" + hob + R"(], "smm_hob_list": [{"type": 1}, )" +
                                 hob + R"(, {"type": "end"}]})",
                             {}));
  const emu::Scenario& scenario = options.scenario;
  ASSERT_EQ(scenario.hob_list.kind, HobKind::kDescribed);
  // Exactly one HOB: the reader adds no end of its own to a list that lacks it. Fatal, like the
  // other size check, because the lines after it index into the list.
  ASSERT_EQ(scenario.hob_list.hobs.size(), 1u);
  EXPECT_EQ(Shown(scenario.hob_list.hobs[0]), Shown(GetParam().expected));
  ASSERT_EQ(scenario.smm_hob_list.kind, HobKind::kDescribed);
  ASSERT_EQ(scenario.smm_hob_list.hobs.size(), 3u);
  // An entry with nothing but a type gets no length, name or data. The length stays unset, to be
  // worked out from the contents, and is not filled in while reading.
  EXPECT_EQ(Shown(scenario.smm_hob_list.hobs[0]),
            Shown(emu::HobSpec{1, std::nullopt, std::nullopt, {}}));
  EXPECT_EQ(Shown(scenario.smm_hob_list.hobs[1]), Shown(GetParam().expected));
  EXPECT_EQ(Shown(scenario.smm_hob_list.hobs[2]), Shown(emu::EndOfHobList()));
}

// The data digits are bytes in memory order: 2,000,000,000 is 0x77359400, which as eight
// little-endian bytes is 00 94 35 77 00 00 00 00. Numbers may be JSON numbers or hex strings, so
// 48 and "0x30" give the same HOB. Lengths below the 8-byte header, such as 4 and 0, are accepted
// as given, since a scenario may describe a broken list. In the last row each byte takes two
// digits, 131008 in all.
INSTANTIATE_TEST_SUITE_P(
    Runner, DescribedHobTest,
    testing::Values(
        DescribedHob{"FrequencyHob",
                     R"({"type": "guid", "name": "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA",
                         "data": "0094357700000000"})",
                     emu::GuidExtensionHobHolding(TscFrequencyGuid(), 2'000'000'000)},
        DescribedHob{"GuidHobWithoutData",
                     R"({"type": "guid", "name": "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA"})",
                     emu::GuidExtensionHob(TscFrequencyGuid(), {})},
        DescribedHob{"LowerCaseNameAndDigits",
                     R"({"type": "guid", "name": "3fca54f6-e1a2-4b20-be76-926b4b48bfaa",
                         "data": "abCD"})",
                     emu::GuidExtensionHob(TscFrequencyGuid(), {0xAB, 0xCD})},
        // A length that no longer covers what the HOB holds: a damaged list.
        DescribedHob{
            "GuidHobWithALength",
            R"({"type": "guid", "name": "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA",
                         "data": "0094357700000000", "length": 4})",
            WithLength(emu::GuidExtensionHobHolding(TscFrequencyGuid(), 2'000'000'000), 4)},
        DescribedHob{"AnyTypeOfALength", R"({"type": 3, "length": 48})", emu::HobOfLength(3, 48)},
        DescribedHob{"TypeAndLengthInHex", R"({"type": "0x3", "length": "0x30"})",
                     emu::HobOfLength(3, 48)},
        DescribedHob{"LengthBelowTheHeader", R"({"type": 3, "length": 4})", emu::HobOfLength(3, 4)},
        DescribedHob{"LargestLength", R"({"type": 65535, "length": 65535})",
                     emu::HobOfLength(0xFFFF, 0xFFFF)},
        DescribedHob{"AnyTypeWithData", R"({"type": 32768, "data": "FF"})",
                     emu::HobSpec{0x8000, std::nullopt, std::nullopt, {0xFF}}},
        DescribedHob{"AnyTypeWithDataAndLength", R"({"type": 2, "data": "FF01", "length": 16})",
                     emu::HobSpec{2, 16, std::nullopt, {0xFF, 0x01}}},
        DescribedHob{"TheEnd", R"({"type": "end"})", emu::EndOfHobList()},
        DescribedHob{"TheEndOfLengthZero", R"({"type": "end", "length": 0})",
                     WithLength(emu::EndOfHobList(), 0)},
        // 8 bytes of header, 16 of name and 65504 of data: 0xFFF8, the longest aligned HOB.
        DescribedHob{
            "LargestGuidHobWithoutALength",
            R"({"type": "guid", "name": "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA", "data": ")" +
                std::string(2 * 65504, '0') + R"("})",
            emu::GuidExtensionHob(TscFrequencyGuid(), std::vector<uint8_t>(65504))}),
    [](const testing::TestParamInfo<DescribedHob>& info) { return info.param.what; });

// An empty list is a list too: no HOB at all, not even the end.
TEST(DescribedHobListTest, EmptyListHoldsNoHob) {
  const runner::RunOptions options = Accepted(ParseWithFile(R"({"smm_hob_list": []})", {}));
  // The key that the file leaves out keeps its default; describing one list says nothing about the
  // other.
  EXPECT_EQ(options.scenario.hob_list.kind, HobKind::kDefault);
  // Described and empty is not the same as "none": the kind records that the file gave a list,
  // even though nothing is in it.
  EXPECT_EQ(options.scenario.smm_hob_list.kind, HobKind::kDescribed);
  EXPECT_TRUE(options.scenario.smm_hob_list.hobs.empty());
}

// A file, a command line used together with it, and a check on the merged options. The check may
// use fatal assertions, since it returns nothing and runs as the last step of its test.
struct Override {
  const char* what;
  std::string file;
  std::vector<std::string> arguments;  // kFile: where --scenario's file stands
  std::function<void(const runner::RunOptions&)> check;
};

// Shows the row as one would type it, with the placeholder in place of the real path.
void PrintTo(const Override& row, std::ostream* out) {
  *out << row.file << " with namebuffer-run";
  for (const std::string& argument : row.arguments) *out << " " << argument;
}

class CommandLineOverFileTest : public testing::TestWithParam<Override> {};

TEST_P(CommandLineOverFileTest, TheCommandLineWins) {
  // ParseWithFile takes the arguments by value, so putting the path in does not alter the shared
  // row.
  GetParam().check(Accepted(ParseWithFile(GetParam().file, GetParam().arguments)));
}

using CmosBytes = std::map<uint8_t, uint8_t>;

// The rows show three ways of merging. A single setting, such as the marker, is replaced. Settings
// with a key of their own, such as CMOS bytes and UART ports, are replaced one by one and the
// others stay. Faults and Super I/O registers are appended after the file's, so the command line's
// come last.
INSTANTIATE_TEST_SUITE_P(
    Runner, CommandLineOverFileTest,
    testing::Values(
        Override{"MarkerAfterTheFile",
                 R"({"marker": 4})",
                 {"--scenario", kFile, "--marker", "5"},
                 [](const runner::RunOptions& options) {
                   EXPECT_EQ(options.scenario.platform_marker, 5);
                 }},
        // The file is read first wherever --scenario stands.
        Override{"MarkerBeforeTheFile",
                 R"({"marker": 4})",
                 {"--marker", "5", "--scenario", kFile},
                 [](const runner::RunOptions& options) {
                   EXPECT_EQ(options.scenario.platform_marker, 5);
                 }},
        // Within the file its CMOS byte wins; the command line's baud select wins over both.
        Override{"BaudSelectOverTheFilesCmosByte",
                 R"({"cmos": {"0x6F": 2}, "baud_select": 6})",
                 {"--baud-select", "4"},
                 [](const runner::RunOptions& options) {
                   // The whole map is compared, so the baud select must land in byte 0x6F and
                   // nowhere else. Of the three candidates, 2 and 6 from the file and 4 from the
                   // option, only 4 remains.
                   EXPECT_EQ(options.scenario.cmos, (CmosBytes{{0x6F, 4}}));
                 }},
        Override{"CmosByteByByte",
                 R"({"cmos": {"0x10": 1, "0x11": 2}})",
                 {"--cmos", "0x11=3"},
                 [](const runner::RunOptions& options) {
                   // Byte 0x10 comes from the file untouched and 0x11 changes from 2 to 3: the
                   // option does not discard the file's other bytes.
                   EXPECT_EQ(options.scenario.cmos, (CmosBytes{{0x10, 1}, {0x11, 3}}));
                 }},
        Override{"PrintLevelOverTheFilesCmosBytes",
                 R"({"cmos": {"0x7A": 9, "0x10": 1}})",
                 {"--print-level", "0x80000000"},
                 [](const runner::RunOptions& options) {
                   // The level takes four CMOS bytes, lowest first: 0x80000000 puts 0 into 0x7A,
                   // 0x7B and 0x7C and 0x80 into 0x7D. It overwrites the file's 9 at 0x7A, while
                   // byte 0x10 lies outside the four and stays.
                   EXPECT_EQ(options.scenario.cmos,
                             (CmosBytes{{0x10, 1}, {0x7A, 0}, {0x7B, 0}, {0x7C, 0}, {0x7D, 0x80}}));
                 }},
        Override{"UartPortByPort",
                 R"({"uart": {"com1": "absent", "com2": "9600"}})",
                 {"--uart", "com1=reset"},
                 [](const runner::RunOptions& options) {
                   EXPECT_EQ(options.scenario.com1.kind, emu::UartPreset::Kind::kReset);
                   EXPECT_EQ(options.scenario.com2.kind, emu::UartPreset::Kind::kProgrammed);
                   EXPECT_EQ(options.scenario.com2.baud, 9600u);
                 }},
        // The platform takes the last fault given for every call of a service.
        Override{"FaultAfterTheFilesFaults",
                 R"({"fail": ["AllocatePool", "FreePool@2"]})",
                 {"--fail", "AllocatePool=0x4"},
                 [](const runner::RunOptions& options) {
                   const std::vector<emu::ServiceFault>& faults = options.scenario.faults;
                   // Nothing is merged or removed: the file's two faults keep their places and the
                   // option's becomes the third. Fatal, because the lines below index up to 2.
                   ASSERT_EQ(faults.size(), 3u);
                   EXPECT_EQ(faults[0].service, emu::Service::kAllocatePool);
                   EXPECT_EQ(faults[1].service, emu::Service::kFreePool);
                   EXPECT_EQ(faults[2].service, emu::Service::kAllocatePool);
                   EXPECT_EQ(faults[2].status, 4u);
                   // Without "@" and a number the fault holds for every call, which is what lets
                   // it take over from the file's first fault.
                   EXPECT_FALSE(faults[2].nth.has_value());
                 }},
        Override{"SuperIoAfterTheFilesRegisters",
                 R"({"superio": {"3:0x30": 1}})",
                 {"--superio", "3:0x30=0"},
                 [](const runner::RunOptions& options) {
                   // Both values for register 0x30 of device 3 are kept, 1 and then 0. They are
                   // not reduced to one entry, so the order of the list carries the precedence.
                   ASSERT_EQ(options.scenario.superio.size(), 2u);
                   EXPECT_EQ(options.scenario.superio.back().value, 0);
                 }},
        Override{"HobListWordOverADescribedList",
                 R"({"hob_list": [{"type": "end"}], "smm_hob_list": [{"type": "end"}]})",
                 {"--hob-list", "default"},
                 [](const runner::RunOptions& options) {
                   EXPECT_EQ(options.scenario.hob_list.kind, HobKind::kDefault);
                   // The word has to drop the file's HOBs as well as change the kind, while the
                   // SMM list, not named on the command line, stays described.
                   EXPECT_TRUE(options.scenario.hob_list.hobs.empty());
                   EXPECT_EQ(options.scenario.smm_hob_list.kind, HobKind::kDescribed);
                 }},
        Override{"FrequencyOverNone",
                 R"({"tsc_frequency_hob": "none"})",
                 {"--tsc-frequency-hob", "100"},
                 [](const runner::RunOptions& options) {
                   // Comparing the optional itself with a number also fails when it is empty, so
                   // no separate check for a value is needed.
                   EXPECT_EQ(options.scenario.tsc_frequency_hob, 100u);
                 }},
        Override{"NoneOverAFrequency",
                 R"({"tsc_frequency_hob": 100})",
                 {"--tsc-frequency-hob", "none"},
                 [](const runner::RunOptions& options) {
                   EXPECT_FALSE(options.scenario.tsc_frequency_hob.has_value());
                 }},
        Override{
            "EndOfDxeOverFalse",
            R"({"end_of_dxe": false})",
            {"--end-of-dxe"},
            [](const runner::RunOptions& options) { EXPECT_TRUE(options.scenario.end_of_dxe); }},
        // A flag the command line does not give leaves the file's setting.
        Override{"FlagsOfTheFileKept",
                 R"({"end_of_dxe": true, "json": true, "trace": true})",
                 {"--marker", "1"},
                 [](const runner::RunOptions& options) {
                   EXPECT_TRUE(options.scenario.end_of_dxe);
                   EXPECT_TRUE(options.output.json);
                   EXPECT_TRUE(options.output.trace);
                 }},
        Override{"PmTimerStart",
                 R"({"pm_timer_start": 5})",
                 {"--pm-timer-start", "6"},
                 [](const runner::RunOptions& options) {
                   EXPECT_EQ(options.scenario.pm_timer_start, 6u);
                 }},
        Override{"BreakpointAndTheFilesSink",
                 R"({"sink": 1, "breakpoint": "halt"})",
                 {"--breakpoint", "resume"},
                 [](const runner::RunOptions& options) {
                   EXPECT_EQ(options.scenario.breakpoint, emu::BreakpointAction::kResume);
                   // The two settings share a file but not a fate: overriding the breakpoint
                   // leaves the sink mask as the file set it.
                   EXPECT_EQ(options.scenario.sink_mask, 1u);
                 }},
        Override{"ModuleOverTheFilesImage",
                 R"({"image": "a.efi"})",
                 {"--module", "b.so"},
                 [](const runner::RunOptions& options) {
                   // Module and image exclude each other, so choosing one on the command line must
                   // switch the target and also clear the path that the file gave for the other.
                   // The module's path stays "b.so" as typed; only names inside a file are taken
                   // from the file's folder.
                   EXPECT_EQ(options.scenario.target, emu::Scenario::Target::kHost);
                   EXPECT_EQ(options.scenario.module_path, "b.so");
                   EXPECT_EQ(options.scenario.image_path, "");
                 }},
        Override{"ImageOverTheFilesModule",
                 R"({"module": "b.so"})",
                 {"--image"},
                 [](const runner::RunOptions& options) {
                   EXPECT_EQ(options.scenario.target, emu::Scenario::Target::kImage);
                   EXPECT_EQ(options.scenario.module_path, "");
                   // Without a path of its own, --image leaves this empty, which stands for the
                   // default image. The file's module path must not survive beside it.
                   EXPECT_EQ(options.scenario.image_path, "");
                 }},
        Override{"PcieWindowAndCr4",
                 R"({"image": true, "pcie_window": "0xE0000000", "cr4": 1})",
                 {"--pcie-window", "0xC0000000", "--cr4", "2"},
                 [](const runner::RunOptions& options) {
                   EXPECT_EQ(options.scenario.pcie_window, 0xC0000000u);
                   EXPECT_EQ(options.scenario.cr4, 2u);
                 }}),
    [](const testing::TestParamInfo<Override>& info) { return info.param.what; });

// One bad value, written once in a file and once on the command line. The two messages differ only
// in how they name the place, and the rest has to match word for word.
struct SameRefusal {
  const char* what;
  std::string file;
  // The place as the file's message names it: a dot before the member of an object, as in
  // cmos.0x6F, and an index counted from 0 for a list, as in fail[1] for the second fault.
  const char* key_path;
  std::vector<std::string> arguments;  // the same value on the command line
  const char* option_context;          // how the command line's message starts
};

void PrintTo(const SameRefusal& row, std::ostream* out) { *out << row.file; }

class SameRefusalTest : public testing::TestWithParam<SameRefusal> {};

// After "scenario file FILE: KEY" and after the option, the two messages are one.
TEST_P(SameRefusalTest, BadValueReadsTheSameInAFile) {
  const TempFile file(std::string(GetParam().what) + ".json", GetParam().file);
  const std::string from_file = Refusal(Parse({"--scenario", file.path()}));
  const std::string from_line = Refusal(Parse(GetParam().arguments));
  // For the row MarkerBeyondAByte this is "scenario file ", the path and ": marker", while the
  // command line's message starts with "--marker". What follows either start is the part compared.
  const std::string file_start = "scenario file " + file.path() + ": " + GetParam().key_path;
  // Must be fatal: it proves that the message is at least as long as the expected start, without
  // which the substr calls below could throw. Taking the first characters with substr(0, n) is
  // fine even for a shorter message.
  ASSERT_EQ(from_file.substr(0, file_start.size()), file_start) << from_file;
  const std::string line_start = GetParam().option_context;
  ASSERT_EQ(from_line.substr(0, line_start.size()), line_start) << from_line;
  EXPECT_EQ(from_file.substr(file_start.size()), from_line.substr(line_start.size()));
  // Keeps the comparison from passing on nothing: two messages that end right after the place
  // would have equal, empty rests. More than ten characters of reason are required.
  EXPECT_GT(from_line.size(), line_start.size() + 10) << from_line;
}

// Many values lie just past a limit: 256 for a byte, 128 for a CMOS index, 16 for a Super I/O
// device, 0x100000000 for 32 bits and 16777216 for 24 bits, whose largest value 16777215 is
// accepted in kFileAndLineRows. The context holds the argument too where the option takes a
// compound one, as in "--cmos 0x6F=256", and just the option where it takes a plain value. In
// UnknownService a valid fault comes first, so the index in the message has to be 1.
INSTANTIATE_TEST_SUITE_P(
    Runner, SameRefusalTest,
    testing::Values(
        SameRefusal{
            "MarkerBeyondAByte", R"({"marker": 256})", "marker", {"--marker", "256"}, "--marker"},
        SameRefusal{"CmosValueBeyondAByte",
                    R"({"cmos": {"0x6F": 256}})",
                    "cmos.0x6F",
                    {"--cmos", "0x6F=256"},
                    "--cmos 0x6F=256"},
        SameRefusal{"CmosIndexBeyondTheChip",
                    R"({"cmos": {"128": 1}})",
                    "cmos.128",
                    {"--cmos", "128=1"},
                    "--cmos 128=1"},
        SameRefusal{"BaudSelectNegative",
                    R"({"baud_select": -1})",
                    "baud_select",
                    {"--baud-select", "-1"},
                    "--baud-select"},
        SameRefusal{"SuperIoDeviceBeyond15",
                    R"({"superio": {"16:0x30": 1}})",
                    "superio.16:0x30",
                    {"--superio", "16:0x30=1"},
                    "--superio 16:0x30=1"},
        SameRefusal{"UartUnknownPort",
                    R"({"uart": {"com3": "reset"}})",
                    "uart.com3",
                    {"--uart", "com3=reset"},
                    "--uart com3=reset"},
        SameRefusal{"UartRateNotADivisor",
                    R"({"uart": {"com1": 7}})",
                    "uart.com1",
                    {"--uart", "com1=7"},
                    "--uart com1=7"},
        SameRefusal{"UnknownService",
                    R"({"fail": ["FreePool", "Nope@2"]})",
                    "fail[1]",
                    {"--fail", "Nope@2"},
                    "--fail Nope@2"},
        SameRefusal{"CallNumberZero",
                    R"({"fail": ["AllocatePool@0"]})",
                    "fail[0]",
                    {"--fail", "AllocatePool@0"},
                    "--fail AllocatePool@0"},
        SameRefusal{"UnknownStatus",
                    R"({"fail": ["AllocatePool=EFI_NOPE"]})",
                    "fail[0]",
                    {"--fail", "AllocatePool=EFI_NOPE"},
                    "--fail AllocatePool=EFI_NOPE"},
        SameRefusal{"PrintLevelBeyond32Bits",
                    R"({"print_level": "0x100000000"})",
                    "print_level",
                    {"--print-level", "0x100000000"},
                    "--print-level"},
        SameRefusal{"SinkNegative", R"({"sink": -1})", "sink", {"--sink", "-1"}, "--sink"},
        SameRefusal{"BreakpointUnknownAction",
                    R"({"breakpoint": "stop"})",
                    "breakpoint",
                    {"--breakpoint", "stop"},
                    "--breakpoint"},
        SameRefusal{"PcieWindowOverBootMemory",
                    R"({"pcie_window": "0x40000000"})",
                    "pcie_window",
                    {"--pcie-window", "0x40000000"},
                    "--pcie-window"},
        SameRefusal{"Cr4NotANumber", R"({"cr4": "x"})", "cr4", {"--cr4", "x"}, "--cr4"},
        SameRefusal{"HobListUnknownWord",
                    R"({"hob_list": "some"})",
                    "hob_list",
                    {"--hob-list", "some"},
                    "--hob-list"},
        SameRefusal{"SmmHobListWordCase",
                    R"({"smm_hob_list": "None"})",
                    "smm_hob_list",
                    {"--smm-hob-list", "None"},
                    "--smm-hob-list"},
        SameRefusal{"FrequencyNotANumber",
                    R"({"tsc_frequency_hob": "fast"})",
                    "tsc_frequency_hob",
                    {"--tsc-frequency-hob", "fast"},
                    "--tsc-frequency-hob"},
        SameRefusal{"PmTimerPast24Bits",
                    R"({"pm_timer_start": 16777216})",
                    "pm_timer_start",
                    {"--pm-timer-start", "16777216"},
                    "--pm-timer-start"}),
    [](const testing::TestParamInfo<SameRefusal>& info) { return info.param.what; });

}  // namespace
}  // namespace runner_test
