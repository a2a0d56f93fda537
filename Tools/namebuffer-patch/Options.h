// The command line of namebuffer-patch: which image, which map, where to write and what to change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace patch {

struct PatchOptions {
  std::filesystem::path image;
  std::filesystem::path map;     // --map, or the image's path with ".map" for its extension
  std::filesystem::path output;  // -o, or the image itself
  std::optional<uint64_t> pcie_base;
  std::optional<uint32_t> print_level_override;
  bool verbose = false;
};

// --help: the usage text, for standard output.
struct HelpRequest {
  std::string usage;
};

// A command line that must change nothing: one line without its line feed, saying what was wrong.
struct UsageError {
  std::string message;
};

using CommandLine = std::variant<PatchOptions, HelpRequest, UsageError>;

// Every value is checked here, before any file is read.
CommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace patch
