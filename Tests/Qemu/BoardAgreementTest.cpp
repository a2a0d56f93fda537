// The shipped image on QEMU's q35 board and on the emulated image target, booted with the same
// scenario: what the module can see of the two boards must lead it to the same boot, field by
// field wherever both can tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Emulator/Image/FirmwareFile.h"
#include "Emulator/Image/InputFile.h"
#include "Emulator/Platform/Platform.h"
#include "Emulator/Qemu/QemuBoot.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/EfiStatus.h"
#include "Tools/namebuffer-ffs/FirmwareFile.h"

// Last: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Qemu/GuestProtocol.h"

#ifndef NAMEBUFFER_REQUIRE_QEMU
#error "NAMEBUFFER_REQUIRE_QEMU must say whether a missing guest fails the suite"
#endif

namespace emu::qemu {
namespace {

namespace fs = std::filesystem;

using emu::testing::statuses::kDeviceError;
using emu::testing::statuses::kOutOfResources;
constexpr EFI_STATUS kWarning = emu::testing::statuses::kWarnBufferTooSmall;

struct Row {
  std::string name;
  Scenario scenario;
  std::string variant = "";  // an image variant of the tree ("SerialFifo64"); empty: the module
  // Why the two boards' serial transcripts differ, where they are known to: the rest is compared.
  const char* known_text_difference = nullptr;
  // The image as a platform ships it, dispatched from it: "fv" or "ffs", the files this tree
  // builds; empty: the bare image.
  std::string packaging = "";
  // With "fv": a volume of the image under this SMM dependency expression instead of the built
  // one.
  std::string expression = "";
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

Scenario WithPrintLevel(uint32_t level) {
  Scenario scenario;
  for (unsigned byte = 0; byte < 4; ++byte) {
    scenario.cmos[0x7A + byte] = static_cast<uint8_t>(level >> (8 * byte));
  }
  return scenario;
}

// The rows the emulated targets agree on (the runner's agreement table), as far as q35 can
// express them: every failure of the name buffer and of start-up, the print levels, each rate the
// baud select chooses, the sink, both breakpoint actions and the hand-off lists.
std::vector<Row> Rows() {
  std::vector<Row> rows{{"DefaultBoot", {}}};
  struct Step {
    const char* name;
    const char* service;
    std::optional<unsigned> call;
  };
  const Step steps[] = {
      {"AllocatePool", "AllocatePool", std::nullopt},
      {"InstallMultipleProtocolInterfaces", "InstallMultipleProtocolInterfaces", std::nullopt},
      {"SmmInstallProtocolInterface", "SmmInstallProtocolInterface", std::nullopt},
      {"FirstLocateProtocol", "LocateProtocol", 1},
      {"SecondLocateProtocol", "LocateProtocol", 2},
      {"GetCapabilities", "GetCapabilities", std::nullopt},
      {"SmmAllocatePool", "SmmAllocatePool", std::nullopt},
      {"SmmLocateProtocol", "SmmLocateProtocol", std::nullopt},
      {"SmmRegisterProtocolNotify", "SmmRegisterProtocolNotify", std::nullopt},
  };
  for (const Step& step : steps) {
    for (const auto& [answer, status] :
         {std::pair{"Error", kDeviceError}, std::pair{"Warning", kWarning}}) {
      for (const auto& [level_name, level] :
           {std::pair{"LevelZero", 0u}, std::pair{"LevelError", 0x80000000u}}) {
        Scenario scenario = WithPrintLevel(level);
        scenario.faults = {{ServiceNamed(step.service).value(), status, step.call}};
        rows.push_back({std::string("Fail") + step.name + "_" + answer + "_" + level_name,
                        std::move(scenario)});
      }
    }
  }
  // A failing call that writes its output first: the module takes nothing from a failed call,
  // the SMM services table included, whose failure is reported through it.
  struct WritingStep {
    const char* name;
    emu::Service service;
    std::optional<unsigned> call;
  };
  for (const WritingStep& step :
       {WritingStep{"GetSmstLocation", emu::Service::kGetSmstLocation, std::nullopt},
        WritingStep{"FirstLocateProtocol", emu::Service::kLocateProtocol, 1},
        WritingStep{"AllocatePool", emu::Service::kAllocatePool, std::nullopt}}) {
    Scenario scenario = WithPrintLevel(0x80000000);
    scenario.faults = {{step.service, kDeviceError, step.call, 0x1000}};
    rows.push_back({std::string("Fail") + step.name + "_WritingAnAddress", std::move(scenario)});
  }
  // Each setting on a boot that succeeds and on one whose allocation fails, so that the
  // reporting it steers has something to report.
  std::vector<Row> settings;
  for (const auto& [name, level] :
       {std::pair{"PrintLevelZero", 0u}, std::pair{"PrintLevelError", 0x80000000u},
        std::pair{"PrintLevelEveryBit", 0xFFFFFFFFu}}) {
    settings.push_back({name, WithPrintLevel(level)});
  }
  for (unsigned rate = 0; rate < 4; ++rate) {
    Scenario scenario = WithPrintLevel(0x80000000);
    scenario.cmos[0x6F] = static_cast<uint8_t>(rate << 1);  // bits 2:1 choose the rate
    settings.push_back({"BaudSelect" + std::to_string(rate << 1), std::move(scenario)});
  }
  {
    Scenario scenario = WithPrintLevel(0x80000000);
    scenario.sink_mask = 0x80000000;
    settings.push_back({"SinkForErrors", std::move(scenario)});
  }
  for (const auto& [name, action] : {std::pair{"BreakpointHalts", BreakpointAction::kHalt},
                                     std::pair{"BreakpointResumes", BreakpointAction::kResume}}) {
    Scenario scenario = WithPrintLevel(0x80000000);
    scenario.breakpoint = action;
    settings.push_back({name, std::move(scenario)});
  }
  {
    Scenario scenario;
    scenario.hob_list.kind = HobListSetting::Kind::kNone;
    settings.push_back({"NoHobList", std::move(scenario)});
    scenario = {};
    scenario.smm_hob_list.kind = HobListSetting::Kind::kNone;
    settings.push_back({"NoSmmHobList", std::move(scenario)});
    scenario = {};
    scenario.tsc_frequency_hob = std::nullopt;
    settings.push_back({"NoFrequencyHob", std::move(scenario)});
    scenario = WithPrintLevel(0x80000000);
    scenario.end_of_dxe = true;
    settings.push_back({"EndOfDxe", std::move(scenario)});
    scenario = {};
    scenario.smm_hob_list.kind = HobListSetting::Kind::kNone;
    scenario.end_of_dxe = true;
    settings.push_back({"NoSmmHobListAtEndOfDxe", std::move(scenario)});
    scenario = WithPrintLevel(0x80000000);
    scenario.runtime_pool_alignment = Scenario::RuntimePoolAlignment::kEightBytes;
    scenario.end_of_dxe = true;
    settings.push_back({"RuntimePoolOnEightBytesAtEndOfDxe", std::move(scenario)});
  }
  for (Row& setting : settings) {
    Row failing = setting;
    failing.name += "_FailedAllocation";
    failing.scenario.faults.push_back({emu::Service::kAllocatePool, kOutOfResources, std::nullopt});
    rows.push_back(std::move(setting));
    rows.push_back(std::move(failing));
  }
  // The variants whose differences the module shows on the console hardware or in how a report
  // ends: the dead loop, the FIFO settings, hardware flow control and the cable check.
  for (const char* variant : {"DebugMask0x2F", "DebugMask0x0F", "SerialFifo64",
                              "SerialFifoDisabled", "SerialFlowControl"}) {
    Scenario scenario = WithPrintLevel(0x80000000);
    rows.push_back({std::string(variant), scenario, variant});
    scenario.faults.push_back({emu::Service::kAllocatePool, kOutOfResources, std::nullopt});
    rows.push_back({std::string(variant) + "_FailedAllocation", std::move(scenario), variant});
  }
  // A sink another driver installs during the boot, from the next message on; and the SMM
  // configuration table with several HOB list entries, or none.
  for (const auto& [name, service] :
       {std::pair{"SinkAfterTheAllocation", "AllocatePool"},
        std::pair{"SinkAfterSmmLocateProtocol", "SmmLocateProtocol"}}) {
    Scenario scenario;
    scenario.faults = {{emu::Service::kAllocatePool, kOutOfResources, std::nullopt}};
    scenario.sink_after_call = SinkAfterCall{ServiceNamed(service).value(), 1, 0x80000000};
    rows.push_back({name, std::move(scenario)});
  }
  for (const auto& [name, entries] :
       {std::pair{"ThreeSmmHobListEntries", 3u}, std::pair{"NoSmmConfigurationEntries", 0u}}) {
    Scenario scenario;
    scenario.smm_configuration_table = std::vector<std::string>(entries, "hob_list");
    scenario.end_of_dxe = true;
    rows.push_back({name, std::move(scenario)});
  }
  // A notification that reaches boot-time memory after End of DXE: a callout on both boards.
  Scenario leaky;
  leaky.end_of_dxe = true;
  rows.push_back({"LeakyEndOfDxe", std::move(leaky), "LeakyEndOfDxe"});
  // Dispatched from the firmware volume and file: the guest reads them with the platform's
  // reader and evaluates the expression against its own databases just before the entry SMI.
  rows.push_back({"FirmwareVolume", {}, "", nullptr, "fv"});
  rows.push_back({"FirmwareFile", {}, "", nullptr, "ffs"});
  constexpr const char* kOther = "8F3A9C2E-5B1D-4E6F-9A7B-0C1D2E3F4A5B";
  constexpr const char* kSmmBase2 = "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191";
  rows.push_back({"WaitingForAnotherDriver", {}, "", nullptr, "fv", kOther});
  Scenario granted;
  granted.installed_before_dispatch = {kOther};
  rows.push_back({"AnotherDriverInstalledFirst", granted, "", nullptr, "fv", kOther});
  rows.push_back(
      {"FalseWithThePlatformsProtocol", {}, "", nullptr, "fv", std::string("NOT ") + kSmmBase2});
  for (Row& row : rows) {
    if (row.name == "SerialFifo64_FailedAllocation") {
      row.known_text_difference =
          "QEMU's 16550 sends each byte as it is written (no line timing), so the 64-byte bursts "
          "that overrun a 16550's 16-byte FIFO on ours lose nothing there";
    }
  }
  return rows;
}

const std::vector<Row>& AllRows() {
  static const std::vector<Row> kRows = Rows();
  return kRows;
}

// Both targets boot one copy of each image of this tree, patched for the board's window, in a
// directory of this process's own.
class BoardImageCopies {
 public:
  BoardImageCopies() {
    directory_ = fs::path(::testing::TempDir()) / ("qemu-agreement-" + std::to_string(::getpid()));
    fs::create_directories(directory_);
  }
  ~BoardImageCopies() {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }
  // Thread-safe: the board's boots ask from several threads.
  const std::string& PathOf(const Row& row) {
    const std::lock_guard<std::mutex> hold(lock_);
    const std::string key = row.variant + "|" + row.packaging + "|" + row.expression;
    auto found = paths_.find(key);
    if (found == paths_.end()) {
      const fs::path built = fs::path(DefaultImagePath()).parent_path();
      fs::path original = row.variant.empty() ? fs::path(DefaultImagePath())
                                              : built / ("NameBuffer_" + row.variant + ".efi");
      if (!row.expression.empty()) {
        original = VolumeUnder(row.expression);
      } else if (!row.packaging.empty()) {
        original = built / ("NameBuffer." + row.packaging);
      }
      const std::string name = "NameBuffer" + std::to_string(paths_.size());
      found = paths_.emplace(key, PatchForBoard(original, directory_, name).path.string()).first;
    }
    return found->second;
  }

 private:
  // The built volume's file rebuilt around the bare image under `expression`, the image's map
  // beside it, unpatched: PatchForBoard patches the PE32 section as it does the built volume's.
  fs::path VolumeUnder(const std::string& expression) {
    const fs::path built = fs::path(DefaultImagePath()).parent_path();
    const std::string volume_path = (built / "NameBuffer.fv").string();
    const std::string text = ReadInputFile(volume_path, kMostImageFileBytes, "volume");
    const UnpackedImage unpacked =
        UnpackImageFile(volume_path, std::vector<uint8_t>(text.begin(), text.end()));
    fwfile::SmmFileSettings settings;
    settings.name = *fwfile::ParseGuid(unpacked.file->guid);
    settings.depex = fwfile::CompileDepex(expression).bytes;
    settings.pe32 = unpacked.pe32;
    settings.user_interface = unpacked.file->name;
    const std::vector<std::vector<uint8_t>> files = {fwfile::BuildSmmFile(settings)};
    const std::vector<uint8_t> volume = fwfile::BuildVolume(files, 1);
    const fs::path path = directory_ / ("Volume" + std::to_string(++volumes_) + ".fv");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(volume.data()),
               static_cast<std::streamsize>(volume.size()));
    fs::copy_file(fs::path(DefaultImagePath()).replace_extension(".map"),
                  fs::path(path).replace_extension(".map"));
    return path;
  }

  fs::path directory_;
  std::mutex lock_;
  std::map<std::string, std::string> paths_;
  int volumes_ = 0;
};

const std::string& PatchedImage(const Row& row) {
  static BoardImageCopies copies;
  return copies.PathOf(row);
}

// A boot on the board: its report, or why there is none.
using BoardOutcome = std::variant<BootReport, std::string>;

// QEMU boots take seconds where the emulated ones take microseconds, so the board boots every row
// this process will run before the first test needs one, a few at a time; a process that runs one
// test (as ctest runs them) boots that row alone.
class BoardBoots {
 public:
  static const BoardOutcome& For(const std::string& row) {
    static BoardBoots boots;
    return boots.outcomes_.at(row);
  }

 private:
  BoardBoots() {
    std::vector<const Row*> wanted;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int suite = 0; suite < unit.total_test_suite_count(); ++suite) {
      const ::testing::TestSuite& tests = *unit.GetTestSuite(suite);
      for (int test = 0; test < tests.total_test_count(); ++test) {
        const ::testing::TestInfo& info = *tests.GetTestInfo(test);
        if (!info.should_run() ||
            std::string(info.test_suite_name()).find("BoardAgreement") == std::string::npos) {
          continue;
        }
        const std::string name = info.name();
        const std::string row = name.substr(name.rfind('/') + 1);
        for (const Row& candidate : AllRows()) {
          if (candidate.name == row) wanted.push_back(&candidate);
        }
      }
    }
    for (const Row* row : wanted) outcomes_[row->name] = std::string("not booted");
    std::atomic<size_t> next = 0;
    std::mutex results;
    auto work = [&] {
      for (size_t index = next++; index < wanted.size(); index = next++) {
        Scenario scenario = wanted[index]->scenario;
        BoardOutcome outcome;
        try {
          scenario.image_path = PatchedImage(*wanted[index]);
          outcome = BootOnQemu(scenario);
        } catch (const std::exception& error) {
          outcome = std::string(error.what());
        }
        const std::lock_guard<std::mutex> hold(results);
        outcomes_[wanted[index]->name] = std::move(outcome);
      }
    };
    const unsigned workers =
        std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMostBoardsAtOnce);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
  }

  // Each QEMU under TCG keeps a processor busy; more at once than this only queue for them.
  static constexpr unsigned kMostBoardsAtOnce = 6;
  std::map<std::string, BoardOutcome> outcomes_;
};

// The fault event's fields name the fault as each board sees it (a signal's kind on ours, the
// vector on the board); the kinds of events, their order, a sink message's text and where a
// callout reached are shared.
std::vector<std::string> EventsOf(const BootReport& report) {
  std::vector<std::string> events;
  for (const Event& event : report.events) {
    std::string shown = event.kind;
    if (event.kind == "sink_write") shown += " " + event.detail;
    // Both boards see where a callout reached and how.
    if (event.kind == "callout") {
      for (const auto& [name, value] : event.fields) shown += " " + name + "=" + value;
    }
    events.push_back(std::move(shown));
  }
  return events;
}

struct Call {
  std::string service;
  uint64_t status;
  bool injected;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& call, std::ostream* out) {
  *out << call.service << " answered 0x" << std::hex << call.status << std::dec
       << (call.injected ? " (injected)" : "");
}

std::vector<Call> CallsOf(const BootReport& report) {
  std::vector<Call> calls;
  for (const ServiceCallRecord& call : report.service_calls) {
    calls.push_back({call.service, call.status, call.injected});
  }
  return calls;
}

struct Port {
  std::string text;
  uint16_t divisor;
  uint8_t lcr;
  uint8_t ier;
  uint8_t mcr;
  bool operator==(const Port&) const = default;
};

void PrintTo(const Port& port, std::ostream* out) {
  *out << "divisor " << port.divisor << " lcr 0x" << std::hex << int(port.lcr) << " ier 0x"
       << int(port.ier) << " mcr 0x" << int(port.mcr) << std::dec << " text ";
  ::testing::internal::UniversalPrint(port.text, out);
}

std::optional<Port> PortOf(const std::optional<SerialPortState>& state) {
  if (!state) return std::nullopt;
  return Port{state->text, state->divisor, state->lcr, state->ier, state->mcr};
}

// Pool blocks by size and address; an SMRAM block has no memory type to compare.
std::vector<std::pair<uint64_t, uint64_t>> SmmPoolOf(const BootReport& report) {
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (const PoolBlock& block : report.smm_pool) blocks.emplace_back(block.size, block.address);
  return blocks;
}

// Every field both boards can give, compared. Not compared, each for its reason:
//   trace, post_codes  the board's bus is not watched: the guest sees no access it does not trap
//   time_us, each call's and event's time
//                      the board keeps no virtual time; its clock is the host's, under TCG or KVM
//   call arguments, a call's end and whether it returned
//                      the guest reports each call's service, status and injection only
//   superio            q35 has no Super I/O: the module's configuration writes go nowhere there
//   pci                no scenario PCI functions on q35
//   hob_list           the guest does not read the module's variables after the boot
//   end_of_dxe         the guest does not count the notifications End of DXE ran, nor what they
//                      answered (the protocol it installs is compared with the SMM database)
//   fcr, fifo state    FCR is write-only on a 16550: the board cannot say what was last written
//   halt_detail, a fault's fields
//                      each board describes a processor fault its own way (signal and trapped
//                      instruction here, vector and error code there)
//   image path         the board boots a copy in its own directory
//   smm_notifications  the guest does not list them
//   UART registers of a file left undispatched
//                      what each board's firmware left in them: the module never ran
void ExpectBoardAgrees(const BootReport& ours, const BootReport& board,
                       const char* known_text_difference) {
  EXPECT_EQ(board.target, emu::Target::kQemu);
  EXPECT_EQ(board.status, ours.status);
  EXPECT_EQ(board.halted, ours.halted);
  EXPECT_EQ(board.dispatch, ours.dispatch);
  ASSERT_TRUE(ours.image.has_value());
  ASSERT_TRUE(board.image.has_value());
  EXPECT_EQ(board.image->base, ours.image->base) << "the image's place at the top of SMRAM";
  EXPECT_EQ(board.image->size, ours.image->size);
  EXPECT_EQ(board.name_buffer, ours.name_buffer);
  EXPECT_EQ(board.boot_protocols, ours.boot_protocols);
  EXPECT_EQ(board.smm_protocols, ours.smm_protocols);
  EXPECT_EQ(board.boot_pool, ours.boot_pool);
  EXPECT_EQ(SmmPoolOf(board), SmmPoolOf(ours));
  EXPECT_EQ(CallsOf(board), CallsOf(ours));
  EXPECT_EQ(EventsOf(board), EventsOf(ours));
  std::optional<Port> board_com1 = PortOf(board.com1);
  std::optional<Port> board_com2 = PortOf(board.com2);
  if (ours.dispatch && !ours.dispatch->dispatched) {
    // Nothing of the module ran: each UART holds what the board's own firmware left there (q35's
    // BIOS programs them, ours starts at the 16550's reset values), and neither sent a byte.
    for (auto [board_port, our_port] :
         {std::pair{&board_com1, &ours.com1}, std::pair{&board_com2, &ours.com2}}) {
      ASSERT_TRUE(board_port->has_value() && our_port->has_value());
      EXPECT_EQ((*board_port)->text, "");
      EXPECT_EQ((*our_port)->text, "");
      *board_port = PortOf(*our_port);
    }
  }
  if (known_text_difference != nullptr) {
    // Pinned, so that the mark goes once the boards agree.
    for (auto [board_port, our_port] :
         {std::pair{&board_com1, &ours.com1}, std::pair{&board_com2, &ours.com2}}) {
      ASSERT_TRUE(board_port->has_value() && our_port->has_value());
      EXPECT_NE((*board_port)->text, (*our_port)->text)
          << "the known difference is gone (" << known_text_difference << ")";
      (*board_port)->text = (*our_port)->text;
    }
  }
  EXPECT_EQ(board_com1, PortOf(ours.com1)) << "COM1";
  EXPECT_EQ(board_com2, PortOf(ours.com2)) << "COM2";
  ASSERT_EQ(board.sink.has_value(), ours.sink.has_value());
  if (ours.sink) {
    EXPECT_EQ(*board.sink, *ours.sink);
  }
}

class BoardAgreementTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    emu::testing::RequireBootable(Scenario::Target::kImage);
    if (IsSkipped()) return;
    if (!FindQemu()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    if (!fs::is_regular_file(DefaultGuestPath())) {
#if NAMEBUFFER_REQUIRE_QEMU
      FAIL() << "no guest at " << DefaultGuestPath() << ", and this build requires one";
#else
      GTEST_SKIP() << "no guest at " << DefaultGuestPath() << " (build the image preset)";
#endif
    }
  }
};

TEST_P(BoardAgreementTest, LeavesTheReportOfTheEmulatedImageTarget) {
  Scenario scenario = GetParam().scenario;
  scenario.target = Scenario::Target::kImage;
  scenario.image_path = PatchedImage(GetParam());
  scenario.pcie_window = NAMEBUFFER_QEMU_PCIE_WINDOW;
  const BootReport ours = BootOnce(scenario, emu::testing::TestSession());
  const BoardOutcome& outcome = BoardBoots::For(GetParam().name);
  if (const auto* error = std::get_if<std::string>(&outcome)) FAIL() << *error;
  ExpectBoardAgrees(ours, std::get<BootReport>(outcome), GetParam().known_text_difference);
}

INSTANTIATE_TEST_SUITE_P(Qemu, BoardAgreementTest, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace emu::qemu
