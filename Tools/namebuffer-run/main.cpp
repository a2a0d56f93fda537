// namebuffer-run: boots the name buffer module once on the emulated platform and prints the report.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "Emulator/Platform/Platform.h"
#include "Emulator/Qemu/QemuProcess.h"
#include "Tools/namebuffer-run/ExitStatus.h"
#include "Tools/namebuffer-run/FaultNotes.h"
#include "Tools/namebuffer-run/JsonReport.h"
#include "Tools/namebuffer-run/MessageText.h"
#include "Tools/namebuffer-run/Options.h"
#include "Tools/namebuffer-run/OutputFile.h"
#include "Tools/namebuffer-run/QemuTarget.h"
#include "Tools/namebuffer-run/TextReport.h"
#include "Tools/namebuffer-run/Timeline.h"
#include "Tools/namebuffer-run/TimelineFile.h"

namespace {

int CannotWriteTimeline(const std::string& path, const std::string& reason) {
  std::cerr << "namebuffer-run: "
            << runner::OneLineMessage("cannot write the timeline " + runner::ShownPath(path) +
                                      ": " + reason)
            << "\n";
  return runner::kExitEnvironment;
}

// What the platform refused, in one line on standard error; the timeline is left as it was.
int CannotBoot(const std::string& message, runner::ExitStatus status) {
  std::cerr << "namebuffer-run: " << runner::OneLineMessage(message) << "\n";
  return status;
}

// The usage or version that did not reach standard output (a full disk, a closed pipe) is a
// failure the caller must see.
int WroteStandardOutput(const char* what) {
  std::cout.flush();
  if (std::cout) return runner::kExitNotAnError;
  std::cerr << "namebuffer-run: cannot write " << what << " to standard output\n";
  return runner::kExitEnvironment;
}

// What the run was asked for and did not do, one line each on standard error: the report says it
// too, and the exit status stays the boot's, as an unfired fault or trapped accesses are no
// failure of the boot.
void NoteWhatDidNotHappen(const emu::Scenario& scenario, const emu::BootReport& report) {
  for (const emu::FaultRecord& fault : report.faults) {
    if (fault.fired > 0) continue;
    std::cerr << "namebuffer-run: --fail " << runner::FaultDescription(fault) << " "
              << runner::NeverFiredNote(fault, report) << "\n";
  }
  if (scenario.image_io == emu::Scenario::ImageIo::kDirectWhereMapped && report.direct_io &&
      !*report.direct_io) {
    std::cerr << "namebuffer-run: the image has no map beside it ("
              << runner::ShownPath(std::filesystem::path(report.image ? report.image->path : "")
                                       .replace_extension(".map")
                                       .string())
              << "): its accesses were trapped, not sent to the machine directly\n";
  }
}

void StopQemu(int signal) { emu::qemu::InterruptRuns(signal); }

// SIGINT and SIGTERM during a boot on QEMU kill QEMU and let the boot remove its folder on the way
// out; the runner then ends by the signal, as it would have without the handler.
void StopQemuOnSignals() {
  struct sigaction action {};
  action.sa_handler = StopQemu;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

void EndByTheSignalIfInterrupted() {
  const int signal = emu::qemu::RunsInterruptedBy();
  if (signal == 0) return;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
  const runner::CommandLine command_line = runner::ParseCommandLine(argc, argv);
  if (const auto* help = std::get_if<runner::HelpRequest>(&command_line)) {
    std::cout << help->usage;
    return WroteStandardOutput("the usage");
  }
  if (const auto* version = std::get_if<runner::VersionRequest>(&command_line)) {
    std::cout << version->text;
    return WroteStandardOutput("the version");
  }
  if (const auto* error = std::get_if<runner::UsageError>(&command_line)) {
    std::cerr << "namebuffer-run: " << error->message << "\n";
    return runner::kExitUsage;
  }
  const auto& options = std::get<runner::RunOptions>(command_line);
  emu::Scenario scenario = options.scenario;
  // Every bus access of a boot is kept only for a report that shows them.
  scenario.machine.record_trace = options.output.trace;
  // The entry's steps are watched on a single boot, whose report is read; their breakpoints would
  // cost boots by the thousand a share of their speed.
  scenario.watch_entry_phases = !options.boots.has_value();

  // Checked before the boot, so that a file that cannot be written stops the run before it
  // starts; written after it, so that a boot that fails or is cut short leaves it as it was.
  const std::string& timeline_path = options.output.timeline;
  const std::optional<runner::TimelineFormat> timeline_format =
      runner::TimelineFormatOf(timeline_path);
  std::optional<runner::OutputFile> timeline_file;
  if (timeline_format) {
    timeline_file.emplace(timeline_path);
    if (const std::optional<std::string> reason = timeline_file->Check()) {
      return CannotWriteTimeline(timeline_path, *reason);
    }
    // The timeline draws every bus access; recording them changes nothing of the boot.
    scenario.machine.record_trace = true;
  }

  emu::BootReport report;
  std::optional<double> per_second;
  try {
    const unsigned boots = options.boots.value_or(1);
    // One session for every boot: each starts from what the one before left, as --boots promises.
    emu::BootSession session;
    // Timed around the boots only: while the image runs, the process may not read the clock.
    const auto start = std::chrono::steady_clock::now();
    if (scenario.target == emu::Target::kQemu) StopQemuOnSignals();
    for (unsigned boot = 0; boot < boots; ++boot) {
      report = scenario.target == emu::Target::kQemu ? runner::BootOnQemu(options)
                                                     : emu::BootOnce(scenario, session);
    }
    EndByTheSignalIfInterrupted();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (options.boots) per_second = took.count() > 0 ? boots / took.count() : 0.0;
  } catch (const emu::qemu::RunInterrupted&) {
    EndByTheSignalIfInterrupted();
    return runner::kExitEnvironment;
  } catch (const emu::PciFunctionError& error) {
    // Named by where it was described, as the scenario file's own checks name a value.
    return CannotBoot(
        options.pci_context + "[" + std::to_string(error.index()) + "]: " + error.what(),
        runner::kExitUsage);
  } catch (const std::logic_error& error) {
    // std::invalid_argument and its kin: a scenario the platform cannot be built for, which the
    // user wrote.
    return CannotBoot(std::string("cannot boot: ") + error.what(), runner::kExitUsage);
  } catch (const std::exception& error) {
    // Anything else is the environment the run was given: an image that cannot be read or loaded,
    // QEMU or its guest missing or failing, the host refusing a mapping.
    return CannotBoot(std::string("cannot boot: ") + error.what(), runner::kExitEnvironment);
  }

  NoteWhatDidNotHappen(scenario, report);

  if (timeline_format) {
    const runner::Timeline timeline(report,
                                    {scenario.pcie_window, scenario.machine.access_cost_ps});
    const std::optional<std::string> reason = timeline_file->Write(
        [&](std::ostream& out) { runner::WriteTimeline(out, timeline, *timeline_format); });
    if (reason) return CannotWriteTimeline(timeline_path, *reason);
  }

  if (options.output.json) {
    nlohmann::ordered_json json = runner::JsonReport(report, options.output);
    if (options.boots) json["boots"] = {{"count", *options.boots}, {"per_second", *per_second}};
    std::cout << json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
  } else {
    runner::RunContext context;
    context.module_path = scenario.module_path;
    context.pcie_window = scenario.pcie_window;
    if (options.boots) context.boots = runner::RunContext::Boots{*options.boots, *per_second};
    runner::WriteTextReport(std::cout, report, options.output, context);
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "namebuffer-run: cannot write the report to standard output\n";
    return runner::kExitEnvironment;
  }
  return runner::ExitStatusFor(report);
}
