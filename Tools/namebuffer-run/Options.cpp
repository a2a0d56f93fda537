// The command line, read with CLI11 into the settings as given; a scenario file's settings are
// applied first and the command line's over them, with the same checks.
#include "Tools/namebuffer-run/Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Tools/namebuffer-run/OutputFile.h"
#include "Tools/namebuffer-run/QemuTarget.h"
#include "Tools/namebuffer-run/ScenarioFile.h"
#include "Tools/namebuffer-run/Settings.h"
#include "Tools/namebuffer-run/Version.h"

namespace runner {
namespace {

// The texts of the repeatable options, which CLI11 collects in order.
struct RepeatedTexts {
  // Each vector holds the words as typed, unchecked. Order is kept within one option but not
  // between options: the line does not record whether a --cmos stood before or after a --uart.
  std::vector<std::string> faults;
  std::vector<std::string> cmos;
  std::vector<std::string> superio;
  std::vector<std::string> uarts;
  std::vector<std::string> uart_models;
  std::vector<std::string> installed_before_dispatch;
};

// What the command line gives beyond the settings a scenario file may give too.
struct LineOnly {
  RepeatedTexts repeated;
  // Points into the CLI::App that made the option, so it is usable only while that app lives. Its
  // count() is what tells a bare `--image`, whose path stays empty, from no `--image` at all.
  CLI::Option* image = nullptr;  // given: boot the image target
  std::string image_path;        // empty: this tree's image
  CLI::Option* qemu = nullptr;   // given: boot the image on QEMU
  std::string qemu_path;         // empty: this tree's image
  std::optional<Given> scenario_file;
};

// An option given at most once; its value is checked once the whole line has been read, so that
// a bad value is reported the same way wherever it stands.
CLI::Option* AddSingle(CLI::App& app, const std::string& name, std::optional<Given>& given,
                       const std::string& description) {
  // CLI11 keeps the callback and runs it during parse, after this function has returned. So
  // `given` is captured by reference and must outlive the parse, while `name` is copied. CLI11's
  // default policy refuses a second occurrence of the option.
  return app.add_option_function<std::string>(
      name,
      [&given, name](const std::string& value) {
        // The option's name becomes the value's context, the start of a later message about it,
        // such as "--timeline: ...". The text is stored raw, as the check needs it unescaped and
        // uncut.
        given = Given{value, name};
      },
      description);
}

// A flag that a scenario file may also give, and the command line only turn on.
void AddFlag(CLI::App& app, const std::string& name, std::optional<bool>& given,
             const std::string& description) {
  // A flag that is not given leaves `given` empty instead of false, which keeps "not given" apart
  // from "off". Disabling the override makes CLI11 itself reject a form such as `--json=false`.
  app.add_flag_callback(
         name, [&given] { given = true; }, description)
      ->disable_flag_override();
}

// Each value in the context of its option and itself: "--cmos 0x6F=6".
std::vector<Given> Repeated(std::string_view option, const std::vector<std::string>& texts) {
  // Runs after the parse, once CLI11 has filled the vector; no occurrences give an empty result.
  // The raw text is kept for the check, and just the context is escaped and cut by Printable, to
  // 48 characters at most by default.
  std::vector<Given> given;
  for (const std::string& text : texts) {
    given.push_back({text, std::string(option) + " " + Printable(text)});
  }
  return given;
}

// Like the other Add functions here, this registers options and checks no value. The callbacks
// write into `line` when the app parses.
void AddOutputOptions(CLI::App& app, GivenSettings& line) {
  AddFlag(app, "--json", line.json, "print one JSON object instead of the readable report");
  AddFlag(app, "--trace", line.trace,
          "add every port and MMIO access of the boot, in order, and every service call to the "
          "readable report");
  AddSingle(app, "--timeline", line.timeline,
            "also write the boot as a timeline: trace-event JSON when FILE ends in .json, an SVG "
            "picture when it ends in .svg")
      ->type_name("FILE");
}

void AddFaultOptions(CLI::App& app, RepeatedTexts& repeated) {
  // An option bound to a vector would otherwise take every plain word after it. Without extra
  // arguments each --fail takes one: in `--fail A B`, B is left over and is refused as an
  // unexpected argument. The other repeatable options below follow the same rule.
  app.add_option("--fail", repeated.faults,
                 "SERVICE answers STATUS (default EFI_OUT_OF_RESOURCES) on every call, or only "
                 "on its Nth call (1-based); with writes=VALUE the failing call first stores "
                 "VALUE through its output pointer; repeatable")
      ->type_name("SERVICE[=STATUS][@N][,writes=VALUE]")
      ->allow_extra_args(false);
}

void AddConsoleOptions(CLI::App& app, GivenSettings& line, RepeatedTexts& repeated) {
  app.add_option("--cmos", repeated.cmos,
                 "CMOS byte INDEX (0 to 127) holds VALUE before the boot; repeatable")
      ->type_name("INDEX=VALUE")
      ->allow_extra_args(false);
  // This names the same byte as `--cmos 0x6F=VALUE`; the footer states that --cmos wins when both
  // are given. As an example of the bits, VALUE 6 is binary 110, so bits 2:1 hold 3.
  AddSingle(app, "--baud-select", line.baud_select,
            "CMOS byte 0x6F (bits 2:1 choose the console rate)")
      ->type_name("VALUE");
  app.add_option("--superio", repeated.superio,
                 "Super I/O register REG of logical device LD (0 to 15) holds VALUE before the "
                 "boot; repeatable")
      ->type_name("LD:REG=VALUE")
      ->allow_extra_args(false);
  app.add_option("--uart", repeated.uarts,
                 "PORT com1 (0x3F8) or com2 (0x2F8); STATE reset (the default), absent (nothing "
                 "decodes there), stuck (a transmitter that never empties), or BAUD[:LCR] as "
                 "earlier firmware left it (LCR default 0x03, FIFOs on); repeatable, the last one "
                 "for a port wins")
      ->type_name("PORT=STATE")
      ->allow_extra_args(false);
  app.add_option("--uart-model", repeated.uart_models,
                 "the part at PORT: 16550 (with FIFOs, the default), 16450 (without: IIR bits 7:6 "
                 "read 0) or 16550-early (IIR bits 7:6 read 0x80 with FIFOs on); repeatable")
      ->type_name("PORT=MODEL")
      ->allow_extra_args(false);
  AddSingle(app, "--marker", line.marker,
            "the byte at register 0xFC of PCI bus 0, device 0, function 0")
      ->type_name("VALUE");
}

void AddReportingOptions(CLI::App& app, GivenSettings& line) {
  // Least significant first means that a MASK of 0x12345678 corresponds to 0x78 in byte 0x7A, 0x56
  // in 0x7B, 0x34 in 0x7C and 0x12 in 0x7D.
  AddSingle(app, "--print-level", line.print_level,
            "the print level in CMOS bytes 0x7A to 0x7D, least significant first")
      ->type_name("MASK");
  AddSingle(app, "--sink", line.sink,
            "an SMM debug sink, installed before the image starts, that asks for MASK")
      ->type_name("MASK");
  AddSingle(app, "--breakpoint", line.breakpoint,
            "what the processor does at a breakpoint: resume (the default) or halt")
      ->type_name("resume|halt");
}

void AddTargetOptions(CLI::App& app, GivenSettings& line, LineOnly& only) {
  // expected(0, 1) makes the file name optional, so `--image` may stand alone or before another
  // option. The returned pointer is kept because the path alone cannot show that the option was
  // given without a name.
  only.image = app.add_option("--image", only.image_path,
                              "boot the PE32+ image FILE (default: this tree's "
                              "build/image/NameBuffer.efi) instead of the host build")
                   ->type_name("[FILE]")
                   ->expected(0, 1);
  only.qemu = app.add_option("--qemu", only.qemu_path,
                             "boot the image FILE (default: this tree's) on QEMU's q35 board "
                             "through our own ring-0 guest; options the board cannot express "
                             "are refused")
                  ->type_name("[FILE]")
                  ->expected(0, 1);
  AddSingle(app, "--module", line.module_path,
            "boot this host build of the module instead of the default one")
      ->type_name("FILE");
  // 256 MiB is 0x10000000, so the default 0x80000000 is its eighth multiple and 0x88000000 would
  // not be a multiple.
  AddSingle(app, "--pcie-window", line.pcie_window,
            "where the platform decodes its PCI Express configuration window (default "
            "0x80000000; a multiple of 256 MiB)")
      ->type_name("ADDR");
  AddSingle(app, "--cr4", line.cr4,
            "what the image's reads of CR4 answer (default 0; bit 23, shadow stacks, cannot be "
            "given on this machine); the image target only")
      ->type_name("VALUE");
  AddSingle(app, "--image-io", line.image_io,
            "how the image reaches the machine: each port, device-memory and time-stamp access "
            "trapped as it happens (the default), or its lowest access routines sent to the "
            "machine directly, which needs the map beside the image (the default with --boots "
            "where the image has one); the image target only")
      ->type_name("trapped|direct");
  AddSingle(app, "--runtime-pool-alignment", line.runtime_pool_alignment,
            "where runtime-services pool blocks start: on a page boundary (the default), or 8 "
            "bytes past one, 8-byte aligned and no more, as UEFI's AllocatePool promises")
      ->type_name("page|8");
}

// Each --hob-list option keeps its word for the check; the variant also holds a described list,
// which only a scenario file gives.
void AddHobList(CLI::App& app, const std::string& name,
                std::optional<GivenSettings::HobList>& given, const std::string& description) {
  // The same scheme as AddSingle, with a different destination type: the callback's references
  // must last through the parse, and the word is stored without being compared with "default" or
  // "none" here.
  app.add_option_function<std::string>(
         name,
         [&given, name](const std::string& value) {
           given = Given{value, name};
         },
         description)
      ->type_name("default|none");
}

void AddHandOffOptions(CLI::App& app, GivenSettings& line, LineOnly& only) {
  AddHobList(app, "--hob-list", line.hob_list,
             "the boot-time HOB list under the UEFI configuration table: the default platform's "
             "(with the timer's frequency HOB), or none at all");
  AddHobList(app, "--smm-hob-list", line.smm_hob_list,
             "the same for its SMRAM copy under the SMM configuration table");
  AddSingle(app, "--tsc-frequency-hob", line.tsc_frequency_hob,
            "the frequency HOB's 64-bit value in the default lists (default 2000000000), or none "
            "to leave that HOB out")
      ->type_name("HZ|none");
  AddFlag(app, "--end-of-dxe", line.end_of_dxe,
          "after the image entry has returned, install the SMM End-of-DXE protocol, so that "
          "registered notifications run in SMM");
  // Collected as plain texts like the other repeatable options; ParseCommandLine turns them into
  // settings only if there was at least one.
  app.add_option("--installed-before-dispatch", only.repeated.installed_before_dispatch,
                 "install the protocol GUID in the SMM handle database before the module is "
                 "dispatched, as another driver would have, for a firmware file's dependency "
                 "expression to find; repeatable")
      ->type_name("GUID")
      ->allow_extra_args(false);
  AddSingle(app, "--pm-timer-start", line.pm_timer_start,
            "the ACPI PM timer's 24-bit count when the image entry is called (default 0)")
      ->type_name("TICKS");
  // The callback stores just the path. The file is read after the whole line has been parsed, so
  // --scenario may stand anywhere on the line and the other options still win over it.
  AddSingle(app, "--scenario", only.scenario_file,
            "read a scenario file (one JSON object) before the other options; an option on the "
            "command line wins over the same setting in the file")
      ->type_name("FILE");
}

void AddRobustnessOptions(CLI::App& app, GivenSettings& line) {
  AddSingle(app, "--watchdog", line.watchdog,
            "end a boot whose virtual time passes US microseconds, as waiting for ever (default "
            "2000000, far above any boot the module allows)")
      ->type_name("US");
  AddSingle(app, "--wall-limit", line.wall_limit,
            "end a boot of the image that takes more than SECONDS of real time (default 10; on "
            "QEMU, on top of the board's start-up allowance), as a watchdog halt naming where "
            "the image was")
      ->type_name("SECONDS");
  AddFlag(app, "--leap-polls", line.leap_polls,
          "let virtual time leap over a status poll whose answer cannot change before a known "
          "time (on with --boots); the outcome stays, the trace and time shrink");
  AddSingle(app, "--boots", line.boots,
            "boot N times in one process; the report is the last boot's, with the rate")
      ->type_name("N");
}

// A refusal echoes what it refuses; a word longer than this is cut, so that a long argument does
// not come back whole (twice, where a message names it with its option).
constexpr size_t kLongestEchoedWord = 80;

// Shortens each run of characters between spaces and double quotes on its own and copies the
// separators unchanged, so the wording around a long argument survives. Lengths are in bytes.
std::string CutLongWords(const std::string& text) {
  std::string cut;
  cut.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    // With no separator left, find_first_of gives npos, the largest size_t, and min turns that
    // into the end of the text. Two separators in a row give an empty word, which adds nothing.
    const size_t end = std::min(text.find_first_of(" \"", at), text.size());
    const size_t word = end - at;
    cut.append(text, at, std::min(word, kLongestEchoedWord));
    // A word of 80 bytes passes whole; one of 100 comes out as its first 80 bytes and "...".
    if (word > kLongestEchoedWord) cut += "...";
    // The last word has no separator after it. Going on would append text[size()], the string's
    // terminating null character, to the message.
    if (end == text.size()) break;
    cut += text[end];
    at = end + 1;
  }
  return cut;
}

// CLI11 messages may span lines and echo arguments raw; a refusal is one short line on standard
// error.
std::string OneLine(const std::string& text) { return OneLineMessage(CutLongWords(text)); }

// What the line says that CLI11 would refuse in its own words: a value given to a flag, the
// end-of-options marker, a word that is no option.
std::optional<std::string> RefusedBeforeParsing(int argc, const char* const* argv) {
  // Every flag registered through AddFlag is listed here, plus the two that CLI11 handles itself.
  // A new flag needs an entry too, or its `=VALUE` form falls through to CLI11's own message.
  static constexpr std::string_view kFlags[] = {"--json",       "--trace", "--end-of-dxe",
                                                "--leap-polls", "--help",  "--version"};
  // Starts at 1 because argv[0] is the program's name. Words are looked at one by one, without
  // knowing which are values of the option before them.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") {
      return std::string("\"--\" ends nothing here: every argument is an option (see --help)");
    }
    // Cut at the first equals sign: `--json=false` gives "--json", which is in the list and is
    // refused, while `--cmos=0x6F=6` gives "--cmos", which is not, and goes on to CLI11. The npos
    // test matters, as substr(0, npos) is the whole word and a plain `--json` would then be
    // refused.
    const size_t equals = argument.find('=');
    if (equals != std::string_view::npos &&
        std::find(std::begin(kFlags), std::end(kFlags), argument.substr(0, equals)) !=
            std::end(kFlags)) {
      return std::string(argument.substr(0, equals)) + " takes no value: " + Quoted(argument) +
             " (see --help)";
    }
  }
  return std::nullopt;
}

// A timeline written over a file the run reads would destroy it: the scenario file that names
// the timeline, or the module the run boots.
void RefuseOutputThatIsAnInput(const std::optional<Given>& timeline, const RunOptions& options,
                               const std::optional<Given>& scenario_file) {
  // Needs the settings already applied to `options`, since the path compared is the resolved one;
  // `timeline` itself serves for the message.
  if (!timeline || options.output.timeline.empty()) return;
  const emu::Scenario& scenario = options.scenario;
  std::vector<std::pair<std::string, const char*>> inputs;
  if (scenario_file) inputs.emplace_back(scenario_file->text, "the scenario file");
  // The host target reads a module; the other targets read an image, QEMU included. An empty path
  // stands for the default file, which has to be filled in here so that a timeline aimed at the
  // default is caught as well.
  if (scenario.target == emu::Target::kHost) {
    inputs.emplace_back(
        scenario.module_path.empty() ? emu::DefaultModulePath() : scenario.module_path,
        "the module");
  } else {
    inputs.emplace_back(scenario.image_path.empty() ? emu::DefaultImagePath() : scenario.image_path,
                        "the image");
  }
  for (const auto& [input, what] : inputs) {
    // SameFile compares device and inode when both files exist, so another spelling of the path, a
    // symbolic link or a hard link to the input is recognised too. Otherwise it compares the
    // resolved paths.
    if (!SameFile(options.output.timeline, input)) continue;
    // Both callers of Resolved catch BadValue and turn it into a UsageError, so the run ends
    // before a boot.
    throw BadValue(timeline->context + ": " + Quoted(timeline->text) + " is " + what +
                   " this run reads; a timeline may not overwrite it");
  }
}

// The run's options from the line's settings over the file's, with the checks that need both:
// the one way to them whether the file was read from its path or handed in as its bytes.
RunOptions Resolved(const GivenSettings& line, const std::optional<GivenSettings>& file,
                    const std::optional<Given>& scenario_file) {
  RunOptions options;
  // The order carries the precedence: the file's settings go in first, and the line's are applied
  // over them. Swapping the two calls would let the file win.
  if (file) ApplySettings(*file, options);
  ApplySettings(line, options);
  // The command line's image wins over the file's, as any setting given in both does.
  const std::optional<Given>& qemu = line.qemu ? line.qemu : file ? file->qemu : line.qemu;
  // Tests that --qemu was given, not that it named a file: a bare `--qemu` has a value with an
  // empty text, which stands for this tree's image. With no QEMU setting in either place, the
  // reference is bound to the empty line.qemu.
  if (qemu) {
    // The file's and the line's settings are checked separately, the file's first, so a refusal
    // there is reported before one about the line.
    if (file) RefuseWhatTheTargetCannotTake(emu::Target::kQemu, *file);
    RefuseWhatTheTargetCannotTake(emu::Target::kQemu, line);
    // Set after both ApplySettings calls, so that QEMU and its image replace whatever target and
    // image path those calls left.
    options.scenario.target = emu::Target::kQemu;
    options.scenario.image_path = qemu->text;
  }
  // Runs once the target is final. The file is passed as a pointer, null when there is none, and
  // the line by reference, as a line exists in both callers.
  RefuseWhatCannotApply(options, file ? &*file : nullptr, line);
  // Picks the timeline by the same precedence as the settings, so the message quotes the text and
  // context of the one in effect. It comes last because it needs the final target and paths.
  RefuseOutputThatIsAnInput(line.timeline ? line.timeline
                            : file        ? file->timeline
                                          : line.timeline,
                            options, scenario_file);
  return options;
}

}  // namespace

// Works in stages: register the options, refuse some words beforehand, let CLI11 collect the
// texts, turn them into Given values, read the scenario file, then let Resolved apply and check
// everything. Each failure or early exit arrives as an exception and is mapped to one alternative
// of CommandLine.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CLI::App app(
      "Boots the name buffer module once on the emulated platform and reports what "
      "happened.",
      "namebuffer-run");
  app.footer(
      "SERVICE: " + KnownServices() +
      "\nSTATUS:  0x and hex digits (0x8000000000000009), a decimal number, or an EFI_ name "
      "(EFI_OUT_OF_RESOURCES)\nNumbers: decimal or 0x and hex digits; VALUE, REG and LCR are "
      "bytes, MASK 32 bits\nCMOS:    --cmos bytes are set after --baud-select and --print-level, "
      "so an explicit --cmos 0x6F or 0x7A..0x7D wins\nScenario: each key of the file stands for "
      "the option of the same name, dashes as underscores; hob_list and smm_hob_list may also "
      "list HOBs one by one, smm_configuration_table the SMM table's entries\nExit status: 0 "
      "success or a warning, 1 an error, 2 a wrong command line or scenario file (nothing "
      "booted), 3 the boot halted, 4 a broken environment: an image that cannot be read or "
      "loaded, QEMU or its guest missing, an output that cannot be written (nothing booted)");
  // No text is handed over here; the CallForVersion handler below supplies it, so VersionText()
  // runs only when the version is asked for.
  app.set_version_flag("--version", std::string(),
                       "print the version and the build settings of the module, and exit");
  // Wide enough for the longest option with its value form.
  app.get_formatter()->column_width(32);
  // The app's options hold references into `line` and `only`, so both must stay in place until the
  // parse has finished.
  GivenSettings line;
  LineOnly only;
  // CLI11 lists options in the order they were added, so the order of these calls is also the
  // order of the help text.
  AddOutputOptions(app, line);
  AddFaultOptions(app, only.repeated);
  AddConsoleOptions(app, line, only.repeated);
  AddReportingOptions(app, line);
  AddTargetOptions(app, line, only);
  AddHandOffOptions(app, line, only);
  AddRobustnessOptions(app, line);
  RunOptions options;
  // Comes before the parse so that these refusals get their own wording. They therefore also win
  // over --help: `--help --json=1` is a usage error.
  if (const std::optional<std::string> refused = RefusedBeforeParsing(argc, argv)) {
    return UsageError{OneLine(*refused)};
  }
  try {
    app.parse(argc, argv);
    // The vectors are filled by the parse, so these conversions cannot move above it.
    line.faults = Repeated("--fail", only.repeated.faults);
    line.cmos = Repeated("--cmos", only.repeated.cmos);
    line.superio = Repeated("--superio", only.repeated.superio);
    line.uarts = Repeated("--uart", only.repeated.uarts);
    line.uart_models = Repeated("--uart-model", only.repeated.uart_models);
    // Assigned only when the option was given, so that a line without it does not count as giving
    // an empty list.
    if (!only.repeated.installed_before_dispatch.empty()) {
      line.installed_before_dispatch =
          Repeated("--installed-before-dispatch", only.repeated.installed_before_dispatch);
    }
    // `--image` alone gives an empty text with the context "--image"; `--image a.efi` gives
    // "a.efi". Testing the path instead of the count would lose the first form.
    if (only.image->count() > 0) line.image = Given{only.image_path, "--image"};
    if (only.qemu->count() > 0) line.qemu = Given{only.qemu_path, "--qemu"};
    std::optional<GivenSettings> file;
    // Read only now, when the line itself is known to parse. A BadValue thrown while reading is
    // caught below like one from the line.
    if (only.scenario_file) file = ReadScenarioFile(only.scenario_file->text);
    options = Resolved(line, file, only.scenario_file);
  } catch (const CLI::CallForHelp&) {
    // Help, version and leftover words are all kinds of CLI::ParseError, and C++ takes the first
    // handler that matches, so their handlers must stay above the general one.
    return HelpRequest{app.help()};
  } catch (const CLI::CallForVersion&) {
    return VersionRequest{VersionText()};
  } catch (const CLI::ExtrasError&) {
    // The leftover words are joined and quoted as one. With `foo bar` the message starts:
    // unexpected argument "foo bar" (2 arguments). Quoted cuts a long text, so the count still
    // tells how many words there were.
    const std::vector<std::string> extras = app.remaining();
    std::string words;
    for (const std::string& extra : extras) words += (words.empty() ? "" : " ") + extra;
    const std::string count =
        extras.size() > 1 ? " (" + std::to_string(extras.size()) + " arguments)" : "";
    return UsageError{OneLine("unexpected argument " + Quoted(words) + count +
                              ": every argument is an option and its value (see --help)")};
  } catch (const CLI::ParseError& error) {
    // CLI11's message can repeat an argument in full, so it goes through OneLine, which cuts long
    // words first and then bounds and escapes the whole.
    return UsageError{OneLine(std::string(error.what()) + " (see --help)")};
  } catch (const BadValue& error) {
    // BadValue comes from the project's own checks, in the scenario reader and in Resolved, and
    // already carries the context of the value it refuses.
    return UsageError{OneLine(error.what())};
  }
  // Reached only when the try block ran to its end, as every handler returns; `options` is
  // declared outside the block for this.
  return options;
}

// Shares Resolved with ParseCommandLine, so precedence and the cross-checks are the same; the
// difference is that the settings come from `text` and no CLI::App is built.
CommandLine ParseScenarioText(std::string_view text, const std::string& name) {
  GivenSettings line;
  // Stands for the --json of the equivalent command line and, like any line setting, is applied
  // over the file's.
  line.json = true;
  // `name` is not opened here, but it still counts as an input: a timeline in the text that names
  // the same file is refused, and if no such file exists SameFile compares the paths.
  const Given scenario_file{name, "--scenario"};
  try {
    return Resolved(line, ScenarioFileSettings(text, name), scenario_file);
  } catch (const BadValue& error) {
    // Without CLI11 in this path there are no parse errors to map, so BadValue is the one
    // exception turned into a UsageError; others pass to the caller.
    return UsageError{OneLine(error.what())};
  }
}

}  // namespace runner
