// namebuffer-run: boots the name buffer module once on the emulated platform and prints the report.
#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "Emulator/Platform/Platform.h"
#include "Tools/namebuffer-run/ExitStatus.h"
#include "Tools/namebuffer-run/JsonReport.h"
#include "Tools/namebuffer-run/Options.h"
#include "Tools/namebuffer-run/TextReport.h"

int main(int argc, char** argv) {
  const runner::CommandLine command_line = runner::ParseCommandLine(argc, argv);
  if (const auto* help = std::get_if<runner::HelpRequest>(&command_line)) {
    std::cout << help->usage;
    return runner::kExitNotAnError;
  }
  if (const auto* error = std::get_if<runner::UsageError>(&command_line)) {
    std::cerr << "namebuffer-run: " << error->message << "\n";
    return runner::kExitUsage;
  }
  const auto& options = std::get<runner::RunOptions>(command_line);

  emu::BootReport report;
  std::optional<double> per_second;
  try {
    const unsigned boots = options.boots.value_or(1);
    // Timed around the boots only: while the image runs, the process may not read the clock.
    const auto start = std::chrono::steady_clock::now();
    for (unsigned boot = 0; boot < boots; ++boot) report = emu::BootOnce(options.scenario);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (options.boots) per_second = took.count() > 0 ? boots / took.count() : 0.0;
  } catch (const std::exception& error) {
    // The platform refused the scenario (a module that cannot be loaded, say) before the entry ran.
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::cerr << "namebuffer-run: cannot boot: " << message << "\n";
    return runner::kExitUsage;
  }

  if (options.output.json) {
    nlohmann::ordered_json json = runner::JsonReport(report, options.output);
    if (options.boots) json["boots"] = {{"count", *options.boots}, {"per_second", *per_second}};
    std::cout << json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
  } else {
    runner::WriteTextReport(std::cout, report, options.output);
    if (options.boots) {
      std::cout << "Boots          " << *options.boots << ", " << *per_second
                << " per second (the report is the last boot's)\n";
    }
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "namebuffer-run: cannot write the report to standard output\n";
    return runner::kExitUsage;
  }
  return runner::ExitStatusFor(report);
}
