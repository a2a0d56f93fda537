// What every fuzz target shares: a cheap scenario to start from, one boot of the module on it, and
// the outcome sorted into what the module may do and what is a defect (which aborts the process,
// so that libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Boot/Scenario.h"
#include "Emulator/Platform/Platform.h"

namespace fuzz {

// Virtual time a fuzz boot may take: more than any wait the module ends by itself at 115200 baud,
// and few enough polls that a boot waiting for ever costs little.
inline constexpr uint64_t kWatchdogUs = 20'000;

struct Expectations {
  // Error statuses the module may return: the statuses of the steps the input made fail.
  std::vector<uint64_t> errors;
  // Whether the platform may refuse the scenario (an exception before the entry runs), as the
  // runner refuses a scenario it cannot boot; otherwise a refusal is a defect.
  bool refusal_allowed = false;
};

// A scenario to boot and what its boot may do.
struct Plan {
  emu::Scenario scenario;
  Expectations expect;
  // Whether this execution is one of the few checked the slow way: the report printed as JSON and
  // read back and written as text, and polls walked read by read unless the scenario leaps them.
  // Every other execution checks the report in memory and leaps polls, which ends each boot as
  // the slow way would (so the sample keeps the printers' and the unleaped models' coverage).
  bool thorough = false;
};

// One input in kThoroughOneIn, chosen by its bytes' hash so that a finding reproduces, or every
// input when NAMEBUFFER_FUZZ_THOROUGH is set in the environment.
inline constexpr uint64_t kThoroughOneIn = 256;
bool Thorough(const uint8_t* data, size_t size);

// Bits of the options byte that most targets take first.
inline constexpr uint8_t kOptionLeapPolls = 0x01;         // leap polls in a thorough execution too
inline constexpr uint8_t kOptionHaltAtBreakpoint = 0x02;  // a breakpoint ends the boot
inline constexpr uint8_t kOptionFailAllocation = 0x04;    // the name buffer's pool is refused
inline constexpr uint8_t kOptionEndOfDxe = 0x08;          // End of DXE after the entry returns

// A build of the module that a target loads: the file of that name beside the target (where
// the OSS-Fuzz build puts it), else `built`, where this tree built it.
std::string ModuleBesideTarget(const std::string& built);

// What every fuzz boot has, whatever else its scenario says: the host build of the module, the
// one beside the executable when one lies there (an OSS-Fuzz $OUT) or else this tree's; the trace
// off; the short watchdog.
void MakeFuzzBoot(emu::Scenario& scenario);

// Loads into `session` the host builds of the module that its boots take, by the paths where this
// tree built them (ModuleBesideTarget finds each one to load), as their first boots would. Each
// target calls it from LLVMFuzzerInitialize, which libFuzzer and AFL++'s driver both run before
// the first input: AFL++'s fork server sizes its coverage map when it starts, and leaves out the
// edges of an instrumented library loaded after that (or refuses the run). Exits with the loader's
// message when a build cannot be loaded, as every input would fail the same way.
void LoadModules(emu::BootSession& session,
                 const std::vector<std::string>& built = {emu::DefaultModulePath()});
// The same into the session that BootAndCheck boots in.
void LoadModules(const std::vector<std::string>& built = {emu::DefaultModulePath()});

// What a boot of `scenario` may answer: the error statuses of its faults, and EFI_UNSUPPORTED when
// a fault may have cost the module the SMM services table.
Expectations ExpectationsOf(const emu::Scenario& scenario);

// The plan every target starts from: a fuzz boot with `options`, thorough or not (Thorough of the
// input). With kOptionFailAllocation the module has a failure to report, and CMOS asks for
// errors, so that its consoles carry text.
Plan BasePlan(uint8_t options, bool thorough);

// How a boot ended, when nothing in it was a defect.
enum class Outcome {
  kRefused,            // the platform refused the scenario (only where refusal_allowed)
  kReturned,           // the image entry returned (and End of DXE, when asked for, ran)
  kHalted,             // at a breakpoint or in the dead loop, as the module's assertions may
  kWaitingWithoutEnd,  // the watchdog ended a wait the module makes without a time-out
};

// Work on the platform after it is built and before the module boots (a device's answers, say).
using BeforeBoot = std::function<void(emu::Platform&)>;

// Boots the module once as `plan` says, checks the report against the runner's contract (in
// memory, and printed too when the plan is thorough) and the module's, and aborts with a
// description on a defect; with NAMEBUFFER_FUZZ_OUTCOME set in the environment, says how each boot
// ended. The host target loads the module once per process, so libFuzzer still finds its coverage
// counters after the input.
Outcome BootAndCheck(const Plan& plan, const BeforeBoot& before = {});

// A digest of `report` as the runner prints it in JSON: two boots that left the same report have
// the same digest.
uint64_t ReportDigest(const emu::BootReport& report);

// One line on how a boot ended, when NAMEBUFFER_FUZZ_OUTCOME is set in the environment, with the
// digest of its report when there is one: the same input booted fresh and after others in one
// process must tell the same line (session-test.sh).
void Tell(const std::string& outcome, const emu::BootReport* report = nullptr);

// Reports `why` with what the boot left and aborts.
[[noreturn]] void Defect(const std::string& why, const emu::BootReport& report);

}  // namespace fuzz
