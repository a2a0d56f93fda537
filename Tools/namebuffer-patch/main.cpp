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
Patch Patched(const PatchOptions& options) {
  const std::vector<uint8_t> map_text = ReadFileBytes(options.map);
  pe::PatchableImage image =
      pe::PatchableImage::Open(ReadFileBytes(options.image),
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

int Run(const PatchOptions& options) {
  std::optional<Patch> patch;
  try {
    patch = Patched(options);
  } catch (const FileError& error) {
    PrintProblem(options.image.string(), error.what());
    return kExitRefused;
  } catch (const pe::PatchError& error) {
    PrintProblem(options.image.string(), error.what());
    return kExitRefused;
  }
  try {
    // The patched image keeps the permissions of the image it came from (executable, say).
    const std::filesystem::perms permissions =
        std::filesystem::status(options.image).permissions() & std::filesystem::perms::mask;
    ReplaceFile(options.output, patch->image.bytes(), permissions);
  } catch (const std::exception& error) {
    PrintProblem(options.output.string(), error.what());
    return kExitNotWritten;
  }
  if (options.verbose) {
    for (const std::string& line : patch->report) std::cout << line << "\n";
  }
  return kExitPatched;
}

}  // namespace
}  // namespace patch

int main(int argc, char** argv) {
  const patch::CommandLine command_line = patch::ParseCommandLine(argc, argv);
  if (const auto* help = std::get_if<patch::HelpRequest>(&command_line)) {
    std::cout << help->usage;
    if (!help->usage.ends_with('\n')) std::cout << '\n';
    return patch::kExitPatched;
  }
  if (const auto* error = std::get_if<patch::UsageError>(&command_line)) {
    std::cerr << "namebuffer-patch: " << error->message << "\n";
    return patch::kExitRefused;
  }
  return patch::Run(std::get<patch::PatchOptions>(command_line));
}
