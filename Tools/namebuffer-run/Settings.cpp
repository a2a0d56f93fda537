// Each check takes the context of its value, so that the command line and a scenario file share
// it and only the start of a message says where the value was given.
#include "Tools/namebuffer-run/Settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "Emulator/Boot/PciExpressWindowRule.h"
#include "Tools/namebuffer-run/Numbers.h"
#include "Tools/namebuffer-run/StatusCodes.h"
#include "Tools/namebuffer-run/TimelineFile.h"

// Last: the firmware kit's headers behind it define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreFaults.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Services/Guid.h"

namespace runner {
namespace {

// The status a --fail without "=STATUS" answers (EFI_OUT_OF_RESOURCES).
constexpr std::string_view kDefaultFaultStatus = "EFI_OUT_OF_RESOURCES";

// The baud rate at divisor 1 is both the highest rate ParseUartState accepts and the number that
// an accepted rate must divide evenly.
constexpr uint32_t kDivisorBase = UART_BAUD_AT_DIVISOR_ONE;
// The divisor latch is two 8-bit registers, so a divisor has 16 bits at most.
constexpr uint32_t kLargestDivisor = 0xFFFF;

// Each NumberKind pairs the words that complete "is not ..." in NumberOf's message with the
// largest value accepted, inclusive. Callers narrow the result with a bare cast, so a limit raised
// past the target type would cut values silently.
constexpr NumberKind kByte{"a byte", 0xFF};
constexpr NumberKind kCmosIndex{"a CMOS index", CMOS_INDEX_MASK};
// The constant is a count, so the highest device number is one less.
constexpr NumberKind kLogicalDevice{"a Super I/O logical device", SUPER_IO_LOGICAL_DEVICES - 1};
constexpr NumberKind kRegister{"a Super I/O register", 0xFF};
constexpr NumberKind kMask{"a 32-bit mask", 0xFFFFFFFF};
constexpr NumberKind kRegister64{"a 64-bit register value", ~uint64_t{0}};
constexpr NumberKind kOutputValue{"a 64-bit value", ~uint64_t{0}};
// The name mentions "none" although NumberOf never accepts that word: ParseFrequency takes it
// first, and the message for a bad number should still offer both choices.
constexpr NumberKind kFrequency{"none or a frequency in hertz", ~uint64_t{0}};
constexpr NumberKind kPmTimerCount{"a PM timer count", ACPI_PM_TIMER_COUNT_MASK};
// An hour of virtual time: far past any wait worth watching, and well inside 64-bit picoseconds.
constexpr NumberKind kWatchdogUs{"a time in microseconds", 3'600'000'000};
// One day. ApplyRobustnessSettings multiplies it by 1000, which gives at most 86,400,000
// milliseconds.
constexpr NumberKind kWallLimitSeconds{"a time in seconds", 86'400};
// Small enough for the cast to unsigned in ApplyRobustnessSettings to keep the value.
constexpr NumberKind kBootCount{"a number of boots", 100'000'000};
// The configuration window must stay below the top of the user address space, where the image
// target maps it.
constexpr NumberKind kWindowAddress{"an address", emu::kHighestPciExpressWindow};

// `text` cut at the first `separator`; a BadValue showing `form` when it has none.
std::pair<std::string_view, std::string_view> Split(std::string_view context, std::string_view text,
                                                    char separator, std::string_view form) {
  // Only the first separator counts; later ones stay in the second half, so "com1=9600:0x03" gives
  // "com1" and "9600:0x03". Either half may be empty, which is left to the caller's own check.
  // Both halves are views into the caller's text and must not outlive it.
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    throw BadValue(std::string(context) + ": expected " + std::string(form));
  }
  return {text.substr(0, at), text.substr(at + 1)};
}

// Takes the digits after the '@' of a fault, in decimal only, unlike the values that go through
// NumberOf.
unsigned ParseCallNumber(std::string_view context, std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  // from_chars stops at the first character that is no digit, so the test of stop against end is
  // what refuses "2x". A number too large for unsigned sets error, and 0 is refused because calls
  // count from 1.
  if (text.empty() || error != std::errc() || stop != end || value == 0) {
    // The caller has already cut the '@' off; it is put back so that the message shows the text as
    // it was given.
    throw BadValue(std::string(context) + ": " + Quoted("@" + std::string(text)) +
                   " is not a call number (a positive integer, 1 for the first call)");
  }
  return value;
}

// SERVICE[=STATUS][@N][,writes=VALUE]
emu::ServiceFault ParseFault(const Given& given) {
  // The text is taken apart from its right end: first the part after the comma, then the one after
  // '@', then the one after '='. The order matters, because "writes=" holds an '=' of its own: in
  // SERVICE,writes=5 a search for '=' made first would cut there and take 5 for the status.
  constexpr std::string_view kWrites = "writes=";
  const std::string_view context = given.context;
  std::string_view rest = given.text;
  std::optional<unsigned> nth;
  std::optional<uint64_t> writes;
  if (const size_t comma = rest.find(','); comma != std::string_view::npos) {
    const std::string_view suffix = rest.substr(comma + 1);
    if (!suffix.starts_with(kWrites)) {
      throw BadValue(std::string(context) + ": " + Quoted(suffix) +
                     " is not writes=VALUE (what the failing call stores through its output)");
    }
    writes = NumberOf(context, suffix.substr(kWrites.size()), kOutputValue);
    rest = rest.substr(0, comma);
  }
  // Cut before the status is looked for, so that SERVICE=0x2@3 leaves SERVICE=0x2 for the next
  // step. With the parts swapped, as in SERVICE@3=0x2, the call number would be "3=0x2" and is
  // refused.
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    nth = ParseCallNumber(context, rest.substr(at + 1));
    rest = rest.substr(0, at);
  }
  std::string_view status_text = kDefaultFaultStatus;
  if (const size_t equals = rest.find('='); equals != std::string_view::npos) {
    status_text = rest.substr(equals + 1);
    rest = rest.substr(0, equals);
  }
  const std::optional<emu::Service> service = emu::ServiceNamed(rest);
  if (!service) {
    throw BadValue(std::string(context) + ": unknown service " + Quoted(rest) + " (one of " +
                   KnownServices() + ")");
  }
  const std::optional<uint64_t> status = ParseStatus(status_text);
  if (!status.has_value()) {
    throw BadValue(std::string(context) + ": " + Quoted(status_text) +
                   " is not a status (0x and hex digits, a decimal number, or an EFI_ name "
                   "such as EFI_OUT_OF_RESOURCES)");
  }
  // Zero is EFI_SUCCESS, which would make the fault no fault.
  if (*status == 0) {
    throw BadValue(std::string(context) + ": " + Quoted(status_text) +
                   " is success; a fault answers an error or a warning");
  }
  // The same predicate builds the list in WritingServices, so the services named in the message
  // are the ones this test lets through.
  if (writes && !CoreFaultWritesOutput(static_cast<UINT32>(*service))) {
    throw BadValue(std::string(context) + ": " + Quoted(rest) +
                   " has no output for writes= (one of " + WritingServices() + ")");
  }
  // EFI_ERROR looks at the top bit: 0x8000000000000009 is an error, while 0x2 is a warning and
  // cannot be combined with writes=.
  if (writes && !EFI_ERROR(*status)) {
    throw BadValue(std::string(context) +
                   ": writes= needs an error status; a call that answers a "
                   "warning writes its own output");
  }
  return emu::ServiceFault{*service, *status, nth, writes};
}

// INDEX=VALUE
std::pair<uint8_t, uint8_t> ParseCmosByte(const Given& given) {
  // The index and the value are both range-checked by NumberOf before the casts narrow them to a
  // byte.
  const auto [index, value] = Split(given.context, given.text, '=', "INDEX=VALUE, e.g. 0x6F=6");
  return {static_cast<uint8_t>(NumberOf(given.context, index, kCmosIndex)),
          static_cast<uint8_t>(NumberOf(given.context, value, kByte))};
}

// LD:REG=VALUE
emu::SuperIoPreset ParseSuperIoRegister(const Given& given) {
  constexpr std::string_view kForm = "LD:REG=VALUE, e.g. 3:0x30=1";
  // Two cuts in turn: 3:0x30=1 gives device "3" and "0x30=1", which then gives register "0x30" and
  // value "1".
  const auto [device, assignment] = Split(given.context, given.text, ':', kForm);
  const auto [reg, value] = Split(given.context, assignment, '=', kForm);
  // Read ahead of the other two numbers because it has a lower bound as well, which a NumberKind
  // cannot express.
  const uint64_t number = NumberOf(given.context, reg, kRegister);
  // Below 0x30 lie the chip's global registers (the device select among them), which a logical
  // device does not have: setting one "of a device" would silently mean something else.
  if (number < SUPER_IO_FIRST_DEVICE_REGISTER) {
    throw BadValue(given.context + ": " + Quoted(reg) +
                   " is a global register; a logical device's registers start at 0x30");
  }
  return {static_cast<uint8_t>(NumberOf(given.context, device, kLogicalDevice)),
          static_cast<uint8_t>(number),
          static_cast<uint8_t>(NumberOf(given.context, value, kByte))};
}

// reset | absent | BAUD[:LCR]
emu::UartPreset ParseUartState(std::string_view context, std::string_view state) {
  // A default-constructed preset stands for the reset state, so this also undoes a rate or an
  // absence set earlier for the port.
  if (state == "reset") return {};
  if (state == "absent") return {.kind = emu::UartPreset::Kind::kAbsent};
  if (state == "stuck") return {.kind = emu::UartPreset::Kind::kStuck};
  const size_t colon = state.find(':');
  // Without a colon the position is npos, and substr then takes the whole text as the rate.
  const std::string_view baud_text = state.substr(0, colon);
  // The limit already refuses a rate above the base, so the division below gives a divisor of at
  // least 1.
  const std::optional<uint64_t> baud = ParseUnsigned(baud_text, kDivisorBase);
  // The test for zero must come before the remainder, which would otherwise divide by zero. With a
  // base of 115200, 9600 passes with divisor 12; 10000 leaves a remainder of 5200 and is refused;
  // 1 divides evenly but needs divisor 115200, more than the latch holds.
  if (!baud.has_value() || *baud == 0 || kDivisorBase % *baud != 0 ||
      kDivisorBase / *baud > kLargestDivisor) {
    throw BadValue(
        std::string(context) + ": " + Quoted(baud_text) +
        " is neither reset, absent, stuck nor a rate the divisor latch gives exactly (115200 "
        "over a whole divisor up to 65535: 115200, 57600, 38400, 19200, 9600, ...)");
  }
  emu::UartPreset preset{.kind = emu::UartPreset::Kind::kProgrammed,
                         .baud = static_cast<uint32_t>(*baud)};
  // Without ":LCR" the preset keeps its default line control value.
  if (colon != std::string_view::npos) {
    preset.lcr = static_cast<uint8_t>(NumberOf(context, state.substr(colon + 1), kByte));
  }
  return preset;
}

// PORT=STATE; a later one for the same port replaces an earlier one.
void ApplyUart(const Given& given, emu::Scenario& scenario) {
  const auto [port, state] =
      Split(given.context, given.text, '=', "PORT=STATE, e.g. com1=9600:0x03");
  if (port != "com1" && port != "com2") {
    throw BadValue(given.context + ": " + Quoted(port) + " is not a port (com1 or com2)");
  }
  emu::UartPreset& preset = port == "com1" ? scenario.com1 : scenario.com2;
  // ParseUartState returns a fresh preset that knows nothing of the part, so the model is saved
  // here and put back after the assignment. The rest is replaced as a whole: com1=9600:0x03
  // followed by com1=19200 does not keep the 0x03.
  const emu::UartPreset::Model model = preset.model;
  preset = ParseUartState(given.context, state);
  preset.model = model;
}

// PORT=16550|16450|16550-early; the part stays whatever state --uart gives the port.
void ApplyUartModel(const Given& given, emu::Scenario& scenario) {
  const auto [port, model] = Split(given.context, given.text, '=', "PORT=MODEL, e.g. com1=16450");
  if (port != "com1" && port != "com2") {
    throw BadValue(given.context + ": " + Quoted(port) + " is not a port (com1 or com2)");
  }
  // Only the model field changes here, and ApplyUart preserves it, so the two kinds of setting can
  // be applied in either order.
  emu::UartPreset& preset = port == "com1" ? scenario.com1 : scenario.com2;
  if (model == "16550") {
    preset.model = emu::UartPreset::Model::k16550;
  } else if (model == "16450") {
    preset.model = emu::UartPreset::Model::k16450;
  } else if (model == "16550-early") {
    preset.model = emu::UartPreset::Model::k16550Early;
  } else {
    throw BadValue(given.context + ": " + Quoted(model) +
                   " is not a part (16550, 16450 or 16550-early)");
  }
}

emu::BreakpointAction ParseBreakpoint(const Given& given) {
  if (given.text == "resume") return emu::BreakpointAction::kResume;
  if (given.text == "halt") return emu::BreakpointAction::kHalt;
  throw BadValue(given.context + ": " + Quoted(given.text) + " is neither resume nor halt");
}

emu::HobListSetting ParseHobList(const GivenSettings::HobList& given) {
  // A list described HOB by HOB is taken as it stands, since its entries were checked when the
  // scenario file was read. Otherwise the setting is a single word with its context.
  if (const auto* described = std::get_if<emu::HobListSetting>(&given)) return *described;
  const Given& word = std::get<Given>(given);
  // A default-constructed setting is the default list, so the word can also undo a list set by an
  // earlier origin.
  if (word.text == "default") return {};
  if (word.text == "none") return {.kind = emu::HobListSetting::Kind::kNone, .hobs = {}};
  throw BadValue(word.context + ": " + Quoted(word.text) + " is neither default nor none");
}

std::optional<uint64_t> ParseFrequency(const Given& given) {
  // An empty result means no frequency at all; 0 is a number like others and is passed on as such.
  if (given.text == "none") return std::nullopt;
  return NumberOf(given.context, given.text, kFrequency);
}

uint64_t ParsePcieWindow(const Given& given) {
  const uint64_t window = NumberOf(given.context, given.text, kWindowAddress);
  // The range check above only bounds the address from above. This rule returns the rest of a
  // sentence, which is set right after the quoted value, or nothing when the window is acceptable.
  if (const std::optional<std::string> problem = emu::PciExpressWindowProblem(window)) {
    throw BadValue(given.context + ": " + Quoted(given.text) + " " + *problem);
  }
  return window;
}

// A setting that was not given leaves the option as it was. The ranges of NumberOf start at 0, so
// watchdog, wall limit and boots each refuse zero on their own.
void ApplyRobustnessSettings(const GivenSettings& given, RunOptions& options) {
  emu::Scenario& scenario = options.scenario;
  if (given.watchdog) {
    const uint64_t us = NumberOf(given.watchdog->context, given.watchdog->text, kWatchdogUs);
    if (us == 0) throw BadValue(given.watchdog->context + ": the watchdog needs some time");
    scenario.watchdog_us = us;
  }
  if (given.wall_limit) {
    const uint64_t seconds =
        NumberOf(given.wall_limit->context, given.wall_limit->text, kWallLimitSeconds);
    if (seconds == 0)
      throw BadValue(given.wall_limit->context + ": the wall limit needs some time");
    scenario.wall_limit_ms = seconds * 1000;
  }
  if (given.boots) {
    const uint64_t boots = NumberOf(given.boots->context, given.boots->text, kBootCount);
    if (boots == 0) throw BadValue(given.boots->context + ": boot at least once");
    options.boots = static_cast<unsigned>(boots);
    // Many boots are for a rate, whose waits need not be counted access by access, nor the
    // image's accesses trapped one by one where its map allows; an image without one is still
    // booted, trapped, and the run says so.
    scenario.machine.leap_polls = true;
    // An explicit choice wins over this default, whether it stands among these settings or came
    // with an earlier ApplySettings call on the same options, which image_io_given remembers.
    if (!given.image_io && !options.image_io_given) {
      scenario.image_io = emu::Scenario::ImageIo::kDirectWhereMapped;
    }
  }
  // Applied after the boot count, so that an explicit false among the same settings overrides the
  // true that the count has just set.
  if (given.leap_polls) scenario.machine.leap_polls = *given.leap_polls;
}

void ApplyOutputSettings(const GivenSettings& given, OutputOptions& output) {
  if (given.json) output.json = *given.json;
  if (given.trace) output.trace = *given.trace;
  if (given.timeline) {
    // The format follows from the ending of the path, and an unknown ending is refused here,
    // before a path is stored.
    if (!TimelineFormatOf(given.timeline->text)) {
      throw BadValue(given.timeline->context + ": " + Quoted(given.timeline->text) +
                     " must end in .json (trace-event JSON) or .svg (an SVG picture)");
    }
    output.timeline = given.timeline->text;
  }
}

void ApplyConsoleSettings(const GivenSettings& given, emu::Scenario& scenario) {
  // These presets are appended, so those of a second origin follow those of the first instead of
  // replacing them.
  for (const Given& preset : given.superio)
    scenario.superio.push_back(ParseSuperIoRegister(preset));
  for (const Given& uart : given.uarts) ApplyUart(uart, scenario);
  for (const Given& model : given.uart_models) ApplyUartModel(model, scenario);
  if (given.marker) {
    scenario.platform_marker =
        static_cast<uint8_t>(NumberOf(given.marker->context, given.marker->text, kByte));
  }
}

void ApplyReportingSettings(const GivenSettings& given, emu::Scenario& scenario) {
  if (given.sink) {
    scenario.sink_mask =
        static_cast<uint32_t>(NumberOf(given.sink->context, given.sink->text, kMask));
  }
  if (given.breakpoint) scenario.breakpoint = ParseBreakpoint(*given.breakpoint);
}

// The CMOS bytes last, so that one INDEX=VALUE can override a byte that the baud select or the
// print level set, wherever it stands among the settings of the same origin.
void ApplyCmosSettings(const GivenSettings& given, emu::Scenario& scenario) {
  if (given.baud_select) {
    scenario.cmos[CMOS_BAUD_SELECT] =
        static_cast<uint8_t>(NumberOf(given.baud_select->context, given.baud_select->text, kByte));
  }
  if (given.print_level) {
    // The level is spread over consecutive CMOS bytes, lowest byte first: 0x12345678 puts 0x78 at
    // CMOS_PRINT_LEVEL_FIRST and 0x56 at the next index.
    const uint64_t level = NumberOf(given.print_level->context, given.print_level->text, kMask);
    for (unsigned byte = 0; byte < CMOS_PRINT_LEVEL_BYTES; ++byte) {
      scenario.cmos[CMOS_PRINT_LEVEL_FIRST + byte] = static_cast<uint8_t>(level >> (8 * byte));
    }
  }
  for (const Given& byte : given.cmos) {
    const auto [index, value] = ParseCmosByte(byte);
    scenario.cmos[index] = value;
  }
}

// One module boots: the image or the host build given last, from whichever origin.
void ApplyTargetSettings(const GivenSettings& given, emu::Scenario& scenario) {
  // Within one origin there is no telling which of the two was meant, so both together are an
  // error. Across origins the later call simply replaces the target. The substr relies on the
  // context starting with the origin; a context shorter than it would make substr throw
  // out_of_range.
  if (given.image && given.module_path) {
    // The contexts start with the origin; the message names it once.
    throw BadValue(given.image->context + " and " +
                   given.module_path->context.substr(given.origin.size()) +
                   " name two modules; give one");
  }
  if (given.image) {
    scenario.target = emu::Scenario::Target::kImage;
    scenario.image_path = given.image->text;
    // The other path is cleared along with the switch of target, here and below, so that a module
    // from an earlier origin does not linger beside the new one.
    scenario.module_path.clear();
  }
  if (given.module_path) {
    scenario.target = emu::Scenario::Target::kHost;
    scenario.module_path = given.module_path->text;
    scenario.image_path.clear();
  }
  if (given.pcie_window) scenario.pcie_window = ParsePcieWindow(*given.pcie_window);
  if (given.cr4) scenario.cr4 = NumberOf(given.cr4->context, given.cr4->text, kRegister64);
  if (given.image_io) {
    // Only these two words can be given; kDirectWhereMapped has no word and is chosen by the boot
    // count in ApplyRobustnessSettings.
    if (given.image_io->text == "trapped") {
      scenario.image_io = emu::Scenario::ImageIo::kTrapped;
    } else if (given.image_io->text == "direct") {
      scenario.image_io = emu::Scenario::ImageIo::kDirect;
    } else {
      throw BadValue(given.image_io->context + ": " + Quoted(given.image_io->text) +
                     " is neither trapped nor direct");
    }
  }
  if (const std::optional<Given>& alignment = given.runtime_pool_alignment) {
    if (alignment->text == "page") {
      scenario.runtime_pool_alignment = emu::Scenario::RuntimePoolAlignment::kPage;
    } else if (alignment->text == "8") {
      scenario.runtime_pool_alignment = emu::Scenario::RuntimePoolAlignment::kEightBytes;
    } else {
      throw BadValue(alignment->context + ": " + Quoted(alignment->text) +
                     " is neither page nor 8");
    }
  }
}

void ApplyHandOffSettings(const GivenSettings& given, emu::Scenario& scenario) {
  if (given.hob_list) scenario.hob_list = ParseHobList(*given.hob_list);
  if (given.smm_hob_list) scenario.smm_hob_list = ParseHobList(*given.smm_hob_list);
  if (given.tsc_frequency_hob)
    scenario.tsc_frequency_hob = ParseFrequency(*given.tsc_frequency_hob);
  if (given.smm_configuration_table) {
    scenario.smm_configuration_table = *given.smm_configuration_table;
  }
  if (given.end_of_dxe) scenario.end_of_dxe = *given.end_of_dxe;
  if (given.installed_before_dispatch) {
    // A given list replaces the earlier one as a whole, so an empty list leaves nothing installed
    // before dispatch.
    scenario.installed_before_dispatch.clear();
    for (const Given& guid : *given.installed_before_dispatch) {
      const std::optional<EFI_GUID> parsed = emu::GuidFromString(guid.text);
      if (!parsed) {
        throw BadValue(guid.context + ": " + Quoted(guid.text) +
                       " is not a GUID (8-4-4-4-12 hex digits)");
      }
      // Stored as GuidToString writes it, not as it was typed, so that equal GUIDs end up with the
      // same spelling.
      scenario.installed_before_dispatch.push_back(emu::GuidToString(*parsed));
    }
  }
  if (given.pm_timer_start) {
    scenario.pm_timer_start = static_cast<uint32_t>(
        NumberOf(given.pm_timer_start->context, given.pm_timer_start->text, kPmTimerCount));
  }
}

// The setting as the run took it: the line's over the file's.
const std::optional<Given>& Winning(const GivenSettings* file, const GivenSettings& line,
                                    std::optional<Given> GivenSettings::*setting) {
  // The result refers into one of the two settings objects, so it is valid only as long as they
  // are. With no file, the line's empty optional is returned.
  if ((line.*setting) || file == nullptr) return line.*setting;
  return file->*setting;
}

// The last --uart-model given for `port` ("com1"), the line's over the file's; empty when none.
std::optional<Given> LastModelFor(const GivenSettings* file, const GivenSettings& line,
                                  std::string_view port) {
  // The line is searched before the file, and each from its end, because ApplyUartModel lets a
  // later entry replace an earlier one. The '=' in the prefix makes the port name match in full.
  for (const GivenSettings* origin : {&line, file}) {
    if (origin == nullptr) continue;
    for (auto model = origin->uart_models.rbegin(); model != origin->uart_models.rend(); ++model) {
      if (model->text.starts_with(std::string(port) + "=")) return *model;
    }
  }
  return std::nullopt;
}

}  // namespace

// Checks combinations, so it must run after ApplySettings has seen each origin: the target may
// come from the line and the setting that does not fit it from the file. The verdict rests on the
// merged options; the two GivenSettings show whether a setting was given and where, for the
// message. A null file means there was none.
void RefuseWhatCannotApply(const RunOptions& options, const GivenSettings* file,
                           const GivenSettings& line) {
  const emu::Scenario& scenario = options.scenario;
  // Asks for the setting as given and not for scenario.image_io, which a boot count may also have
  // changed; a host build with many boots is therefore not refused here.
  if (const std::optional<Given>& image_io = Winning(file, line, &GivenSettings::image_io)) {
    if (scenario.target == emu::Target::kHost) {
      throw BadValue(
          image_io->context + ": " + Quoted(image_io->text) +
          " cannot apply: the host build has no image whose accesses could be trapped or sent "
          "directly (boot the image with --image)");
    }
    if (scenario.target == emu::Target::kQemu) {
      throw BadValue(
          image_io->context + ": " + Quoted(image_io->text) +
          " cannot apply: the QEMU target cannot take it (the board's processor makes the image's "
          "accesses itself)");
    }
  }
  const std::optional<Given>& wall_limit = Winning(file, line, &GivenSettings::wall_limit);
  if (wall_limit && scenario.target == emu::Target::kHost) {
    throw BadValue(wall_limit->context + ": " + Quoted(wall_limit->text) +
                   " cannot apply: the host build's boots run without a wall-clock limit, the "
                   "image's and QEMU's take one (boot the image with --image)");
  }
  // The host build's processor is this one, whose CR4 the module never reads: only the image's
  // reads are answered from the setting.
  if (const std::optional<Given>& cr4 = Winning(file, line, &GivenSettings::cr4)) {
    if (scenario.target == emu::Target::kHost) {
      throw BadValue(cr4->context + ": " + Quoted(cr4->text) +
                     " cannot apply: the host build reads no CR4 (boot the image with --image)");
    }
  }
  const std::optional<Given>& frequency = Winning(file, line, &GivenSettings::tsc_frequency_hob);
  // One default list is enough to carry the HOB, so only two non-default lists are refused. A
  // frequency of "none" counts as given and is refused in the same way.
  if (frequency && scenario.hob_list.kind != emu::HobListSetting::Kind::kDefault &&
      scenario.smm_hob_list.kind != emu::HobListSetting::Kind::kDefault) {
    throw BadValue(frequency->context + ": " + Quoted(frequency->text) +
                   " cannot apply: neither HOB list is the default one, which alone carries the "
                   "frequency HOB");
  }
  const std::pair<std::string_view, const emu::UartPreset*> ports[] = {{"com1", &scenario.com1},
                                                                       {"com2", &scenario.com2}};
  for (const auto& [port, preset] : ports) {
    // Only an absent port conflicts with a model; a stuck one still has a part. The final state is
    // tested, so a model from the file is refused when the line makes its port absent.
    if (preset->kind != emu::UartPreset::Kind::kAbsent) continue;
    if (const std::optional<Given> model = LastModelFor(file, line, port)) {
      throw BadValue(model->context + ": cannot apply: nothing decodes at " + std::string(port) +
                     " (it is absent), so no part answers there");
    }
  }
}

// The common path of the numeric settings: ParseUnsigned gives nothing for text that is no number
// or lies above the limit, and both cases end in one message that shows the range.
uint64_t NumberOf(std::string_view context, std::string_view part, const NumberKind& kind) {
  if (const std::optional<uint64_t> value = ParseUnsigned(part, kind.max)) return *value;
  char range[32];
  // Limits up to 0xFF are shown in decimal and larger ones in hex: a byte reads "0 to 255", the
  // watchdog "0 to 0xD693A400". The longest text, with 16 hex digits, takes 24 characters with its
  // terminator and fits the buffer.
  std::snprintf(range, sizeof(range), kind.max > 0xFF ? "0 to 0x%llX" : "0 to %llu",
                static_cast<unsigned long long>(kind.max));
  throw BadValue(std::string(context) + ": " + Quoted(part) + " is not " + kind.name + " (" +
                 range + ", decimal or 0x and hex digits)");
}

std::string KnownServices() {
  std::string list;
  // Relies on the service values running from 0 to kServiceCount - 1 without gaps.
  for (unsigned service = 0; service < emu::kServiceCount; ++service) {
    if (!list.empty()) list += ", ";
    list += emu::ServiceName(static_cast<emu::Service>(service));
  }
  return list;
}

std::string WritingServices() {
  std::string list;
  for (unsigned service = 0; service < emu::kServiceCount; ++service) {
    // Leaves out the services for which ParseFault refuses writes=.
    if (!CoreFaultWritesOutput(service)) continue;
    if (!list.empty()) list += ", ";
    list += emu::ServiceName(static_cast<emu::Service>(service));
  }
  return list;
}

const std::vector<std::string>& SmmConfigurationEntryNames() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> kNames = {"hob_list"};
  return kNames;
}

// Meant to be called once for each origin on the same options, the weaker origin first: what is
// given replaces the earlier value, except that faults and Super I/O presets add up, and what is
// not given stays. A BadValue may leave the options partly changed.
void ApplySettings(const GivenSettings& given, RunOptions& options) {
  ApplyOutputSettings(given, options.output);
  emu::Scenario& scenario = options.scenario;
  for (const Given& fault : given.faults) scenario.faults.push_back(ParseFault(fault));
  ApplyConsoleSettings(given, scenario);
  // The device list is replaced as a whole, and its context with it, so that the two name the same
  // origin.
  if (given.pci) {
    scenario.pci = *given.pci;
    options.pci_context = given.origin + "pci";
  }
  ApplyReportingSettings(given, scenario);
  ApplyCmosSettings(given, scenario);
  ApplyTargetSettings(given, scenario);
  // Remembered across calls, so that a boot count from a later origin does not override the
  // choice.
  if (given.image_io) options.image_io_given = true;
  ApplyHandOffSettings(given, scenario);
  ApplyRobustnessSettings(given, options);
}

}  // namespace runner
