// namebuffer-run: boots the name buffer module once on the emulated platform and prints the report.
#include <algorithm>
#include <exception>
#include <iostream>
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
  try {
    report = emu::BootOnce(options.scenario);
  } catch (const std::exception& error) {
    // The platform refused the scenario (a module that cannot be loaded, say) before the entry ran.
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::cerr << "namebuffer-run: cannot boot: " << message << "\n";
    return runner::kExitUsage;
  }

  if (options.output.json) {
    std::cout << runner::JsonReport(report, options.output)
                     .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
  } else {
    runner::WriteTextReport(std::cout, report, options.output);
  }
  return runner::ExitStatusFor(report);
}
