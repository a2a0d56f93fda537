// Fuzz target: the runner's scenario files, read as the runner reads them (namebuffer-run
// --scenario FILE) and, when the runner takes one, booted as it would boot it (on the host build,
// once, with the fuzz boot's watchdog). A file the runner refuses must get one line that names
// the file. The file's bytes are read from memory; the thorough sample also writes them to the
// file and reads it through the command line, which must tell the same.
// Input: the file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "Fuzz/FuzzBoot.h"
#include "Tools/namebuffer-run/Options.h"

namespace {

// One file per process, rewritten for each input (libFuzzer's jobs run side by side), and removed
// when the process exits: by a handler registered after the path is made, so that it runs before
// the path is destroyed.
const std::string& ScenarioPath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() /
       ("namebuffer-scenario-fuzz-" + std::to_string(getpid()) + ".json"))
          .string();
  static const int removal = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  });
  (void)removal;
  return path;
}

// The runner's reading of the file at `path` holding the input: through the whole command line.
runner::CommandLine ReadThroughTheCommandLine(std::string_view text, const std::string& path) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file) fuzz::Defect("the scenario file " + path + " cannot be written here", {});
  }
  const char* argv[] = {"namebuffer-run", "--scenario", path.c_str(), "--json"};
  return runner::ParseCommandLine(4, argv);
}

const std::string* RefusalOf(const runner::CommandLine& line) {
  const auto* error = std::get_if<runner::UsageError>(&line);
  return error == nullptr ? nullptr : &error->message;
}

}  // namespace

// The module loaded before the first input, for AFL++'s fork server to map its edges (FuzzBoot.h).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::LoadModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScenarioPath();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool thorough = fuzz::Thorough(data, size);
  // Every input is read from memory, the way the runner reads a file's bytes; the sample also
  // goes through the file and the command line, which must read it the same.
  runner::CommandLine line = runner::ParseScenarioText(text, path);
  if (thorough) {
    runner::CommandLine read = ReadThroughTheCommandLine(text, path);
    const std::string* in_memory = RefusalOf(line);
    const std::string* from_file = RefusalOf(read);
    if ((in_memory == nullptr) != (from_file == nullptr) ||
        (in_memory != nullptr && *in_memory != *from_file)) {
      fuzz::Defect("the scenario read from memory (" + (in_memory ? *in_memory : "taken") +
                       ") and from its file (" + (from_file ? *from_file : "taken") + ") differ",
                   {});
    }
    line = std::move(read);
  }
  if (const std::string* refusal = RefusalOf(line)) {
    if (refusal->empty() || refusal->find('\n') != std::string::npos) {
      fuzz::Defect("a refused scenario file must get one line, not \"" + *refusal + "\"", {});
    }
    if (refusal->find(path) == std::string::npos) {
      fuzz::Defect("the refusal of a scenario file must name the file: " + *refusal, {});
    }
    return 0;
  }
  if (!std::holds_alternative<runner::RunOptions>(line)) {
    fuzz::Defect("a scenario file made the runner print its usage", {});
  }
  fuzz::Plan plan;
  plan.scenario = std::move(std::get<runner::RunOptions>(line).scenario);
  fuzz::MakeFuzzBoot(plan.scenario);
  plan.thorough = thorough;
  if (!plan.thorough) plan.scenario.machine.leap_polls = true;
  plan.expect = fuzz::ExpectationsOf(plan.scenario);
  plan.expect.refusal_allowed = true;
  fuzz::BootAndCheck(plan);
  return 0;
}
