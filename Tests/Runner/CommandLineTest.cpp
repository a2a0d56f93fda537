// The command line: which arguments boot, which are refused, and the exit status of each outcome.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Runner/ChildProcess.h"
#include "Tests/Runner/RunnerFixture.h"
#include "Tests/Runner/TempFile.h"

// Last: the firmware kit's headers behind it define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"

namespace runner_test {
namespace {

// Starts the runner as a child process with good and bad command lines and checks its exit status,
// its standard output and its standard error. Three tables of rows drive parameterized tests:
// refused command lines must end with status 2, an environment that lacks something the run needs
// with status 4, and completed boots with 0 or 1 according to the status in the JSON report. The
// row types have a PrintTo, so that a failing row shows up as the command line it stands for. The
// single tests cover the help text, the cutting of long echoed arguments, and a timeline aimed at
// one of the run's own inputs. The tests share no state, as whatever files a test needs it makes
// for itself.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text = "namebuffer-run";
  // Arguments are joined without quoting, so the text is for reading and not for pasting into a
  // shell: {"--sink", ""} comes out as "namebuffer-run --sink " with nothing but the trailing
  // space to show the empty argument.
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

// Reads in binary, so that two readings can be compared byte for byte, also for an image or a
// shared object. A file that cannot be opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  // Inserting an empty buffer sets the fail bit of the string stream, which does no harm here:
  // str() still returns the empty text.
  contents << in.rdbuf();
  return contents.str();
}

// One row of the refusal table. The scenario tells absent from empty: std::nullopt passes no
// --scenario at all, while "" writes an empty file and passes it, which must be refused as not
// being JSON. A row without `names` is held only to the general form of a refusal.
struct BadCommandLine {
  // Becomes the last part of the test's name through the lambda at the end of the table.
  // GoogleTest wants such names unique within the table and made of letters, digits and
  // underscores, so no spaces or dashes here.
  const char* what;
  // What follows the program's name, one element for each argument. No shell splits them, so
  // control characters and empty strings reach the runner as written.
  std::vector<std::string> arguments;
  // A scenario file with these contents goes after the arguments, as --scenario FILE.
  std::optional<std::string> scenario = std::nullopt;
  // What the message must name; for a scenario file, what follows the file's name (the key path).
  const char* names = nullptr;
};

// GoogleTest finds this overload through the namespace of the row's type and uses it to show the
// parameter. Without it, a failing row would be shown as the raw bytes of the struct.
void PrintTo(const BadCommandLine& line, std::ostream* out) {
  *out << Joined(line.arguments);
  // Prints the contents and not the path, because the file is made by the test body and the row
  // itself knows no path.
  if (line.scenario) *out << " --scenario FILE holding " << *line.scenario;
}

// A large JSON text for a file, made once.
std::string WithDigits(const std::string& start, size_t digits, const std::string& end) {
  // Two digits make one byte of HOB data, so 2 * 65505 digits stand for 65505 bytes. With the
  // 8-byte HOB header and the 16-byte GUID that makes 65529, which rounds up to 65536 at the next
  // multiple of 8, one more than a 16-bit length holds. The file stays far below the 1 MiB cap, so
  // it is the length check that must refuse it.
  return start + std::string(digits, '0') + end;
}

// `count` arguments, a word each, as a script gone wrong may pass.
std::vector<std::string> ManyWords(size_t count) {
  // The 1200 words of the table, word0 to word1199, come to 8490 characters before any spaces. An
  // echo of them all would break the 600-character limit of the test, so the message has to cut
  // the words and still give their full count.
  std::vector<std::string> words;
  for (size_t word = 0; word < count; ++word) words.push_back("word" + std::to_string(word));
  return words;
}

// `depth` lists, one inside the other, around `inner`.
std::string Nested(size_t depth, const std::string& inner) {
  // Nested(2, "1") gives [[1]], and an empty `inner` leaves an empty list in the middle, which is
  // still valid JSON. The brackets balance at any depth, so the refusal must come from the key
  // that holds the list and not from a syntax error.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects, each the value of the key "k" of the one around it, around `inner`.
std::string NestedObjects(size_t depth, const std::string& inner) {
  // NestedObjects(2, "1") gives {"k": {"k": 1}}. The opening is six characters long and is
  // appended level by level, while the closing is a single brace that can be repeated by count. At
  // depth 5000 the text is 35001 characters, well within the size limit for a scenario file.
  std::string text;
  for (size_t level = 0; level < depth; ++level) text += R"({"k": )";
  return text + inner + std::string(depth, '}');
}

// Empty on purpose: it only ties the row type to TEST_P. The rows need no common setup, and the
// test body makes what it needs from GetParam().
class BadCommandLineTest : public testing::TestWithParam<BadCommandLine> {};

// A refused command line boots nothing (nothing on standard output) and says why in one line.
TEST_P(BadCommandLineTest, ExitsTwoWithOneLineOnStandardError) {
  // The file is made for every row, empty where the row has no scenario, but it is passed to the
  // runner only below. It is held for the whole body because its path is needed twice, for the run
  // and for the expected message.
  const TempFile file("bad-scenario.json", GetParam().scenario.value_or(""));
  std::vector<std::string> arguments = GetParam().arguments;
  // Asks whether a scenario is present, not whether it has text, so the row with "" still passes
  // its empty file. The option goes last, behind whatever the row gives, which lets rows pair a
  // good line with a bad file and the other way round.
  if (GetParam().scenario) arguments.insert(arguments.end(), {"--scenario", file.path()});
  const ProcessResult result = RunRunner(arguments);
  // Status 2 is kept for a refused command line or scenario. A run that started and failed gives
  // 1, and a machine that lacks something gives 4, so a mix-up of the causes shows here.
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  // Has to be an ASSERT: the checks below call back() and step one back from end(), and both are
  // undefined on an empty string.
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.back(), '\n') << result.err;
  // Together with the check of the last character, a count of one means that the single line feed
  // is the one that ends the message. Text after it or a second line would fail one of the two
  // checks.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_GT(result.err.size(), 20u) << "not a clear message: " << result.err;
  // Short whatever it refuses, and nothing in it that a terminal would act on.
  EXPECT_LT(result.err.size(), 600u) << result.err;
  // The search stops before the last character, since the closing line feed is itself below 0x20.
  // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and count as a
  // control character, though it is allowed here.
  const auto control = std::find_if(result.err.begin(), result.err.end() - 1, [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte < 0x20 || byte == 0x7F;
  });
  // Without a hit, find_if returns the end of the range it was given, which is end() - 1 and not
  // end(). With a hit, the distance from begin() tells the offset of the offending character.
  EXPECT_EQ(control, result.err.end() - 1)
      << "control character at " << (control - result.err.begin()) << ": " << result.err;
  // Rows that state no text are done once the general form has been checked.
  if (GetParam().names == nullptr) return;
  // For a scenario row the file's path and the key path must stand right after one another, as in
  // "scenario file PATH: fail[1]", so a key mentioned elsewhere in the message does not count.
  // Rows that name a file in their own arguments, such as /dev/zero, have to spell out the whole
  // text in `names`.
  const std::string named = GetParam().scenario
                                ? "scenario file " + file.path() + ": " + GetParam().names
                                : std::string(GetParam().names);
  // Looks for a part of the message, so `names` may stop early and leave the rest of the wording
  // free.
  EXPECT_NE(result.err.find(named), std::string::npos) << "names " << named << ": " << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Runner, BadCommandLineTest,
    testing::Values(
        BadCommandLine{"UnknownOption", {"--bogus"}},
        BadCommandLine{"StrayArgument", {"AllocatePool"}},
        // Read to its cap, not until memory runs out.
        BadCommandLine{"ScenarioFileWithoutAnEnd",
                       {"--scenario", "/dev/zero"},
                       std::nullopt,
                       "scenario file /dev/zero: cannot be read: it is larger than 1 MiB"},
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
        // What a failing call writes: a service with an output only, an error only, a value.
        BadCommandLine{"WritesForAServiceWithoutAnOutput",
                       {"--fail", "FreePool,writes=0x1000"},
                       std::nullopt,
                       "has no output"},
        BadCommandLine{"WritesWithAWarning",
                       {"--fail", "AllocatePool=0x4,writes=0x1000"},
                       std::nullopt,
                       "warning"},
        BadCommandLine{"WritesWithoutAValue", {"--fail", "AllocatePool,writes="}},
        BadCommandLine{"WritesBeyond64Bits",
                       {"--fail", "GetSmstLocation,writes=0x10000000000000000"}},
        BadCommandLine{"RuntimePoolOnFourBytes",
                       {"--runtime-pool-alignment", "4"},
                       std::nullopt,
                       "neither page nor 8"},
        BadCommandLine{"InstalledBeforeDispatchNotAGuid",
                       {"--installed-before-dispatch", "8F3A9C2E-5B1D-4E6F-9A7B"},
                       std::nullopt,
                       "--installed-before-dispatch 8F3A9C2E-5B1D-4E6F-9A7B: "
                       "\"8F3A9C2E-5B1D-4E6F-9A7B\" is not a GUID"},
        BadCommandLine{"InstalledBeforeDispatchNotAGuidInAFile",
                       {},
                       R"({"installed_before_dispatch": ["11111111-2222-3333-4444-555555555555",
                                                         "nope"]})",
                       "installed_before_dispatch[1]: \"nope\" is not a GUID"},
        BadCommandLine{"UnknownFaultSuffix",
                       {"--fail", "AllocatePool,output=1"},
                       std::nullopt,
                       "writes=VALUE"},
        // A fault answers an error or a warning; success would inject nothing.
        BadCommandLine{"FaultOfSuccess", {"--fail", "AllocatePool=0"}, std::nullopt, "success"},
        // Registers below 0x30 are the chip's, not a logical device's.
        BadCommandLine{
            "SuperIoGlobalRegister", {"--superio", "3:0x07=5"}, std::nullopt, "global register"},
        BadCommandLine{"FlagWithValue", {"--json=1"}, std::nullopt, "--json takes no value"},
        BadCommandLine{"EndOfOptions", {"--", "x"}, std::nullopt, "\"--\""},
        BadCommandLine{"WordAfterOptions", {"--json", "x"}, std::nullopt, "unexpected argument"},
        BadCommandLine{"UnknownUartState", {"--uart", "com1=jammed"}, std::nullopt, "stuck"},
        BadCommandLine{
            "UnknownUartModel", {"--uart-model", "com1=8250"}, std::nullopt, "16550-early"},
        BadCommandLine{"UartModelOfNoPort", {"--uart-model", "com3=16450"}},
        BadCommandLine{"WatchdogOfNoTime", {"--watchdog", "0"}},
        BadCommandLine{"WatchdogNotANumber", {"--watchdog", "soon"}},
        BadCommandLine{"WallLimitOfNoTime", {"--image", "--wall-limit", "0"}},
        BadCommandLine{"WallLimitPastADay", {"--image", "--wall-limit", "86401"}},
        BadCommandLine{"WallLimitOnTheHostBuild",
                       {"--wall-limit", "5"},
                       std::nullopt,
                       "the host build's boots run without a wall-clock limit"},
        BadCommandLine{"NoBoots", {"--boots", "0"}},
        BadCommandLine{"BootsNotANumber", {"--boots", "many"}},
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
        BadCommandLine{"BreakpointWithoutAction", {"--breakpoint"}},

        BadCommandLine{"HobListUnknownWord", {"--hob-list", "some"}},
        BadCommandLine{"HobListWithoutValue", {"--hob-list"}},
        BadCommandLine{"SmmHobListWordCase", {"--smm-hob-list", "None"}},
        BadCommandLine{"SmmHobListGivenTwice",
                       {"--smm-hob-list", "none", "--smm-hob-list", "none"}},
        BadCommandLine{"FrequencyNotANumber", {"--tsc-frequency-hob", "fast"}},
        BadCommandLine{"FrequencyBeyond64Bits", {"--tsc-frequency-hob", "0x10000000000000000"}},
        BadCommandLine{"FrequencyEmpty", {"--tsc-frequency-hob", ""}},
        BadCommandLine{"EndOfDxeSwitchedOff", {"--end-of-dxe=false"}},
        BadCommandLine{"PmTimerPast24Bits", {"--pm-timer-start", "0x1000000"}},
        BadCommandLine{"PmTimerNegative", {"--pm-timer-start", "-1"}},
        BadCommandLine{"PmTimerWithoutValue", {"--pm-timer-start"}},
        BadCommandLine{"ScenarioWithoutFile", {"--scenario"}},
        BadCommandLine{"ScenarioFileMissing",
                       {"--scenario", "/nonexistent/scenario.json"},
                       std::nullopt,
                       "scenario file /nonexistent/scenario.json: cannot be read"},
        BadCommandLine{"ScenarioFileIsADirectory",
                       {"--scenario", "/"},
                       std::nullopt,
                       "scenario file /: cannot be read"},

        BadCommandLine{"ScenarioNotJson", {}, R"({"marker": })", "not JSON"},
        BadCommandLine{"ScenarioEmpty", {}, "", "not JSON"},
        // A string whose shown part ends inside a UTF-8 character (found by fuzzing: writing the
        // refusal ended the runner).
        BadCommandLine{"ScenarioStringCutInsideACharacter",
                       {},
                       "\"" + std::string(39, 'x') + "\xC3\xA9\"",
                       "holds the string"},
        // A number the JSON reader cannot hold (found by fuzzing: it ended the runner).
        BadCommandLine{
            "ScenarioNumberOverflow", {}, R"({"watchdog": 1e999999})", "not JSON: number overflow"},
        // The example of the documentation, comments and all, is not JSON.
        BadCommandLine{"ScenarioWithComments", {}, "{\"marker\": 4  // the byte\n}", "not JSON"},
        BadCommandLine{"ScenarioNotAnObject", {}, R"(["marker", 4])", "holds a list"},
        // Nesting deep enough to end a reader that recursed (found by a reviewer: SIGSEGV).
        BadCommandLine{"ScenarioAddressNestedTenThousandDeep",
                       {},
                       R"({"pci": [{"address": )" + Nested(10000, "") + "}]}",
                       "pci[0].address[0][0]"},
        BadCommandLine{"ScenarioBarKindNestedTenThousandDeep",
                       {},
                       R"({"pci": [{"address": "1:00.0", "bars": [{"index": 0, "size": 8,
                           "kind": )" +
                           Nested(10000, "\"io\"") + "}]}]}",
                       "pci[0].bars[0].kind[0]"},
        BadCommandLine{"ScenarioObjectsNestedDeep",
                       {},
                       R"({"cmos": )" + NestedObjects(5000, "1") + "}",
                       "cmos.k.k.k"},
        // The last one would win in silence.
        BadCommandLine{"ScenarioKeyTwice",
                       {},
                       R"({"marker": 4, "json": true, "marker": 5})",
                       "marker: the key is given twice"},
        BadCommandLine{"ScenarioNestedKeyTwice",
                       {},
                       R"({"pci": [{"address": "1:00.0", "registers": {"0x10": 1, "0x10": 2}}]})",
                       "pci[0].registers.0x10: the key is given twice"},
        BadCommandLine{"ScenarioSameKeyInTwoObjects",
                       {},
                       R"({"hob_list": [{"type": "end"}, {"type": "end"}], "type": 1})",
                       "type: unknown key"},
        // A NUL ends the text for C strings; what follows would be taken in silence.
        BadCommandLine{"ScenarioBytesAfterANul",
                       {},
                       std::string("{\"marker\": 4}\n\0{\"marker\": 5}", 28),
                       "a NUL byte at offset 14 (line 2)"},
        BadCommandLine{"ScenarioNulAtTheEnd",
                       {},
                       std::string("{\"marker\": 4}\0", 14),
                       "a NUL byte at offset 13"},
        // Shown escaped, whole in the message rather than cut at the NUL or acted on by the
        // terminal.
        BadCommandLine{"ScenarioKeyWithControlCharacters",
                       {},
                       R"({"marker\u0000\r\u001b[2J\u009b": 4})",
                       "marker\\0\\r\\x1b[2J\\u009b: unknown key"},
        BadCommandLine{"ScenarioStringWithControlCharacters",
                       {},
                       R"({"breakpoint": "halt\u0000\r\u001b]0;title\u0007"})",
                       "breakpoint: \"halt\\0\\r\\x1b]0;title\\x07\" is neither resume nor halt"},
        BadCommandLine{
            "ScenarioLongStringCut",
            {},
            R"({"breakpoint": ")" + std::string(5000, 'h') + "\"}",
            "breakpoint: \"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh...\" is neither"},
        BadCommandLine{"ScenarioStringNotUtf8", {}, "{\"breakpoint\": \"h\xFF\xC3\"}", "not JSON"},
        BadCommandLine{"ArgumentWithControlCharacters",
                       {"--fail", "AllocatePool=\r\x1b[2J"},
                       std::nullopt,
                       "\"\\r\\x1b[2J\" is not a status"},
        BadCommandLine{"StrayWordsWithControlCharacters",
                       {"--json", "a\rb", "\x1b[31m"},
                       std::nullopt,
                       "\"a\\rb \\x1b[31m\" (2 arguments)"},
        BadCommandLine{"TwelveHundredStrayWords", ManyWords(1200), std::nullopt,
                       "(1200 arguments)"},
        BadCommandLine{"UnknownOptionWithAnEscape", {"--js\x1bon"}, std::nullopt, "--js\\x1bon"},
        BadCommandLine{"ScenarioUnknownKey", {}, R"({"colour": 1})", "colour"},
        BadCommandLine{"ScenarioKeyWithDashes", {}, R"({"baud-select": 4})", "baud-select"},
        BadCommandLine{"ScenarioScenarioKey", {}, R"({"scenario": "other.json"})", "scenario"},
        BadCommandLine{"ScenarioPciRegisterPast0xFFF",
                       {},
                       R"({"pci": [{"address": "1:00.0", "registers": {"0x1000": 1}}]})",
                       "pci[0].registers.0x1000"},
        BadCommandLine{"ScenarioFlagNotABoolean", {}, R"({"end_of_dxe": "yes"})", "end_of_dxe"},
        BadCommandLine{"ScenarioJsonFlagAsNumber", {}, R"({"json": 1})", "json"},
        BadCommandLine{"ScenarioNumberAsBoolean", {}, R"({"marker": true})", "marker"},
        BadCommandLine{"ScenarioNumberAsFraction", {}, R"({"marker": 4.5})", "marker"},
        BadCommandLine{"ScenarioNumberAsList", {}, R"({"pm_timer_start": [1]})", "pm_timer_start"},
        BadCommandLine{"ScenarioFailNotAList", {}, R"({"fail": "AllocatePool"})", "fail"},
        BadCommandLine{
            "ScenarioFailEntryNotAString", {}, R"({"fail": ["FreePool", 3]})", "fail[1]"},
        BadCommandLine{"ScenarioCmosNotAnObject", {}, R"({"cmos": [1]})", "cmos"},
        BadCommandLine{"ScenarioCmosValueNull", {}, R"({"cmos": {"0x6F": null}})", "cmos.0x6F"},
        BadCommandLine{"ScenarioUartStateAnObject", {}, R"({"uart": {"com1": {}}})", "uart.com1"},
        BadCommandLine{"ScenarioBreakpointAsNumber", {}, R"({"breakpoint": 1})", "breakpoint"},
        BadCommandLine{"ScenarioImageAsNumber", {}, R"({"image": 1})", "image"},
        BadCommandLine{"ScenarioImageAndModule",
                       {},
                       R"({"image": true, "module": "a.so"})",
                       "image and module"},
        BadCommandLine{"ScenarioValueOutOfRange", {"--json"}, R"({"marker": 256})", "marker"},
        BadCommandLine{
            "ScenarioPmTimerPast24Bits", {}, R"({"pm_timer_start": 16777216})", "pm_timer_start"},
        BadCommandLine{"ScenarioFrequencyUnknownWord",
                       {},
                       R"({"tsc_frequency_hob": "off"})",
                       "tsc_frequency_hob"},
        BadCommandLine{
            "ScenarioHobListUnknownWord", {}, R"({"smm_hob_list": "empty"})", "smm_hob_list"},
        BadCommandLine{
            "ScenarioHobListAnObject", {}, R"({"hob_list": {"type": "end"}})", "hob_list"},
        BadCommandLine{"ScenarioHobNotAnObject", {}, R"({"hob_list": [3]})", "hob_list[0]"},
        BadCommandLine{"ScenarioHobUnknownKey",
                       {},
                       R"({"hob_list": [{"type": "end", "colour": 1}]})",
                       "hob_list[0].colour"},
        BadCommandLine{
            "ScenarioHobWithoutType", {}, R"({"hob_list": [{"length": 8}]})", "hob_list[0]"},
        BadCommandLine{"ScenarioHobTypeBeyond16Bits",
                       {},
                       R"({"hob_list": [{"type": 65536}]})",
                       "hob_list[0].type"},
        BadCommandLine{"ScenarioHobTypeUnknownWord",
                       {},
                       R"({"hob_list": [{"type": "handoff"}]})",
                       "hob_list[0].type"},
        BadCommandLine{"ScenarioHobTypeAsBoolean",
                       {},
                       R"({"hob_list": [{"type": true}]})",
                       "hob_list[0].type"},
        BadCommandLine{
            "ScenarioGuidHobWithoutName", {}, R"({"hob_list": [{"type": "guid"}]})", "hob_list[0]"},
        BadCommandLine{"ScenarioBadGuid",
                       {},
                       R"({"hob_list": [{"type": "guid", "name": "3FCA54F6-E1A2-4B20-BE76"}]})",
                       "hob_list[0].name"},
        BadCommandLine{"ScenarioGuidWithBraces",
                       {},
                       R"({"smm_hob_list": [{"type": "end"}, {"type": "guid",
                           "name": "{3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA}"}]})",
                       "smm_hob_list[1].name"},
        BadCommandLine{"ScenarioOddHexDigits",
                       {},
                       R"({"hob_list": [{"type": 3, "data": "009"}]})",
                       "hob_list[0].data"},
        BadCommandLine{"ScenarioDataNotHex",
                       {},
                       R"({"hob_list": [{"type": 3, "data": "0x12"}]})",
                       "hob_list[0].data"},
        BadCommandLine{"ScenarioDataAsNumber",
                       {},
                       R"({"hob_list": [{"type": 3, "data": 12}]})",
                       "hob_list[0].data"},
        BadCommandLine{"ScenarioLengthPastFFFF",
                       {},
                       R"({"hob_list": [{"type": 3, "length": 48}, {"type": "end"},
                                        {"type": 3, "length": 65536}]})",
                       "hob_list[2].length"},
        BadCommandLine{"ScenarioLengthNegative",
                       {},
                       R"({"hob_list": [{"type": 3, "length": -8}]})",
                       "hob_list[0].length"},
        // 65505 bytes of data with the name and header do not fit HobLength once padded.
        BadCommandLine{"ScenarioDataPastTheLongestHob",
                       {},
                       WithDigits(R"({"hob_list": [{"type": "guid",
                                      "name": "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA", "data": ")",
                                  2 * 65505, R"("}]})"),
                       "hob_list[0].data"},
        BadCommandLine{"ScenarioNameOnANumberedHob",
                       {},
                       R"({"hob_list": [{"type": 4,
                           "name": "3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA"}]})",
                       "hob_list[0].name"},
        BadCommandLine{"ScenarioDataOnTheEnd",
                       {},
                       R"({"hob_list": [{"type": "end", "data": "00"}]})",
                       "hob_list[0].data"},
        BadCommandLine{"ScenarioSmmTableNotAList",
                       {},
                       R"({"smm_configuration_table": "hob_list"})",
                       "smm_configuration_table"},
        BadCommandLine{"ScenarioSmmTableUnknownEntry",
                       {},
                       R"({"smm_configuration_table": ["hob_list", "acpi"]})",
                       "smm_configuration_table[1]"},
        // A good command line does not save a bad file, nor a good file a bad command line.
        BadCommandLine{
            "ScenarioBadBesideAGoodLine", {"--marker", "4"}, R"({"marker": "four"})", "marker"},
        BadCommandLine{"BadLineBesideAGoodScenario", {"--marker", "four"}, R"({"marker": 4})"},
        // What QEMU's q35 board cannot express is refused before anything boots, whether or not
        // QEMU is installed, naming where it was given.
        BadCommandLine{"QemuAndImage", {"--qemu", "--image"}, std::nullopt, "--image and --qemu"},
        BadCommandLine{"QemuWithUart",
                       {"--qemu", "--uart", "com1=9600"},
                       std::nullopt,
                       "--uart com1=9600: the QEMU target"},
        BadCommandLine{"QemuWithUartModel",
                       {"--qemu", "--uart-model", "com2=16450"},
                       std::nullopt,
                       "--uart-model com2=16450: the QEMU target"},
        BadCommandLine{"QemuWithSuperIo",
                       {"--qemu", "--superio", "3:0x30=1"},
                       std::nullopt,
                       "--superio 3:0x30=1: the QEMU target"},
        BadCommandLine{"QemuWithMarker",
                       {"--qemu", "--marker", "4"},
                       std::nullopt,
                       "--marker: the QEMU target"},
        BadCommandLine{
            "QemuWithTrace", {"--trace", "--qemu"}, std::nullopt, "--trace: the QEMU target"},
        BadCommandLine{"QemuWithPcieWindow",
                       {"--qemu", "--pcie-window", "0x90000000"},
                       std::nullopt,
                       "--pcie-window: the QEMU target"},
        BadCommandLine{"QemuWithModule",
                       {"--qemu", "--module", "a.so"},
                       std::nullopt,
                       "--module: the QEMU target"},
        BadCommandLine{
            "QemuWithBoots", {"--qemu", "--boots", "2"}, std::nullopt, "--boots: the QEMU target"},
        BadCommandLine{"QemuWithTimeline",
                       {"--qemu", "--timeline", "t.svg"},
                       std::nullopt,
                       "--timeline: the QEMU target"},
        BadCommandLine{"QemuWithPmTimerStart",
                       {"--qemu", "--pm-timer-start", "5"},
                       std::nullopt,
                       "--pm-timer-start: the QEMU target"},
        BadCommandLine{"QemuWithLeapPolls",
                       {"--qemu", "--leap-polls"},
                       std::nullopt,
                       "--leap-polls: the QEMU target"},
        BadCommandLine{
            "QemuWithCr4", {"--qemu", "--cr4", "0x800000"}, std::nullopt, "--cr4: the QEMU target"},
        BadCommandLine{"QemuWithScenarioPci",
                       {"--qemu"},
                       R"({"pci": [{"address": "1:00.0"}]})",
                       "pci: the QEMU target"},
        BadCommandLine{"QemuWithScenarioUart",
                       {"--qemu"},
                       R"({"uart": {"com2": "absent"}})",
                       "uart.com2: the QEMU target"},
        BadCommandLine{"QemuWithDescribedHobList",
                       {"--qemu"},
                       R"({"hob_list": [{"type": "end"}]})",
                       "hob_list: the QEMU target"},
        BadCommandLine{
            "QemuWithScenarioImage", {"--qemu"}, R"({"image": true})", "image and --qemu"},
        BadCommandLine{"QemuFromTheScenarioWithAMarker",
                       {},
                       R"({"qemu": true, "marker": 4})",
                       "marker: the QEMU target"},
        BadCommandLine{"QemuFromTheScenarioWithATrace",
                       {"--json"},
                       R"({"qemu": "a.efi", "trace": true})",
                       "trace: the QEMU target"},
        // A setting that the run as it stands cannot apply is refused, not taken in silence.
        BadCommandLine{"ImageIoOnTheHostBuild",
                       {"--image-io", "direct"},
                       std::nullopt,
                       "--image-io: \"direct\" cannot apply"},
        BadCommandLine{"ImageIoTrappedOnTheHostBuild",
                       {"--image-io", "trapped"},
                       std::nullopt,
                       "--image-io: \"trapped\" cannot apply"},
        BadCommandLine{"ImageIoWithBootsOnTheHostBuild",
                       {"--boots", "2", "--image-io", "direct"},
                       std::nullopt,
                       "--image-io: \"direct\" cannot apply"},
        BadCommandLine{"ImageIoWithAHostModule",
                       {"--module", "a.so", "--image-io", "trapped"},
                       std::nullopt,
                       "--image-io: \"trapped\" cannot apply"},
        BadCommandLine{"ImageIoOnQemu",
                       {"--qemu", "--image-io", "trapped"},
                       std::nullopt,
                       "--image-io: \"trapped\" cannot apply: the QEMU target"},
        BadCommandLine{"ScenarioImageIoOnTheHostBuild",
                       {},
                       R"({"image_io": "direct"})",
                       "image_io: \"direct\" cannot apply"},
        // The line's module wins over the file's image, and with it goes the image's access mode.
        BadCommandLine{"ScenarioImageIoBesideTheLinesModule",
                       {"--module", "a.so"},
                       R"({"image": true, "image_io": "direct"})",
                       "image_io: \"direct\" cannot apply"},
        BadCommandLine{"ScenarioImageIoOnQemu",
                       {"--qemu"},
                       R"({"image_io": "trapped"})",
                       "image_io: \"trapped\" cannot apply"},
        BadCommandLine{"Cr4OnTheHostBuild",
                       {"--cr4", "0x100000"},
                       std::nullopt,
                       "--cr4: \"0x100000\" cannot apply"},
        BadCommandLine{"ScenarioCr4BesideTheLinesModule",
                       {"--module", "a.so"},
                       R"({"image": true, "cr4": 2})",
                       "cr4: \"2\" cannot apply"},
        BadCommandLine{"FrequencyHobWithNeitherDefaultList",
                       {"--hob-list", "none", "--smm-hob-list", "none", "--tsc-frequency-hob", "5"},
                       std::nullopt,
                       "--tsc-frequency-hob: \"5\" cannot apply"},
        BadCommandLine{"ScenarioFrequencyHobBesideADescribedList",
                       {"--smm-hob-list", "none"},
                       R"({"hob_list": [{"type": "end"}], "tsc_frequency_hob": 5})",
                       "tsc_frequency_hob: \"5\" cannot apply"},
        BadCommandLine{"UartModelAtAnAbsentPort",
                       {"--uart", "com2=absent", "--uart-model", "com2=16450"},
                       std::nullopt,
                       "--uart-model com2=16450: cannot apply"},
        BadCommandLine{"ScenarioUartModelAtAPortTheLineMakesAbsent",
                       {"--uart", "com1=absent"},
                       R"({"uart_model": {"com1": "16550-early"}})",
                       "uart_model.com1: cannot apply"}),
    [](const testing::TestParamInfo<BadCommandLine>& info) { return info.param.what; });

// A long argument comes back cut, not whole and twice.
TEST(RunnerRefusalTest, CutsWhatItEchoes) {
  // The argument alone is far over the 600 characters allowed below, so the test passes only if
  // the runner shortens what it repeats.
  const ProcessResult result = RunRunner({"--fail", std::string(100000, 'A')});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_LT(result.err.size(), 600u) << "the argument is 100000 characters long";
  // Shows that the argument was cut and marked as cut, and not merely left out: a message without
  // any of it would meet the length limit too.
  EXPECT_NE(result.err.find("AAA..."), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

// A timeline over a file the run reads would destroy it: refused before anything is written,
// however the two names are spelled, the file left as it was.
TEST(RunnerRefusalTest, TimelineThatIsAnInputIsRefused) {
  // The contents are a valid scenario, so the timeline is the only thing left for the runner to
  // refuse.
  const TempFile scenario("input-scenario.json", R"({"json": true})");
  // The path is taken apart to spell it a second way. With the file in /tmp, the second row builds
  // /tmp/./../tmp/NAME, which differs as a string but leads to the same file, so a plain
  // comparison of the two names would miss it.
  const std::filesystem::path path = scenario.path();
  const std::string folder = path.parent_path().string();
  const std::string file_name = path.filename().string();
  // This scenario's timeline is the bare name of the scenario file itself, so the text must match
  // the name TempFile gives it: "runner-", the id of this test process, and the name passed in. If
  // that naming scheme changes, this text has to change with it, or the timeline would point to
  // another file. The row for it expects the full path in the message although only the bare name
  // is given.
  const TempFile naming_itself(
      "input-itself.json",
      R"({"timeline": "runner-)" + std::to_string(::getpid()) + R"(-input-itself.json"})");
  // An image and a host module under names a timeline may take.
  const TempFile image("input-image.svg");
  // Works on a copy, so that a runner that fails to refuse overwrites the copy and not the image
  // the other tests boot. With its default options copy_file throws if the target exists, so a
  // TempFile made without contents must only choose a name and not create the file.
  std::filesystem::copy_file(NAMEBUFFER_IMAGE, image.path());
  const TempFile module("input-module.json");
  // Again a copy, for the same reason, and again the target must not exist yet.
  std::filesystem::copy_file(NAMEBUFFER_MODULE, module.path());
  const TempFile link("input-link.json");
  // A second directory entry that leads to the scenario file. Its path has nothing in common with
  // the target's file name, so the runner can only catch it by following the link.
  std::filesystem::create_symlink(path, link.path());
  struct Row {
    // Complete as given: unlike in the refusal table, nothing is appended, so a row must carry its
    // own --scenario.
    std::vector<std::string> arguments;
    std::string input;  // the file that must stay as it was
    std::string names;  // what the message must name
  };
  // The paths are known only once the files exist, which is why these rows are a local array and
  // not a parameterized table. An option is expected with its dashes, as in "--timeline:", and a
  // key from the scenario file without them, as in ": timeline:". In the row with the link, the
  // file to be guarded is the link's target.
  const Row rows[] = {
      {{"--scenario", path.string(), "--timeline", path.string()},
       path.string(),
       "--timeline: \"" + path.string() + "\" is the scenario file"},
      {{"--scenario", path.string(), "--timeline",
        folder + "/./../" + path.parent_path().filename().string() + "/" + file_name},
       path.string(),
       "is the scenario file"},
      {{"--scenario", path.string(), "--timeline", link.path()},
       path.string(),
       "is the scenario file"},
      {{"--scenario", naming_itself.path()},
       naming_itself.path(),
       ": timeline: \"" + naming_itself.path() + "\" is the scenario file"},
      {{"--image", image.path(), "--timeline", image.path()}, image.path(), "is the image"},
      {{"--module", module.path(), "--timeline", module.path()}, module.path(), "is the module"},
  };
  for (const Row& row : rows) {
    // Read anew for each row, because several rows share one scenario file. If an earlier row
    // changed it, a later one is still judged by what it did itself.
    const std::string before = ReadFile(row.input);
    const ProcessResult result = RunRunner(row.arguments);
    // The checks are EXPECTs with the row's details attached, so a failing row is identified and
    // the remaining ones still run.
    EXPECT_EQ(result.exit_status, 2) << Joined(row.arguments) << ": " << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(row.names), std::string::npos) << row.names << ": " << result.err;
    // The refusal alone is not enough, as the file could have been opened for writing and emptied
    // first. The runner has ended by now, so this sees everything it did to the file.
    EXPECT_EQ(ReadFile(row.input), before) << row.input;
  }
}

// One row of the table of environments. Its words are pasted into a shell command and not passed
// as separate arguments, so quotes, variables and redirections in them take effect.
struct BrokenEnvironment {
  // Serves as the test's name and also as the end of the error file's name. That path goes into
  // the shell command unquoted, so it must hold no spaces or characters special to a shell.
  const char* what;
  // The shell's words around the runner: before it (variables) and after it (arguments).
  const char* before;
  // May end with a redirection of standard output, such as ">/dev/full" or ">&-". Standard error
  // belongs to the test, which adds its own "2>" after these words, so a row should not redirect
  // it.
  const char* after;
  // What the message must name: the file and the cause.
  const char* names = nullptr;
};

// Shows a fixed name for the program, whatever path the build gave it, so the output reads the
// same from any build folder.
void PrintTo(const BrokenEnvironment& row, std::ostream* out) {
  *out << row.before << " namebuffer-run " << row.after;
}

// Carries no state. It exists to give TEST_P a type of its own for these rows.
class BrokenEnvironmentTest : public testing::TestWithParam<BrokenEnvironment> {};

// What the run needs but the machine lacks is told apart from a wrong command line: status 4,
// one line on standard error, no report.
TEST_P(BrokenEnvironmentTest, ExitsFourWithOneLineOnStandardError) {
  // The row's name keeps the files of different rows apart, so rows run at the same time do not
  // write to the same one. TempDir() already ends with a separator.
  const std::string err_path = testing::TempDir() + "broken-environment-" + GetParam().what;
  // The redirection applies to the runner alone, and the echo after the semicolon runs whatever
  // the outcome, with $? still holding the runner's status. As the echo uses the shell's own
  // standard output, the status comes through even when the runner's output is closed or full. In
  // the row with env, the changed PATH reaches only the runner, which therefore has to be given by
  // path and not by bare name.
  const std::string command = std::string(GetParam().before) + " " + NAMEBUFFER_RUN + " " +
                              GetParam().after + " 2>" + err_path + "; echo \"exit $?\"";
  const std::string out = runner_test::RunProcess("/bin/sh", {"-c", command}).out;
  std::stringstream err_text;
  // The temporary stream lives until the end of the statement, so its buffer can be read here. An
  // empty file leaves the text empty.
  err_text << std::ifstream(err_path).rdbuf();
  const std::string err = err_text.str();
  // Comes after the text has been read and before the checks, so no file stays behind whether the
  // row passes or fails.
  std::remove(err_path.c_str());
  // The exact comparison checks two things at once: the status is 4, and a runner whose output was
  // not redirected printed nothing before the echo.
  EXPECT_EQ(out, "exit 4\n") << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  if (GetParam().names != nullptr) {
    EXPECT_NE(err.find(GetParam().names), std::string::npos) << err;
  }
  // The last character is left out because it should be the line feed. The check for an empty text
  // is needed since the EXPECTs above do not stop the test, and end() - 1 would then lie before
  // begin().
  EXPECT_FALSE(
      std::any_of(err.begin(), err.end() - (err.empty() ? 0 : 1),
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }))
      << "control characters in: " << err;
}

// On Linux /dev/full can be opened but refuses every write, so those rows fail only when the
// output is written, and /dev/zero never reaches an end. In the row with the escape, the shell
// receives \033, its printf turns that into the byte 0x1B, and the message must show it as the
// four characters \x1b; the "b" behind them is the file's own.
INSTANTIATE_TEST_SUITE_P(
    Runner, BrokenEnvironmentTest,
    testing::Values(
        BrokenEnvironment{"MissingImage", "", "--json --image /nonexistent-directory/none.efi",
                          "cannot read image /nonexistent-directory/none.efi: No such file"},
        BrokenEnvironment{"ImageIsADirectory", "", "--json --image /",
                          "cannot read image /: it is a directory"},
        BrokenEnvironment{"UnwritableTimeline", "",
                          "--json --timeline /nonexistent-directory/boot.json"},
        // The path is named with its control characters escaped.
        BrokenEnvironment{"UnwritableTimelineWithAnEscape", "",
                          "--json --timeline \"$(printf '/nonexistent-directory/a\\033b.json')\"",
                          "cannot write the timeline /nonexistent-directory/a\\x1bb.json"},
        BrokenEnvironment{"QemuNotOnPath",
                          "env PATH=/nonexistent-directory NAMEBUFFER_QEMU=", "--json --qemu"},
        BrokenEnvironment{"ReportToAFullDevice", "", "--json >/dev/full"},
        BrokenEnvironment{"UsageToAFullDevice", "", "--help >/dev/full"},
        BrokenEnvironment{"VersionToAFullDevice", "", "--version >/dev/full"},
        BrokenEnvironment{"ImageWithoutAnEnd", "", "--json --image /dev/zero"},
        BrokenEnvironment{"ReportToAClosedOutput", "", "--json >&-"}),
    [](const testing::TestParamInfo<BrokenEnvironment>& info) { return info.param.what; });

// Help is an ordinary success: status 0, the text on standard output, and nothing on standard
// error, where the refusals go.
TEST(RunnerHelpTest, PrintsUsageOnStandardOutputAndExitsZero) {
  const ProcessResult result = RunRunner({"--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  // A hand-kept list of options and of the forms of their values. The search is for plain
  // substrings, so neither their order nor the layout of the help is fixed, and an option added to
  // the runner is checked only once it is added here.
  for (const char* expected : {"--json",
                               "--fail",
                               "SERVICE[=STATUS][@N]",
                               "--cmos",
                               "INDEX=VALUE",
                               "--baud-select",
                               "--superio",
                               "LD:REG=VALUE",
                               "--uart",
                               "PORT=STATE",
                               "--marker",
                               "--print-level",
                               "--sink",
                               "--breakpoint",
                               "resume|halt",
                               "--hob-list",
                               "--smm-hob-list",
                               "default|none",
                               "--tsc-frequency-hob",
                               "HZ|none",
                               "--end-of-dxe",
                               "--pm-timer-start",
                               "--scenario",
                               "--help"}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << " in\n" << result.out;
  }
  // The names come from the board's own table, so a service added there must turn up in the help
  // without an edit to this test.
  for (const std::string service : gBoardServiceNames) {
    EXPECT_NE(result.out.find(service), std::string::npos) << service << " in\n" << result.out;
  }
}

// One boot that is expected to run to its end, with the two results that must agree: the process's
// exit status and the status in the report.
struct BootOutcome {
  const char* what;
  // Holds only what is special to the row. The test puts --json in front, so it should not be
  // repeated here.
  std::vector<std::string> arguments;
  // Follows the top bit of the 64-bit status: 0 for success and for warnings, where it is clear,
  // and 1 for errors, where it is set.
  int exit_status;
  // Compared as text with the report's string, so it needs the 0x prefix and all sixteen digits:
  // "0x4" would not match "0x0000000000000004".
  const char* status;
};

// Leaves out the --json that the test adds, which has to be put back when a row is repeated by
// hand.
void PrintTo(const BootOutcome& outcome, std::ostream* out) { *out << Joined(outcome.arguments); }

// Another empty fixture, so that these rows form a suite apart from the refusals.
class ExitStatusTest : public testing::TestWithParam<BootOutcome> {};

// The exit status follows the status the image returned, as the JSON report gives it.
TEST_P(ExitStatusTest, FollowsReturnedStatus) {
  // The report is read from standard output, so JSON is asked for in every row, before the row's
  // own arguments.
  std::vector<std::string> arguments{"--json"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ProcessResult result = RunRunner(arguments);
  // Checked before the report is parsed, so that a run which printed no report still shows its
  // status and its error text.
  EXPECT_EQ(result.exit_status, GetParam().exit_status) << result.err;
  const nlohmann::json report = ParseReport(result);
  // A missing key gives a null value, which is unequal to any expected string, so it fails the
  // comparison and does not end the test with an exception.
  EXPECT_EQ(report.value("status", nlohmann::json()), GetParam().status);
  // The default is 0 and not null on purpose: a report without the key gives 0 and fails, so only
  // a "halted" that is present and null passes.
  EXPECT_EQ(report.value("halted", nlohmann::json(0)), nullptr);
}

// Error statuses have bit 63 set. The decimal row shows it: 9223372036854775810 is 2^63 + 2, which
// the report writes as 0x8000000000000002 and which exits with 1. The warning 4 has the bit clear
// and exits with 0, although it is not plain success. Call numbers after @ count from 1, so @1
// hits the first call and @1000 lies beyond what a boot makes.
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
