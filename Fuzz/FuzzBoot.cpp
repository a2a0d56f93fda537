// One fuzz boot: the platform built, the module booted, the outcome sorted.
#include "Fuzz/FuzzBoot.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Platform/ModuleImage.h"
#include "Fuzz/ReportContract.h"
#include "Tools/namebuffer-run/JsonReport.h"
#include "Tools/namebuffer-run/StatusCodes.h"

namespace fuzz {
namespace {

// The CMOS print level is least significant byte first: DEBUG_ERROR is bit 31.
constexpr uint8_t kCmosPrintLevelTopByte = CMOS_PRINT_LEVEL_LAST;
constexpr uint8_t kPrintErrorsTopByte = 0x80;

// The module to boot: the one beside this executable, as build.sh leaves it in $OUT, or else the
// one this tree built.
const std::string& ModulePath() {
  static const std::string path = fuzz::ModuleBesideTarget(emu::DefaultModulePath());
  return path;
}

const emu::Event* LastEvent(const emu::BootReport& report, const std::string& kind) {
  for (auto event = report.events.rbegin(); event != report.events.rend(); ++event) {
    if (event->kind == kind) return &*event;
  }
  return nullptr;
}

std::string Field(const emu::Event& event, const std::string& name) {
  for (const auto& [key, value] : event.fields) {
    if (key == name) return value;
  }
  return "";
}

// The module polls a console's line status without a time-out: the watchdog may end a boot in
// the console's loop (at an access of a console UART) as long as a transmitter it waits for never
// empties (a stuck part) or still had bytes to send, or had them until a moment ago, or the line
// status it keeps reading never shows both THRE and TEMT, whatever answers there (a Super I/O left
// decoding the UART at another base puts another of its registers at the line status's port).
// "A moment ago" covers the few accesses between one console's last byte leaving and the watchdog
// at the module's next read of the other console, which a slow line makes a boot reach.
// A hundred port accesses at the platform's microsecond each: far more than the module's reads
// between a transmitter emptying and its next write, far less than the watchdog.
constexpr uint64_t kJustDrainedPs = 100 * 1'000'000;

bool WaitsWithoutTimeOut(emu::Platform& platform, const emu::Scenario& scenario,
                         const emu::BootReport& report) {
  const emu::Event* watchdog = LastEvent(report, "watchdog");
  if (watchdog == nullptr || Field(*watchdog, "space") != "io") return false;
  const uint64_t address = std::strtoull(Field(*watchdog, "address").c_str(), nullptr, 10);
  const uint64_t value = std::strtoull(Field(*watchdog, "value").c_str(), nullptr, 10);
  constexpr uint64_t kLineStatus = 5;
  constexpr uint64_t kTransmitterEmpty = 0x60;  // THRE and TEMT
  for (const BOARD_LEGACY_CONSOLE& console : gBoardLegacyConsoles) {
    if (address == console.Base + kLineStatus && (value & kTransmitterEmpty) != kTransmitterEmpty) {
      return true;
    }
  }
  const emu::UartPreset* presets[] = {&scenario.com1, &scenario.com2};
  emu::Uart16550* uarts[] = {platform.com1(), platform.com2()};
  bool at_a_console = false;
  bool waiting_for_one = false;
  for (size_t i = 0; i < BOARD_LEGACY_CONSOLE_COUNT; ++i) {
    const uint64_t base = gBoardLegacyConsoles[i].Base;
    at_a_console |= address >= base && address < base + UART_REGISTER_COUNT;
    waiting_for_one |=
        uarts[i] != nullptr && (presets[i]->kind == emu::UartPreset::Kind::kStuck ||
                                uarts[i]->drained_at_ps() + kJustDrainedPs > watchdog->time_ps);
  }
  return at_a_console && waiting_for_one;
}

uint64_t Fnv1a(const uint8_t* data, size_t size) {
  uint64_t hash = 0xCBF29CE484222325;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3;
  return hash;
}

}  // namespace

uint64_t ReportDigest(const emu::BootReport& report) {
  runner::OutputOptions output;
  output.json = true;
  const std::string json = runner::JsonReport(report, output)
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Fnv1a(reinterpret_cast<const uint8_t*>(json.data()), json.size());
}

void Tell(const std::string& outcome, const emu::BootReport* report) {
  if (std::getenv("NAMEBUFFER_FUZZ_OUTCOME") == nullptr) return;
  std::string digest;
  if (report != nullptr) {
    char text[32];
    std::snprintf(text, sizeof text, " report %016llx",
                  static_cast<unsigned long long>(ReportDigest(*report)));
    digest = text;
  }
  std::fprintf(stderr, "==fuzz== %s%s\n", outcome.c_str(), digest.c_str());
}

std::string ModuleBesideTarget(const std::string& built) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path module = std::filesystem::path(built).filename();
  if (!error && std::filesystem::exists(executable.parent_path() / module, error)) {
    return (executable.parent_path() / module).string();
  }
  return built;
}

void MakeFuzzBoot(emu::Scenario& scenario) {
  scenario.target = emu::Scenario::Target::kHost;
  scenario.module_path = ModulePath();
  scenario.image_path.clear();
  scenario.machine.record_trace = false;
  scenario.watchdog_us = kWatchdogUs;
}

Expectations ExpectationsOf(const emu::Scenario& scenario) {
  Expectations expect;
  for (const emu::ServiceFault& fault : scenario.faults) {
    if (runner::IsErrorStatus(fault.status)) expect.errors.push_back(fault.status);
    // Without the SMM Base2 protocol or its answer the module has no gSmst, and its SMM
    // installation answers EFI_UNSUPPORTED by its own report.
    if (fault.service == emu::Service::kLocateProtocol ||
        fault.service == emu::Service::kGetSmstLocation) {
      expect.errors.push_back(EFI_UNSUPPORTED);
    }
  }
  return expect;
}

bool Thorough(const uint8_t* data, size_t size) {
  static const bool every = std::getenv("NAMEBUFFER_FUZZ_THOROUGH") != nullptr;
  if (every) return true;
  // Any hash that spreads the inputs will do, as long as it is the same in every process.
  return Fnv1a(data, size) % kThoroughOneIn == 0;
}

Plan BasePlan(uint8_t options, bool thorough) {
  Plan plan;
  MakeFuzzBoot(plan.scenario);
  plan.thorough = thorough;
  plan.scenario.machine.leap_polls = !thorough || (options & kOptionLeapPolls) != 0;
  if (options & kOptionHaltAtBreakpoint) plan.scenario.breakpoint = emu::BreakpointAction::kHalt;
  if (options & kOptionFailAllocation) {
    plan.scenario.faults.push_back({emu::Service::kAllocatePool, EFI_OUT_OF_RESOURCES, 1});
    plan.scenario.cmos[kCmosPrintLevelTopByte] = kPrintErrorsTopByte;
  }
  plan.scenario.end_of_dxe = (options & kOptionEndOfDxe) != 0;
  plan.expect = ExpectationsOf(plan.scenario);
  return plan;
}

void Defect(const std::string& why, const emu::BootReport& report) {
  std::fprintf(stderr, "==fuzz== defect: %s\n", why.c_str());
  if (report.status) {
    std::fprintf(stderr, "==fuzz== status %s\n", runner::StatusName(*report.status).c_str());
  }
  if (report.halted) {
    std::fprintf(stderr, "==fuzz== halted %s: %s\n",
                 std::string(emu::HaltName(*report.halted)).c_str(), report.halt_detail.c_str());
  }
  for (const emu::ServiceCallRecord& call : report.service_calls) {
    std::fprintf(stderr, "==fuzz== call %s -> %s\n", call.service.c_str(),
                 runner::StatusName(call.status).c_str());
  }
  for (const emu::Event& event : report.events) {
    std::fprintf(stderr, "==fuzz== event %s %s\n", event.kind.c_str(), event.detail.c_str());
  }
  std::fflush(stderr);
  std::abort();
}

namespace {

// The fuzzing process's one session: every execution boots in it, as --boots boots, so that an
// execution pays for its boot and not for mapping, building and loading the platform again. Never
// destroyed: the fuzzer leaves by exit, with the platform's memory and modules still in use.
emu::BootSession& Session() {
  static auto* session = new emu::BootSession;
  return *session;
}

}  // namespace

void LoadModules(emu::BootSession& session, const std::vector<std::string>& built) {
  for (const std::string& path : built) {
    try {
      // Loaded by the session and left there, put back to its load state, for the first boot.
      const emu::ModuleImage loaded(ModuleBesideTarget(path), session.modules());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "==fuzz== %s\n", error.what());
      std::exit(1);
    }
  }
}

void LoadModules(const std::vector<std::string>& built) { LoadModules(Session(), built); }

Outcome BootAndCheck(const Plan& plan, const BeforeBoot& before) {
  std::optional<emu::Platform> platform;
  try {
    platform.emplace(plan.scenario, Session());
  } catch (const std::exception& error) {
    if (!plan.expect.refusal_allowed) {
      Defect(std::string("the platform refused a scenario it must boot: ") + error.what(), {});
    }
    Tell(std::string("refused: ") + error.what());
    return Outcome::kRefused;
  }
  if (before) before(*platform);
  emu::BootReport report;
  try {
    // Taken rather than copied: nothing after reads the platform's call log or its name buffer.
    platform->Run();
    report = platform->TakeReport();
  } catch (const std::exception& error) {
    Defect(std::string("the boot threw: ") + error.what(), platform->Report());
  }

  if (std::string breach = ReportBreach(report); !breach.empty()) Defect(breach, report);
  if (plan.thorough) {
    if (std::string breach = PrintedReportBreach(report); !breach.empty()) Defect(breach, report);
  }
  if (std::string breach = ModuleContractBreach(report, plan.scenario, plan.expect.errors);
      !breach.empty()) {
    Defect(breach, report);
  }
  if (report.status) {
    Tell("returned " + runner::StatusName(*report.status), &report);
    return Outcome::kReturned;
  }
  if (report.halted == emu::HaltReason::kBreakpoint ||
      report.halted == emu::HaltReason::kDeadLoop) {
    Tell("halted: " + std::string(emu::HaltName(*report.halted)), &report);
    return Outcome::kHalted;
  }
  if (report.halted == emu::HaltReason::kWatchdog &&
      WaitsWithoutTimeOut(*platform, plan.scenario, report)) {
    Tell("waiting without end: " + report.halt_detail, &report);
    return Outcome::kWaitingWithoutEnd;
  }
  const std::string halted = report.halted ? std::string(emu::HaltName(*report.halted)) : "?";
  Defect("the boot ended at a " + halted + ": " + report.halt_detail, report);
}

}  // namespace fuzz
