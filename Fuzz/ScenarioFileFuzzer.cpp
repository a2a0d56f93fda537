// Fuzz target: the runner's scenario files, read as the runner reads them (namebuffer-run
// --scenario FILE) and, when the runner takes one, booted as it would boot it (on the host build,
// once, with the fuzz boot's watchdog). A file the runner refuses must get one line that names
// the file.
// Input: the file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScenarioPath();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) fuzz::Defect("the scenario file " + path + " cannot be written here", {});
  }
  const char* argv[] = {"namebuffer-run", "--scenario", path.c_str(), "--json"};
  const runner::CommandLine line = runner::ParseCommandLine(4, argv);
  if (const auto* error = std::get_if<runner::UsageError>(&line)) {
    if (error->message.empty() || error->message.find('\n') != std::string::npos) {
      fuzz::Defect("a refused scenario file must get one line, not \"" + error->message + "\"", {});
    }
    if (error->message.find(path) == std::string::npos) {
      fuzz::Defect("the refusal of a scenario file must name the file: " + error->message, {});
    }
    return 0;
  }
  if (!std::holds_alternative<runner::RunOptions>(line)) {
    fuzz::Defect("a scenario file made the runner print its usage", {});
  }
  fuzz::Plan plan;
  plan.scenario = std::get<runner::RunOptions>(line).scenario;
  fuzz::MakeFuzzBoot(plan.scenario);
  plan.thorough = fuzz::Thorough(data, size);
  if (!plan.thorough) plan.scenario.machine.leap_polls = true;
  plan.expect = fuzz::ExpectationsOf(plan.scenario);
  plan.expect.refusal_allowed = true;
  fuzz::BootAndCheck(plan);
  return 0;
}
