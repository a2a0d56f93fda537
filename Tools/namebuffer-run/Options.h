// The command line of namebuffer-run: the scenario to boot and how to print its report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Emulator/Boot/Scenario.h"

namespace runner {

// What the report contains and in which form.
struct OutputOptions {
  bool json = false;   // one JSON object instead of the readable report
  bool trace = false;  // every port and MMIO access of the boot, in order; every call in text
  // A file to write the boot's timeline to, in the form its extension names; empty: none.
  std::string timeline = {};
};

struct RunOptions {
  OutputOptions output;
  emu::Scenario scenario;
  // Boot this many times in one process and report the last boot and the rate; empty: once.
  std::optional<unsigned> boots;
  // The image's access mode was given (a file or the line): --boots leaves it as given.
  bool image_io_given = false;
  // Where the PCI functions were described, as the start of a message about one of them: the
  // platform checks what no board could have only when it is built.
  std::string pci_context = {};
};

// --help: the usage text, for standard output.
struct HelpRequest {
  std::string usage;
};

// --version: the version and build settings, for standard output.
struct VersionRequest {
  std::string text;
};

// A command line that must not boot: one line without its line feed, saying what was wrong.
struct UsageError {
  std::string message;
};

using CommandLine = std::variant<RunOptions, HelpRequest, VersionRequest, UsageError>;

// Reads the whole command line before anything boots: a scenario is only returned when every
// option and value in it is valid.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// What `namebuffer-run --scenario NAME --json` reads when the file NAME holds `text`, taken from
// the bytes in hand: the same reader, caps and checks, and the same messages, without reading a
// file or building the command line's parser (a RunOptions or a UsageError), for a caller that
// reads scenarios by the thousand.
CommandLine ParseScenarioText(std::string_view text, const std::string& name);

}  // namespace runner
