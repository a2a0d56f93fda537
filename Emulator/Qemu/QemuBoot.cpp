// One boot on the board: a directory of its own with the patched image, the scenario blob and the
// files QEMU writes, removed after the report has been read.
#include "Emulator/Qemu/QemuBoot.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "Emulator/Boot/FaultsFired.h"
#include "Emulator/Image/FirmwareFile.h"
#include "Emulator/Image/InputFile.h"
#include "Emulator/Image/PatchableData.h"
#include "Emulator/Qemu/GuestReport.h"
#include "Emulator/Qemu/GuestScenario.h"
#include "Emulator/Qemu/KvmVerdicts.h"

// Last: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreFirmwareVolume.h"
#include "Emulator/Qemu/GuestProtocol.h"

#ifndef NAMEBUFFER_QEMU_GUEST
#error "NAMEBUFFER_QEMU_GUEST must name the guest this tree builds"
#endif

namespace emu::qemu {
namespace {

// QEMU's isa-debug-exit ends the board with (value << 1) | 1.
constexpr int ExitStatusOf(int value) { return (value << 1) | 1; }

// The board's own firmware and the Multiboot loader take well under a second under TCG; a minute
// keeps a slow, loaded machine from being taken for a boot that waits for ever.
constexpr std::chrono::milliseconds kBoardStartAllowance{60'000};

// Long enough for the default boot under a KVM nested in another hypervisor, which takes seconds.
constexpr std::chrono::milliseconds kKvmProbeLimit{20'000};

std::string Reason() { return std::strerror(errno); }

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path, size_t most,
                               std::string_view what) {
  const std::string bytes = ReadInputFile(path, most, what);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A file QEMU may not have created (a port nothing was sent to): empty.
std::string ReadIfThere(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string() + ": " + Reason());
}

// A directory of its own under the system's temporary directory, removed with what is in it.
class BootDirectory {
 public:
  BootDirectory() {
    const std::filesystem::path folder = TemporaryFolder();
    std::string pattern = (folder / "namebuffer-qemu-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a directory for the boot in " + folder.string() +
                               " (TMPDIR): " + Reason());
    }
    path_ = pattern;
  }
  ~BootDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BootDirectory(const BootDirectory&) = delete;
  BootDirectory& operator=(const BootDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A boot of the default scenario under KVM, in the boot's own directory: whether KVM runs the
// guest and the image to the end of the report. KVM can open and still fail the image (nested
// under another hypervisor, its instruction emulator stops at instructions it lacks).
bool KvmBootsTheImage(const std::string& qemu, const BoardFiles& files, const pe::LinkMap& map) {
  BoardFiles probe = files;
  probe.directory = files.directory / "kvm-probe";
  std::filesystem::create_directory(probe.directory);
  probe.scenario = probe.directory / "scenario.bin";
  const std::vector<uint8_t> blob = GuestScenarioBlob(Scenario{}, DeadLoopRangeOf(map));
  WriteBytes(probe.scenario, blob.data(), blob.size());
  const QemuExit exit =
      RunQemu(QemuCommandLine(qemu, probe, Accelerator::kKvm), probe, kKvmProbeLimit);
  if (exit.killed) return false;
  try {
    return ParseGuestReport(ReadIfThere(probe.report())).ended;
  } catch (const GuestReportError&) {
    return false;
  }
}

// The probe takes seconds where KVM runs nested; its verdict is kept for the processes that
// follow (a test suite boots each case in a process of its own) as long as the machine, QEMU, the
// guest and the image stay the same.
std::string ProbeKey(const std::string& qemu, const std::filesystem::path& guest,
                     const std::string& image) {
  std::string key = ReadIfThere("/proc/sys/kernel/random/boot_id");
  if (!key.empty() && key.back() == '\n') key.pop_back();
  struct stat facts {};
  if (::stat(qemu.c_str(), &facts) != 0) return "";
  key += " " + qemu + ":" + std::to_string(facts.st_size) + ":" +
         std::to_string(facts.st_mtim.tv_sec) + "." + std::to_string(facts.st_mtim.tv_nsec);
  // By contents: each boot may hand over its own copy of the same image.
  for (const std::filesystem::path& file : {guest, std::filesystem::path(image)}) {
    const std::string bytes = ReadIfThere(file);
    key +=
        " " + std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
  }
  return key;
}

// KVM when /dev/kvm works and boots the image, else TCG; asked once per process.
Accelerator ChosenAccelerator(const QemuSettings& settings, const std::string& qemu,
                              const BoardFiles& files, const pe::LinkMap& map,
                              const std::string& image) {
  if (settings.accelerator) return *settings.accelerator;
  if (const char* given = std::getenv("NAMEBUFFER_QEMU_ACCEL"); given != nullptr) {
    if (std::strcmp(given, "tcg") == 0) return Accelerator::kTcg;
    if (std::strcmp(given, "kvm") == 0) return Accelerator::kKvm;
  }
  static std::once_flag asked;
  static Accelerator chosen = Accelerator::kTcg;
  std::call_once(asked, [&] {
    if (AvailableAccelerator() != Accelerator::kKvm) return;
    const std::string key = ProbeKey(qemu, files.guest, image);
    if (const std::optional<Accelerator> known = RememberedVerdict(key)) {
      chosen = *known;
      return;
    }
    chosen = KvmBootsTheImage(qemu, files, map) ? Accelerator::kKvm : Accelerator::kTcg;
    RememberVerdict(key, chosen);
  });
  return chosen;
}

// The first line QEMU wrote on its standard error, as the reason it stopped.
std::string QemuSaid(const BoardFiles& files) {
  std::string text = ReadIfThere(files.errors());
  const size_t feed = text.find('\n');
  if (feed != std::string::npos) text.resize(feed);
  return text.empty() ? "" : ": QEMU said \"" + text + "\"";
}

// Code addresses as the link map names them, as the image target names a fault's instruction.
void NameFaultCode(BootReport& report, const pe::LinkMap& map) {
  const std::optional<uint64_t> preferred = map.preferred_load_address();
  if (!report.image || !preferred) return;
  for (Event& event : report.events) {
    if (event.kind != "fault") continue;
    for (const auto& [name, value] : event.fields) {
      if (name != "rip") continue;
      const uint64_t rip = std::stoull(value, nullptr, 16);
      if (rip < report.image->base || rip - report.image->base >= report.image->size) break;
      const std::optional<std::string> symbol =
          map.SymbolAt(rip - report.image->base + *preferred, *preferred + report.image->size);
      if (symbol) {
        event.fields.emplace_back("symbol", *symbol);
        event.detail += " (" + *symbol + ")";
        report.halt_detail = event.detail;
      }
      break;
    }
  }
}

// After End of DXE the guest unmaps boot-time memory (but runtime-services pool) as SMM may reach
// nothing else: a page fault there is SMM code reaching out, what our platform calls a callout.
// Bit 1 of a page fault's error code is set for a write (Intel SDM volume 3, 4.7).
void ReadCallout(BootReport& report) {
  constexpr unsigned kPageFault = 14;
  constexpr uint64_t kWriteAccess = 0x2;
  if (report.halted != HaltReason::kFault || report.events.empty()) return;
  Event& event = report.events.back();
  std::map<std::string, std::string> fields(event.fields.begin(), event.fields.end());
  if (event.kind != "fault" || fields["vector"] != std::to_string(kPageFault)) return;
  const uint64_t address = std::stoull(fields["address"], nullptr, 16);
  if (address < BOARD_BOOT_ARENA_ADDRESS ||
      address - BOARD_BOOT_ARENA_ADDRESS >= BOARD_BOOT_ARENA_SIZE) {
    return;
  }
  const std::string access =
      (std::stoull(fields["error"], nullptr, 16) & kWriteAccess) != 0 ? "w" : "r";
  Event callout{event.time_ps, "callout", ""};
  callout.fields = {{"address", fields["address"]}, {"access", access}};
  callout.detail = "SMM " + access + " of " + fields["address"] + " outside SMRAM" +
                   (fields.count("symbol") != 0 ? " at " + fields["symbol"] : "");
  event = std::move(callout);
  report.halted = HaltReason::kCallout;
  report.halt_detail = event.detail;
}

// The guest reads the file it was handed with the platform's reader, as the host did before QEMU
// started: the two must name the same file and expression.
void CheckDispatch(const BootReport& report, const std::optional<SmmFileInfo>& file) {
  if (report.dispatch.has_value() != file.has_value()) {
    throw QemuBootError(file ? "the guest's report has no dispatch line for a firmware file"
                             : "the guest's report has a dispatch line for a bare image");
  }
  if (file && (report.dispatch->file != file->guid || report.dispatch->name != file->name ||
               report.dispatch->expression != file->expression)) {
    throw QemuBootError("the guest dispatched another file than " + file->guid + " (" +
                        report.dispatch->file + ", " + report.dispatch->expression + ")");
  }
}

// What the guest said, checked against how QEMU ended.
BootReport ReportOf(const BoardFiles& files, const QemuExit& exit, std::chrono::milliseconds limit,
                    const pe::LinkMap& map, bool end_of_dxe) {
  // Before the report: one cut off by the signal would be taken for a guest that broke the form.
  if (exit.signal) {
    throw QemuBootError("QEMU was ended by signal " + std::to_string(*exit.signal) + " (" +
                        ::strsignal(*exit.signal) + ")" + QemuSaid(files));
  }
  const std::string text = ReadIfThere(files.report());
  GuestReport guest;
  try {
    guest = ParseGuestReport(text);
  } catch (const GuestReportError& error) {
    throw QemuBootError(error.what());
  }
  BootReport& report = guest.report;
  if (exit.accelerator_failure) {
    throw QemuBootError("the accelerator stopped the board: QEMU said \"" +
                        *exit.accelerator_failure + "\"");
  }
  if (!guest.ended) {
    if (!exit.killed) {
      if (!guest.failure.empty()) {
        throw QemuBootError("the guest could not boot the image: " + guest.failure);
      }
      const std::string how =
          exit.exit_status == ExitStatusOf(NAMEBUFFER_QEMU_EXIT_GUEST_FAILURE)
              ? "the guest could not boot the image"
              : "QEMU ended with status " + std::to_string(exit.exit_status.value_or(-1));
      throw QemuBootError(how + " before the guest's report ended" + QemuSaid(files));
    }
    // Cut off by the host's limit: a boot that waits for ever, as far as anyone can tell.
    report.status.reset();
    report.halted = HaltReason::kWatchdog;
    report.halt_detail = "no end of the guest's report after " +
                         std::to_string(limit.count() / 1000) + " s of wall-clock time";
    report.events.push_back({0, "watchdog", report.halt_detail});
  } else if (!exit.killed) {
    const int expected = ExitStatusOf(report.dispatch && !report.dispatch->dispatched
                                          ? NAMEBUFFER_QEMU_EXIT_NOT_DISPATCHED
                                      : report.status ? NAMEBUFFER_QEMU_EXIT_RETURNED
                                                      : NAMEBUFFER_QEMU_EXIT_HALTED);
    if (exit.exit_status != expected) {
      throw QemuBootError("the guest's report ended, but QEMU's exit status " +
                          std::to_string(exit.exit_status.value_or(-1)) + " is not " +
                          std::to_string(expected) + QemuSaid(files));
    }
  }
  if (report.com1) report.com1->text = ReadIfThere(files.com1());
  if (report.com2) report.com2->text = ReadIfThere(files.com2());
  NameFaultCode(report, map);
  if (end_of_dxe) ReadCallout(report);
  return std::move(report);
}

}  // namespace

std::string DefaultGuestPath() { return NAMEBUFFER_QEMU_GUEST; }

BoardImage PatchForBoard(const std::filesystem::path& image, const std::filesystem::path& directory,
                         const std::string& name) {
  // The image first: a missing image is told as such, not by the map beside it. A damaged volume
  // or file is refused here, before QEMU starts, as the image target refuses it.
  std::vector<uint8_t> file_bytes = ReadBytes(image, kMostImageFileBytes, "image");
  UnpackedImage unpacked = UnpackImageFile(image.string(), file_bytes);
  // The map beside the file, as the image target finds it: NameBuffer.map beside NameBuffer.fv.
  std::filesystem::path map_path = image;
  map_path.replace_extension(".map");
  const std::vector<uint8_t> map_bytes = ReadBytes(map_path, kMostMapFileBytes, "map");
  const std::string map_text(map_bytes.begin(), map_bytes.end());
  const std::string what = unpacked.file ? "the PE32 section of " + image.string() : image.string();
  pe::PatchableImage patchable = [&] {
    try {
      return pe::PatchableImage::Open(std::move(unpacked.pe32), pe::LinkMap::Parse(map_text));
    } catch (const pe::MapOfAnotherImage& mismatch) {
      throw pe::PatchError("map " + map_path.string() + " is not the map of image " + what + ": " +
                           mismatch.what());
    }
  }();
  const pe::PatchableLocation pcie_base = patchable.Locate(pe::kPciExpressBaseAddress);
  patchable.Write(pcie_base, NAMEBUFFER_QEMU_PCIE_WINDOW);
  // The guest dispatches a volume or file itself: it gets one, its PE32 section patched.
  const char* extension = !unpacked.file                                                ? ".efi"
                          : CoreFvLooksLikeVolume(file_bytes.data(), file_bytes.size()) ? ".fv"
                                                                                        : ".ffs";
  BoardImage board{directory / (name + extension), patchable.map(), {}, unpacked.file};
  board.patchable.pcie_base = patchable.Read(pcie_base);
  try {
    board.patchable.print_level_override =
        static_cast<uint32_t>(patchable.Read(patchable.Locate(pe::kDebugPrintErrorLevelOverride)));
  } catch (const pe::PatchError&) {
    // A map without the override: the report leaves it out.
  }
  const std::vector<uint8_t> board_bytes =
      unpacked.file ? WithPe32(image.string(), std::move(file_bytes), patchable.bytes())
                    : std::vector<uint8_t>(patchable.bytes().begin(), patchable.bytes().end());
  WriteBytes(board.path, board_bytes.data(), board_bytes.size());
  WriteBytes(directory / (name + ".map"), map_text.data(), map_text.size());
  return board;
}

BootReport BootOnQemu(const Scenario& scenario, const QemuSettings& settings) {
  if (const std::optional<std::string> refused = Inexpressible(scenario)) {
    throw std::invalid_argument("QEMU's q35 board cannot take " + *refused);
  }
  std::string qemu = settings.qemu;
  if (qemu.empty()) {
    const std::optional<std::string> found = FindQemu();
    if (!found) {
      const char* given = std::getenv("NAMEBUFFER_QEMU");
      throw QemuUnavailable(given != nullptr && *given != '\0'
                                ? std::string("NAMEBUFFER_QEMU names no program: ") + given
                                : "qemu-system-x86_64 is not installed (not found on PATH)");
    }
    qemu = *found;
  }
  const std::string guest = settings.guest.empty() ? DefaultGuestPath() : settings.guest;
  if (!std::filesystem::is_regular_file(guest)) {
    throw QemuUnavailable("no guest at " + guest + " (build the image preset)");
  }
  const std::string image = scenario.image_path.empty() ? DefaultImagePath() : scenario.image_path;

  BootDirectory directory;
  BoardFiles files;
  files.directory = directory.path();
  files.guest = guest;
  const BoardImage board = PatchForBoard(image, directory.path());
  files.image = board.path;
  files.scenario = directory.path() / "scenario.bin";
  const std::vector<uint8_t> blob =
      GuestScenarioBlob(scenario, DeadLoopRangeOf(board.map), settings.watchdog_point);
  WriteBytes(files.scenario, blob.data(), blob.size());

  // A wall limit given for the boot replaces the guest watchdog's time as the boot's own share.
  const uint64_t boot_ms = scenario.wall_limit_ms ? *scenario.wall_limit_ms
                           : scenario.watchdog_us ? (*scenario.watchdog_us + 999) / 1000
                                                  : kDefaultGuestWatchdogMilliseconds;
  const std::chrono::milliseconds limit =
      settings.limit.value_or(std::chrono::milliseconds(boot_ms) + kBoardStartAllowance);
  const Accelerator accelerator = ChosenAccelerator(settings, qemu, files, board.map, image);
  const QemuExit exit = RunQemu(QemuCommandLine(qemu, files, accelerator), files, limit);
  BootReport report = ReportOf(files, exit, limit, board.map, scenario.end_of_dxe);
  if (report.image) {
    report.image->path = image;
    report.image->patchable = board.patchable;
  }
  CheckDispatch(report, board.file);
  report.qemu = QemuRunState{AcceleratorName(accelerator)};
  report.faults = FaultsFired(scenario.faults, report.service_calls);
  return report;
}

}  // namespace emu::qemu
