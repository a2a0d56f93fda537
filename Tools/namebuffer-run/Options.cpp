// The command line, read with CLI11: one function per group of options, each group filling its part
// of the scenario or of the output once the whole line has been read.
#include "Tools/namebuffer-run/Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Tools/namebuffer-run/StatusCodes.h"

namespace runner {
namespace {

// Member names of the UEFI boot services, the PI SMM system table and the platform protocols that
// --fail may name.
constexpr std::array<std::string_view, 11> kFailableServices = {
    "AllocatePool",
    "FreePool",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "SmmAllocatePool",
    "SmmFreePool",
    "SmmInstallProtocolInterface",
    "SmmLocateProtocol",
    "SmmRegisterProtocolNotify",
    "GetSmstLocation",
    "GetCapabilities",
};

// The status a --fail without "=STATUS" answers (EFI_OUT_OF_RESOURCES).
constexpr std::string_view kDefaultFaultStatus = "EFI_OUT_OF_RESOURCES";

// A value that CLI11 accepted as text but that means nothing; the message is one line.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string KnownServices() {
  std::string list;
  for (std::string_view service : kFailableServices) {
    if (!list.empty()) list += ", ";
    list += service;
  }
  return list;
}

unsigned ParseCallNumber(std::string_view text, std::string_view spec) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || error != std::errc() || stop != end || value == 0) {
    throw BadValue("--fail " + std::string(spec) + ": \"@" + std::string(text) +
                   "\" is not a call number (a positive integer, 1 for the first call)");
  }
  return value;
}

// SERVICE[=STATUS][@N]
emu::ServiceFault ParseFault(std::string_view spec) {
  std::string_view rest = spec;
  std::optional<unsigned> nth;
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    nth = ParseCallNumber(rest.substr(at + 1), spec);
    rest = rest.substr(0, at);
  }
  std::string_view status_text = kDefaultFaultStatus;
  if (const size_t equals = rest.find('='); equals != std::string_view::npos) {
    status_text = rest.substr(equals + 1);
    rest = rest.substr(0, equals);
  }
  const std::string_view service = rest;
  if (std::find(kFailableServices.begin(), kFailableServices.end(), service) ==
      kFailableServices.end()) {
    throw BadValue("--fail " + std::string(spec) + ": unknown service \"" + std::string(service) +
                   "\" (one of " + KnownServices() + ")");
  }
  const std::optional<uint64_t> status = ParseStatus(status_text);
  if (!status.has_value()) {
    throw BadValue("--fail " + std::string(spec) + ": \"" + std::string(status_text) +
                   "\" is not a status (0x and hex digits, a decimal number, or an EFI_ name "
                   "such as EFI_OUT_OF_RESOURCES)");
  }
  return emu::ServiceFault{std::string(service), *status, nth};
}

// The raw text of options whose values are checked once the whole line has been read, so that a
// bad value is reported the same way wherever it stands.
struct PendingValues {
  std::vector<std::string> faults;
};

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
  for (const std::string& spec : pending.faults) scenario.faults.push_back(ParseFault(spec));
}

// Later groups (the serial console hardware, the reporting settings) get an Add...Options and an
// Apply...Options pair of their own.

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
  app.footer("SERVICE: " + KnownServices() +
             "\nSTATUS:  0x and hex digits (0x8000000000000009), a decimal number, or an EFI_ name "
             "(EFI_OUT_OF_RESOURCES)\nExit status: 0 success or a warning, 1 an error, 2 a wrong "
             "command line (nothing booted), 3 the boot halted");
  RunOptions options;
  PendingValues pending;
  AddOutputOptions(app, options.output);
  AddFaultOptions(app, pending);
  try {
    app.parse(argc, argv);
    ApplyFaultOptions(pending, options.scenario);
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
