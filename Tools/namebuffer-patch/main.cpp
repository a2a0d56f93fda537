// namebuffer-patch: changes the patchable settings of a built image, found through its link map.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Emulator/Image/InputFile.h"
#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/PatchableData.h"
#include "Emulator/Services/HexText.h"
#include "Tools/namebuffer-patch/Options.h"
#include "Tools/namebuffer-patch/ReplaceFile.h"

namespace patch {
namespace {

// Scripts rely on each value.
enum ExitStatus : int {
  kExitPatched = 0,
  kExitNotWritten = 1,  // everything checked out, but the output could not be written
  kExitRefused = 2,     // the command line, the image or its map was wrong; nothing was written
};

struct Change {
  const char* name;
  pe::PatchableSetting setting;
  uint64_t value;
};

std::vector<Change> ChangesOf(const PatchOptions& options) {
  std::vector<Change> changes;
  if (options.pcie_base) {
    changes.push_back({"PcdPciExpressBaseAddress", pe::kPciExpressBaseAddress, *options.pcie_base});
  }
  if (options.print_level_override) {
    changes.push_back(
        {"PrintLevelOverride", pe::kDebugPrintErrorLevelOverride, *options.print_level_override});
  }
  return changes;
}

// A value with as many digits as its `size` bytes hold.
std::string Hex(uint64_t value, uint32_t size) {
  return emu::ShortHexText(value, static_cast<int>(2 * size));
}

// Messages quote section names and paths from the files, which may hold line feeds; the contract
// allows one line.
void PrintProblem(const std::string& context, std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::replace(message.begin(), message.end(), '\r', ' ');
  std::cerr << "namebuffer-patch: " << context << ": " << message << "\n";
}

// The patched bytes and, for --verbose, a line per value with its old and new contents.
struct Patch {
  pe::PatchableImage image;
  std::vector<std::string> report;
};

// Everything is read, checked and changed in memory, so that a refusal leaves the files alone.
Patch Patched(const PatchOptions& options, const std::vector<uint8_t>& map_text) {
  pe::PatchableImage image =
      pe::PatchableImage::Open(ReadFileBytes(options.image, emu::kMostImageFileBytes, "image"),
                               pe::LinkMap::Parse(std::string(map_text.begin(), map_text.end())));
  const std::vector<Change> changes = ChangesOf(options);
  std::vector<pe::PatchableLocation> locations;
  for (const Change& change : changes) locations.push_back(image.Locate(change.setting));
  std::vector<std::string> report;
  for (size_t i = 0; i < changes.size(); ++i) {
    const pe::PatchableLocation& location = locations[i];
    report.push_back(std::string(changes[i].name) + " (" + location.symbol +
                     "): " + Hex(image.Read(location), location.size) + " -> " +
                     Hex(changes[i].value, location.size));
    image.Write(location, changes[i].value);
  }
  return {std::move(image), std::move(report)};
}

// The map the runner looks for beside `image`.
std::filesystem::path MapBeside(const std::filesystem::path& image) {
  std::filesystem::path map = image;
  return map.replace_extension(".map");
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  return std::filesystem::absolute(a, error).lexically_normal() ==
         std::filesystem::absolute(b, error).lexically_normal();
}

// Why the files named would be written wrongly, before anything is read; empty when they can be.
// A rename over a symbolic link replaces the link, not the file it points to, so that a link
// named as an output is refused rather than turned into a file: the user names the file meant.
std::optional<std::pair<std::filesystem::path, std::string>> OutputProblem(
    const PatchOptions& options) {
  const std::filesystem::path map_out = MapBeside(options.output);
  if (SameFile(options.output, options.map) || SameFile(options.output, map_out)) {
    return std::pair(options.output, std::string("the output names a map; the image would "
                                                 "replace it (give the image's own name)"));
  }
  for (const std::filesystem::path& path : {options.output, map_out}) {
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
      return std::pair(path, std::string("is a symbolic link, which writing would replace; name "
                                         "the file it points to"));
    }
  }
  return std::nullopt;
}

// A report or usage that did not reach standard output (a full disk, a closed pipe) is a failure
// the caller must see.
bool FlushedStandardOutput() {
  std::cout.flush();
  if (std::cout) return true;
  std::cerr << "namebuffer-patch: cannot write to standard output\n";
  return false;
}

int Run(const PatchOptions& options) {
  if (const auto problem = OutputProblem(options)) {
    PrintProblem(problem->first.string(), problem->second);
    return kExitRefused;
  }
  std::optional<Patch> patch;
  std::vector<uint8_t> map_text;
  try {
    map_text = ReadFileBytes(options.map, emu::kMostMapFileBytes, "map");
    patch = Patched(options, map_text);
  } catch (const FileError& error) {
    PrintProblem(options.image.string(), error.what());
    return kExitRefused;
  } catch (const pe::MapOfAnotherImage& error) {
    PrintProblem(options.map.string(),
                 "not the map of " + options.image.string() + ": " + error.what());
    return kExitRefused;
  } catch (const pe::PatchError& error) {
    PrintProblem(options.image.string(), error.what());
    return kExitRefused;
  }
  try {
    // The patched image keeps the permissions of the image it came from (executable, say).
    const std::filesystem::perms permissions =
        std::filesystem::status(options.image).permissions() & std::filesystem::perms::mask;
    // The map first: an image written without it would boot without its symbols. Its text is
    // the input map's (a link map records no values), unless it is that very file already.
    const std::filesystem::path map_out = MapBeside(options.output);
    if (!SameFile(map_out, options.map)) {
      const std::filesystem::perms map_permissions =
          std::filesystem::status(options.map).permissions() & std::filesystem::perms::mask;
      ReplaceFile(map_out, map_text, map_permissions);
    }
    ReplaceFile(options.output, patch->image.bytes(), permissions);
  } catch (const std::exception& error) {
    PrintProblem(options.output.string(), error.what());
    return kExitNotWritten;
  }
  if (options.verbose) {
    for (const std::string& line : patch->report) std::cout << line << "\n";
  }
  return FlushedStandardOutput() ? kExitPatched : kExitNotWritten;
}

}  // namespace
}  // namespace patch

int main(int argc, char** argv) {
  const patch::CommandLine command_line = patch::ParseCommandLine(argc, argv);
  if (const auto* help = std::get_if<patch::HelpRequest>(&command_line)) {
    std::cout << help->usage;
    if (!help->usage.ends_with('\n')) std::cout << '\n';
    return patch::FlushedStandardOutput() ? patch::kExitPatched : patch::kExitNotWritten;
  }
  if (const auto* error = std::get_if<patch::UsageError>(&command_line)) {
    std::cerr << "namebuffer-patch: " << error->message << "\n";
    return patch::kExitRefused;
  }
  return patch::Run(std::get<patch::PatchOptions>(command_line));
}
