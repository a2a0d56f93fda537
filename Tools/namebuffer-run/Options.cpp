// The command line, read with CLI11: one function per group of options, each group filling its part
// of the scenario or of the output once the whole line has been read.
#include "Tools/namebuffer-run/Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Tools/namebuffer-run/Numbers.h"
#include "Tools/namebuffer-run/StatusCodes.h"

// Last: the firmware kit's headers behind it define IN, OUT, CONST and NULL.
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Services/FaultInjector.h"
#include "Emulator/Services/Services.h"

namespace runner {
namespace {

// The status a --fail without "=STATUS" answers (EFI_OUT_OF_RESOURCES).
constexpr std::string_view kDefaultFaultStatus = "EFI_OUT_OF_RESOURCES";

constexpr uint32_t kDivisorBase = emu::kBaudAtDivisorOne;
constexpr uint32_t kLargestDivisor = 0xFFFF;

// Where the reporting settings live in CMOS.
constexpr uint8_t kBaudSelectIndex = 0x6F;
constexpr uint8_t kPrintLevelFirstIndex = 0x7A;  // four bytes, least significant first

// A value that CLI11 accepted as text but that means nothing; the message is one line.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a number of one option may be, for its check and its message.
struct NumberKind {
  const char* name;  // "a CMOS index"
  uint64_t max;
};

constexpr NumberKind kByte{"a byte", 0xFF};
constexpr NumberKind kCmosIndex{"a CMOS index", 127};
constexpr NumberKind kLogicalDevice{"a Super I/O logical device", 15};
constexpr NumberKind kRegister{"a Super I/O register", 0xFF};
constexpr NumberKind kMask{"a 32-bit mask", 0xFFFFFFFF};
constexpr NumberKind kRegister64{"a 64-bit register value", ~uint64_t{0}};
// The configuration window must stay below the top of the user address space, where the image
// target maps it.
constexpr NumberKind kWindowAddress{"an address", 0x7F0000000000};
constexpr uint64_t kWindowAlignment = 0x10000000;

// The platform's own memory, which no device window may cover.
struct PlatformMemory {
  uint64_t base;
  uint64_t size;
  const char* what;
};
constexpr PlatformMemory kPlatformMemory[] = {
    {emu::Services::kBootArenaAddress, emu::Services::kBootArenaSize, "the boot-services memory"},
    {emu::Services::kSmramAddress, 8 << 20, "SMRAM"},
};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// `part` of an option's value as a number of `kind`; a BadValue that starts with `context` (the
// option and its whole value) when it is not one.
uint64_t NumberOf(std::string_view context, std::string_view part, const NumberKind& kind) {
  if (const std::optional<uint64_t> value = ParseUnsigned(part, kind.max)) return *value;
  char range[32];
  std::snprintf(range, sizeof(range), kind.max > 0xFF ? "0 to 0x%llX" : "0 to %llu",
                static_cast<unsigned long long>(kind.max));
  throw BadValue(std::string(context) + ": " + Quoted(part) + " is not " + kind.name + " (" +
                 range + ", decimal or 0x and hex digits)");
}

// `text` cut at the first `separator`; a BadValue showing `form` when it has none.
std::pair<std::string_view, std::string_view> Split(std::string_view context, std::string_view text,
                                                    char separator, std::string_view form) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    throw BadValue(std::string(context) + ": expected " + std::string(form));
  }
  return {text.substr(0, at), text.substr(at + 1)};
}

std::string KnownServices() {
  std::string list;
  for (const std::string& service : emu::FaultInjector::ServiceNames()) {
    if (!list.empty()) list += ", ";
    list += service;
  }
  return list;
}

unsigned ParseCallNumber(std::string_view text, std::string_view argument) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || stop != end || value == 0) {
    throw BadValue("--fail " + std::string(argument) + ": \"@" + std::string(text) +
                   "\" is not a call number (a positive integer, 1 for the first call)");
  }
  return value;
}

// SERVICE[=STATUS][@N]
emu::ServiceFault ParseFault(std::string_view argument) {
  std::string_view rest = argument;
  std::optional<unsigned> nth;
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    nth = ParseCallNumber(rest.substr(at + 1), argument);
    rest = rest.substr(0, at);
  }
  std::string_view status_text = kDefaultFaultStatus;
  if (const size_t equals = rest.find('='); equals != std::string_view::npos) {
    status_text = rest.substr(equals + 1);
    rest = rest.substr(0, equals);
  }
  const std::string_view service = rest;
  const std::vector<std::string>& services = emu::FaultInjector::ServiceNames();
  if (std::find(services.begin(), services.end(), service) == services.end()) {
    throw BadValue("--fail " + std::string(argument) + ": unknown service \"" +
                   std::string(service) + "\" (one of " + KnownServices() + ")");
  }
  const std::optional<uint64_t> status = ParseStatus(status_text);
  if (!status.has_value()) {
    throw BadValue("--fail " + std::string(argument) + ": \"" + std::string(status_text) +
                   "\" is not a status (0x and hex digits, a decimal number, or an EFI_ name "
                   "such as EFI_OUT_OF_RESOURCES)");
  }
  return emu::ServiceFault{std::string(service), *status, nth};
}

// INDEX=VALUE
std::pair<uint8_t, uint8_t> ParseCmosByte(std::string_view argument) {
  const std::string context = "--cmos " + std::string(argument);
  const auto [index, value] = Split(context, argument, '=', "INDEX=VALUE, e.g. 0x6F=6");
  return {static_cast<uint8_t>(NumberOf(context, index, kCmosIndex)),
          static_cast<uint8_t>(NumberOf(context, value, kByte))};
}

// LD:REG=VALUE
emu::SuperIoPreset ParseSuperIoRegister(std::string_view argument) {
  constexpr std::string_view kForm = "LD:REG=VALUE, e.g. 3:0x30=1";
  const std::string context = "--superio " + std::string(argument);
  const auto [device, assignment] = Split(context, argument, ':', kForm);
  const auto [reg, value] = Split(context, assignment, '=', kForm);
  return {static_cast<uint8_t>(NumberOf(context, device, kLogicalDevice)),
          static_cast<uint8_t>(NumberOf(context, reg, kRegister)),
          static_cast<uint8_t>(NumberOf(context, value, kByte))};
}

// reset | absent | BAUD[:LCR]
emu::UartPreset ParseUartState(std::string_view context, std::string_view state) {
  if (state == "reset") return {};
  if (state == "absent") return {.kind = emu::UartPreset::Kind::kAbsent};
  const size_t colon = state.find(':');
  const std::string_view baud_text = state.substr(0, colon);
  const std::optional<uint64_t> baud = ParseUnsigned(baud_text, kDivisorBase);
  if (!baud.has_value() || *baud == 0 || kDivisorBase % *baud != 0 ||
      kDivisorBase / *baud > kLargestDivisor) {
    throw BadValue(std::string(context) + ": " + Quoted(baud_text) +
                   " is neither reset, absent nor a rate the divisor latch gives exactly (115200 "
                   "over a whole divisor up to 65535: 115200, 57600, 38400, 19200, 9600, ...)");
  }
  emu::UartPreset preset{.kind = emu::UartPreset::Kind::kProgrammed,
                         .baud = static_cast<uint32_t>(*baud)};
  if (colon != std::string_view::npos) {
    preset.lcr = static_cast<uint8_t>(NumberOf(context, state.substr(colon + 1), kByte));
  }
  return preset;
}

// PORT=STATE; a later --uart for the same port replaces an earlier one.
void ApplyUart(std::string_view argument, emu::Scenario& scenario) {
  const std::string context = "--uart " + std::string(argument);
  const auto [port, state] = Split(context, argument, '=', "PORT=STATE, e.g. com1=9600:0x03");
  if (port != "com1" && port != "com2") {
    throw BadValue(context + ": " + Quoted(port) + " is not a port (com1 or com2)");
  }
  (port == "com1" ? scenario.com1 : scenario.com2) = ParseUartState(context, state);
}

emu::BreakpointAction ParseBreakpoint(std::string_view text) {
  if (text == "resume") return emu::BreakpointAction::kResume;
  if (text == "halt") return emu::BreakpointAction::kHalt;
  throw BadValue("--breakpoint: " + Quoted(text) + " is neither resume nor halt");
}

// The raw text of options whose values are checked once the whole line has been read, so that a
// bad value is reported the same way wherever it stands.
struct PendingValues {
  std::vector<std::string> faults;

  std::vector<std::string> cmos;
  std::optional<std::string> baud_select;
  std::vector<std::string> superio;
  std::vector<std::string> uarts;
  std::optional<std::string> marker;

  std::optional<std::string> print_level;
  std::optional<std::string> sink;
  std::optional<std::string> breakpoint;

  CLI::Option* image = nullptr;  // given: boot the image target
  std::string image_path;        // empty: this tree's image
  std::optional<std::string> module_path;
  std::optional<std::string> pcie_window;
  std::optional<std::string> cr4;
};

// An option given at most once whose text is kept for the Apply step.
CLI::Option* AddSingle(CLI::App& app, const std::string& name, std::optional<std::string>& text,
                       const std::string& description) {
  return app.add_option_function<std::string>(
      name, [&text](const std::string& value) { text = value; }, description);
}

void AddOutputOptions(CLI::App& app, OutputOptions& output) {
  app.add_flag("--json", output.json, "print one JSON object instead of the readable report")
      ->disable_flag_override();
  app.add_flag("--trace", output.trace, "add every port and MMIO access of the boot, in order")
      ->disable_flag_override();
}

void AddFaultOptions(CLI::App& app, PendingValues& pending) {
  app.add_option("--fail", pending.faults,
                 "SERVICE answers STATUS (default EFI_OUT_OF_RESOURCES) on every call, or only "
                 "on its Nth call (1-based); repeatable")
      ->type_name("SERVICE[=STATUS][@N]")
      ->allow_extra_args(false);
}

void ApplyFaultOptions(const PendingValues& pending, emu::Scenario& scenario) {
  for (const std::string& argument : pending.faults)
    scenario.faults.push_back(ParseFault(argument));
}

void AddConsoleOptions(CLI::App& app, PendingValues& pending) {
  app.add_option("--cmos", pending.cmos,
                 "CMOS byte INDEX (0 to 127) holds VALUE before the boot; repeatable")
      ->type_name("INDEX=VALUE")
      ->allow_extra_args(false);
  AddSingle(app, "--baud-select", pending.baud_select,
            "CMOS byte 0x6F (bits 2:1 choose the console rate)")
      ->type_name("VALUE");
  app.add_option("--superio", pending.superio,
                 "Super I/O register REG of logical device LD (0 to 15) holds VALUE before the "
                 "boot; repeatable")
      ->type_name("LD:REG=VALUE")
      ->allow_extra_args(false);
  app.add_option("--uart", pending.uarts,
                 "PORT com1 (0x3F8) or com2 (0x2F8); STATE reset (the default), absent (nothing "
                 "decodes there), or BAUD[:LCR] as earlier firmware left it (LCR default 0x03, "
                 "FIFOs on); repeatable, the last one for a port wins")
      ->type_name("PORT=STATE")
      ->allow_extra_args(false);
  AddSingle(app, "--marker", pending.marker,
            "the byte at register 0xFC of PCI bus 0, device 0, function 0")
      ->type_name("VALUE");
}

void ApplyConsoleOptions(const PendingValues& pending, emu::Scenario& scenario) {
  for (const std::string& argument : pending.superio) {
    scenario.superio.push_back(ParseSuperIoRegister(argument));
  }
  for (const std::string& argument : pending.uarts) ApplyUart(argument, scenario);
  if (pending.marker) {
    scenario.platform_marker = static_cast<uint8_t>(NumberOf("--marker", *pending.marker, kByte));
  }
}

void AddReportingOptions(CLI::App& app, PendingValues& pending) {
  AddSingle(app, "--print-level", pending.print_level,
            "the print level in CMOS bytes 0x7A to 0x7D, least significant first")
      ->type_name("MASK");
  AddSingle(app, "--sink", pending.sink,
            "an SMM debug sink, installed before the image starts, that asks for MASK")
      ->type_name("MASK");
  AddSingle(app, "--breakpoint", pending.breakpoint,
            "what the processor does at a breakpoint: resume (the default) or halt")
      ->type_name("resume|halt");
}

void ApplyReportingOptions(const PendingValues& pending, emu::Scenario& scenario) {
  if (pending.sink) {
    scenario.sink_mask = static_cast<uint32_t>(NumberOf("--sink", *pending.sink, kMask));
  }
  if (pending.breakpoint) scenario.breakpoint = ParseBreakpoint(*pending.breakpoint);
}

void AddTargetOptions(CLI::App& app, PendingValues& pending) {
  pending.image = app.add_option("--image", pending.image_path,
                                 "boot the PE32+ image FILE (default: this tree's "
                                 "build/image/NameBuffer.efi) instead of the host build")
                      ->type_name("[FILE]")
                      ->expected(0, 1);
  AddSingle(app, "--module", pending.module_path,
            "boot this host build of the module instead of the default one")
      ->type_name("FILE");
  AddSingle(app, "--pcie-window", pending.pcie_window,
            "where the platform decodes its PCI Express configuration window (default "
            "0x80000000; a multiple of 256 MiB)")
      ->type_name("ADDR");
  AddSingle(app, "--cr4", pending.cr4,
            "what a read of CR4 answers (default 0; bit 23, shadow stacks, cannot be given to "
            "the image on this machine)")
      ->type_name("VALUE");
}

void ApplyTargetOptions(const PendingValues& pending, emu::Scenario& scenario) {
  if (pending.image->count() > 0) {
    if (pending.module_path) throw BadValue("--image and --module name two modules; give one");
    scenario.target = emu::Scenario::Target::kImage;
    scenario.image_path = pending.image_path;
  }
  if (pending.module_path) scenario.module_path = *pending.module_path;
  if (pending.pcie_window) {
    const uint64_t window = NumberOf("--pcie-window", *pending.pcie_window, kWindowAddress);
    if (window % kWindowAlignment != 0 || window == 0) {
      throw BadValue("--pcie-window: " + Quoted(*pending.pcie_window) +
                     " is not a non-zero multiple of 256 MiB (0x10000000)");
    }
    for (const auto& [base, size, what] : kPlatformMemory) {
      if (window < base + size && base < window + emu::PciExpressConfigSpace::kWindowSize) {
        throw BadValue("--pcie-window: " + Quoted(*pending.pcie_window) + " overlaps " + what);
      }
    }
    scenario.pcie_window = window;
  }
  if (pending.cr4) scenario.cr4 = NumberOf("--cr4", *pending.cr4, kRegister64);
}

// The CMOS bytes last, so that one --cmos can override a byte that --baud-select or --print-level
// set, wherever it stands on the line.
void ApplyCmosOptions(const PendingValues& pending, emu::Scenario& scenario) {
  if (pending.baud_select) {
    scenario.cmos[kBaudSelectIndex] =
        static_cast<uint8_t>(NumberOf("--baud-select", *pending.baud_select, kByte));
  }
  if (pending.print_level) {
    const uint64_t level = NumberOf("--print-level", *pending.print_level, kMask);
    for (unsigned byte = 0; byte < 4; ++byte) {
      scenario.cmos[kPrintLevelFirstIndex + byte] = static_cast<uint8_t>(level >> (8 * byte));
    }
  }
  for (const std::string& argument : pending.cmos) {
    const auto [index, value] = ParseCmosByte(argument);
    scenario.cmos[index] = value;
  }
}

// CLI11 messages may span lines; the contract allows exactly one.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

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
      "so an explicit --cmos 0x6F or 0x7A..0x7D wins\nExit status: 0 success or a warning, 1 an "
      "error, 2 a wrong command line (nothing booted), 3 the boot halted");
  RunOptions options;
  PendingValues pending;
  AddOutputOptions(app, options.output);
  AddFaultOptions(app, pending);
  AddConsoleOptions(app, pending);
  AddReportingOptions(app, pending);
  AddTargetOptions(app, pending);
  try {
    app.parse(argc, argv);
    ApplyFaultOptions(pending, options.scenario);
    ApplyConsoleOptions(pending, options.scenario);
    ApplyReportingOptions(pending, options.scenario);
    ApplyCmosOptions(pending, options.scenario);
    ApplyTargetOptions(pending, options.scenario);
  } catch (const CLI::CallForHelp&) {
    return HelpRequest{app.help()};
  } catch (const CLI::ParseError& error) {
    return UsageError{OneLine(std::string(error.what()) + " (see --help)")};
  } catch (const BadValue& error) {
    return UsageError{OneLine(error.what())};
  }
  return options;
}

}  // namespace runner
