// Fuzz target: one scenario booted on the host build and on the shipped image (its accesses sent
// straight to the machine, for speed), whose reports must agree field by field outside what the
// two targets cannot share (emu::TargetDifferences): a compiler, optimisation or calling-convention
// fault in either build shows as a difference. The contracts a report keeps on its own are the
// other targets' to check.
// Input: the options byte (FuzzBoot.h), then items, each a tag byte and
// the bytes of the part it names (ScenarioDecoders.h): by the tag's low four bits, 8 the HOB lists
// (the later item read stands), and otherwise by its low three bits, 0 a CMOS byte, 1 a Super I/O
// register, 2 a fault (eight at most), 3 how failures are reported, 4 COM1 as left, 5 COM2 as left,
// 6 the platform marker (one byte), 7 an answer of a console register. Settings only one target
// takes (the image's accesses, CR4, a wall-clock limit) and the PCI topology, which only the
// device-list builds search and which have no image built beside them, are left to other
// targets.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Emulator/Boot/ReportAgreement.h"
#include "Emulator/Boot/Scenario.h"
#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Platform/Platform.h"
#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"
#include "Fuzz/ScenarioDecoders.h"
#include "Tools/namebuffer-run/StatusCodes.h"

// The image boots under the target's AddressSanitizer as the sanitize tree's image tests do
// (CMakePresets.json says why each): the platform's own fault handlers, no fake stack frames
// collected across the image's stack, no allocator timer reading a trapped TSC.
extern "C" const char* __asan_default_options() {
  return "allow_user_segv_handler=1:detect_stack_use_after_return=0:"
         "allocator_release_to_os_interval_ms=-1";
}

namespace {

constexpr size_t kMostFaults = 8;

enum Tag : uint8_t {
  kCmosByte,
  kSuperIoRegister,
  kFault,
  kReporting,
  kCom1,
  kCom2,
  kMarker,
  kUartAnswer,
  kHobLists,  // in the low four bits
};

struct Input {
  fuzz::Plan plan;
  fuzz::Modem com1{};
  fuzz::Modem com2{};
  fuzz::UartAnswers answers;
};

Input Decode(fuzz::InputBytes& bytes, bool thorough) {
  Input input{fuzz::BasePlan(bytes.Byte(), thorough), {}, {}, {}};
  emu::Scenario& scenario = input.plan.scenario;
  while (!bytes.empty()) {
    const uint8_t tag = bytes.Byte();
    if ((tag & 15) == kHobLists) {
      fuzz::ReadHobLists(bytes, scenario);
      continue;
    }
    switch (static_cast<Tag>(tag & 7)) {
      case kCmosByte:
        fuzz::ReadCmosByte(bytes, scenario);
        break;
      case kSuperIoRegister:
        fuzz::ReadSuperIoRegister(bytes, scenario);
        break;
      case kFault:
        if (scenario.faults.size() < kMostFaults) fuzz::ReadFault(bytes, scenario);
        break;
      case kReporting:
        fuzz::ReadReporting(bytes, scenario);
        // One sink or the other, not both: the later one read stands.
        if (scenario.sink_mask && scenario.sink_after_call) scenario.sink_mask.reset();
        break;
      case kCom1:
        input.com1 = fuzz::ReadUartPort(bytes, scenario.com1);
        break;
      case kCom2:
        input.com2 = fuzz::ReadUartPort(bytes, scenario.com2);
        break;
      case kMarker:
        scenario.platform_marker = bytes.Byte();
        break;
      case kUartAnswer:
        input.answers.Read(bytes);
        break;
      case kHobLists:  // read above: three bits never reach it
        break;
    }
  }
  return input;
}

// The image this tree builds, or the one beside the executable (an OSS-Fuzz $OUT, with its map).
const std::string& ImagePath() {
  static const std::string path = fuzz::ModuleBesideTarget(emu::DefaultImagePath());
  return path;
}

// One process's session for both targets' boots, as the agreement tests boot both in one. Never
// destroyed: the fuzzer leaves by exit, with the platform's memory and modules still in use.
emu::BootSession& Session() {
  static auto* session = new emu::BootSession;
  return *session;
}

// A boot's report, or why the platform refused the scenario.
struct Booted {
  std::optional<emu::BootReport> report;
  std::string refusal;
};

Booted BootOn(emu::Target target, const Input& input) {
  emu::Scenario scenario = input.plan.scenario;
  scenario.target = target;
  if (target == emu::Target::kImage) {
    scenario.image_path = ImagePath();
    scenario.image_io = emu::Scenario::ImageIo::kDirect;
  }
  std::optional<emu::Platform> platform;
  try {
    platform.emplace(scenario, Session());
  } catch (const std::exception& error) {
    return {std::nullopt, error.what()};
  }
  input.answers.Install(*platform, input.com1, input.com2);
  try {
    // Taken rather than copied: the platform is dropped right after, call log and all.
    platform->Run();
    return {platform->TakeReport(), ""};
  } catch (const std::exception& error) {
    fuzz::Defect(
        std::string("the ") + std::string(emu::TargetName(target)) + " boot threw: " + error.what(),
        platform->Report());
  }
}

// The image's boot ended by the real-time watchdog: on a loaded machine that says nothing of the
// image, so the input is not a finding.
bool OutOfRealTime(const emu::BootReport& report) {
  if (report.halted != emu::HaltReason::kWatchdog) return false;
  for (const emu::Event& event : report.events) {
    if (event.kind == "watchdog" && event.detail.find("of real time") != std::string::npos) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void Differ(const std::string& why) {
  std::fprintf(stderr, "==fuzz== the image and the host build differ\n%s", why.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Without the image every input would part at the platform's refusal: say so once instead.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::error_code error;
  if (!std::filesystem::exists(ImagePath(), error)) {
    std::fprintf(stderr, "differential_fuzzer: no image at %s (build the image preset)\n",
                 ImagePath().c_str());
    std::exit(1);
  }
  // Before the first input, as every target loads its module (FuzzBoot.h); the image and its map
  // are read then too, so that each of AFL++'s forks starts with them. An image the platform
  // refuses is left for the boots to report.
  fuzz::LoadModules(Session());
  try {
    uint64_t generation = 0;
    const emu::LoadableFile& image = Session().images().LoadableImage(ImagePath(), generation);
    Session().images().MapOf(ImagePath(), image.image, generation);
  } catch (const std::exception&) {
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes bytes(data, size);
  if (bytes.empty()) return 0;
  const Input input = Decode(bytes, fuzz::Thorough(data, size));
  const Booted host = BootOn(emu::Target::kHost, input);
  const Booted image = BootOn(emu::Target::kImage, input);
  if (host.refusal != image.refusal) {
    Differ("refusal: host \"" + host.refusal + "\", image \"" + image.refusal + "\"\n");
  }
  if (!host.report || !image.report) {
    fuzz::Tell("both refused: " + host.refusal);
    return 0;
  }
  if (OutOfRealTime(*image.report)) {
    fuzz::Tell("the image ran out of real time");
    return 0;
  }
  const std::vector<emu::ReportDifference> differences =
      emu::TargetDifferences(*host.report, *image.report);
  if (!differences.empty()) Differ(emu::DescribeDifferences(differences));
  // The image's report too, so that what a boot leaves to the next shows on either target.
  static const bool telling = std::getenv("NAMEBUFFER_FUZZ_OUTCOME") != nullptr;
  if (!telling) return 0;
  char image_digest[32];
  std::snprintf(image_digest, sizeof image_digest, "%016llx",
                static_cast<unsigned long long>(fuzz::ReportDigest(*image.report)));
  const std::string ended = image.report->status
                                ? "returned " + runner::StatusName(*image.report->status)
                                : "halted: " + std::string(emu::HaltName(*image.report->halted));
  fuzz::Tell(ended + " on both targets, image report " + image_digest, &*host.report);
  return 0;
}
