// The readable report as a person reads it: times in their unit, register names and folded polls
// in the trace, the expected size query explained, the closing summary line and --version.
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Emulator/Boot/BootReport.h"
#include "Tests/Runner/RunnerFixture.h"
#include "Tools/namebuffer-run/Durations.h"
#include "Tools/namebuffer-run/RegisterNames.h"
#include "Tools/namebuffer-run/TextReport.h"

namespace runner_test {
namespace {

// On a 64-bit target an EFI status with the top bit set is an error, and the low bits say which.
// The same low numbers without that bit are warnings: 0x4 in the summary rows counts as a pass.
constexpr uint64_t kBufferTooSmall = 0x8000000000000005ULL;
constexpr uint64_t kOutOfResources = 0x8000000000000009ULL;

// One microsecond is 1'000'000 of these units, so the row with 62'000'000 must read 62.000 µs.
struct DurationCase {
  uint64_t picoseconds;
  const char* shown;
};

class ReadableDurationTest : public testing::TestWithParam<DurationCase> {};

// The unit has to be chosen after rounding to three decimals. 999'999'600 ps is 999.9996 µs, which
// would round to 1000.000 µs and so must show as 1.000 ms, while 999'999'000 ps stays 999.999 µs.
// Seconds are the largest unit: 120.5 s is not turned into minutes.
TEST_P(ReadableDurationTest, PicksTheUnitThatReads) {
  EXPECT_EQ(runner::ReadableDuration(GetParam().picoseconds), GetParam().shown);
}

// The edges are where a unit ends: a figure that rounds up to 1000 moves to the next unit.
INSTANTIATE_TEST_SUITE_P(Runner, ReadableDurationTest,
                         testing::Values(DurationCase{0, "0.000 µs"},
                                         DurationCase{62'000'000, "62.000 µs"},
                                         DurationCase{999'999'000, "999.999 µs"},
                                         DurationCase{999'999'600, "1.000 ms"},
                                         DurationCase{1'376'000'000, "1.376 ms"},
                                         DurationCase{999'999'400'000, "999.999 ms"},
                                         DurationCase{999'999'600'000, "1.000 s"},
                                         DurationCase{2'000'000'000'000, "2.000 s"},
                                         DurationCase{120'500'000'000'000, "120.500 s"}));

// The values are positional and must follow the member order of emu::Access, where the width
// stands before the address, unlike in this helper's parameters. The time is left at 0; At() sets
// it where a test needs one.
emu::Access Io(bool write, uint64_t port, uint64_t value, unsigned width = 8) {
  return {0, emu::Space::kIo, write, width, port, value, true, false};
}

// Same layout as Io(), but 32 bits wide unless told otherwise.
emu::Access Mmio(bool write, uint64_t address, uint64_t value, unsigned width = 32) {
  return {0, emu::Space::kMmio, write, width, address, value, true, false};
}

// Ports mean different things depending on earlier writes, so a row carries a history as well as
// the access to be named. An empty name is the expected answer for an address the namer does not
// know.
struct NamingCase {
  const char* what;
  std::vector<emu::Access> before;  // what the namer has seen first
  emu::Access access;
  const char* name;  // of `access`
  // Last and with a default, so that a row names a window only when it moves it, as
  // PcieWindowElsewhere does.
  uint64_t pcie_window = BOARD_DEFAULT_PCIE_WINDOW;
};

// Prints the row's label only; the history would be hard to read in a failure.
void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.what; }

class RegisterNamerTest : public testing::TestWithParam<NamingCase> {};

// Each row gets a namer of its own, so index and latch state cannot leak from one row into the
// next.
TEST_P(RegisterNamerTest, NamesTheRegisterAsTheBoardDecodesIt) {
  runner::RegisterNamer namer(GetParam().pcie_window);
  // The returned names are dropped; the calls matter for the state they leave behind. A write of
  // 0x80 to 0x3FB sets DLAB, after which 0x3F8 is the divisor latch DLL and no longer THR.
  for (const emu::Access& access : GetParam().before) namer.Name(access);
  EXPECT_EQ(namer.Name(GetParam().access), GetParam().name);
}

// Worked values: CONFIG_ADDRESS 0x8000E018 has the enable bit set and selects bus 0, device 0x1C,
// function 0, register 0x18; reading 0xCFD instead of 0xCFC adds one byte, giving 0x019. In the
// memory window, 0xB00E0044 less its base 0xB0000000 is 0xE0044, which is device 0x1C at offset
// 0x044. CMOS index 0xEF without bit 7 is 0x6F. For Super I/O, writing 3 to register 0x07 selects
// LD3, and register 0x60 is then named as belonging to it.
INSTANTIATE_TEST_SUITE_P(
    Runner, RegisterNamerTest,
    testing::Values(
        NamingCase{"Com1Transmitter", {}, Io(true, 0x3F8, 0x41), "COM1 THR"},
        NamingCase{"Com1Receiver", {}, Io(false, 0x3F8, 0x00), "COM1 RBR"},
        NamingCase{
            "DivisorLatchWhileDlabSet", {Io(true, 0x3FB, 0x80)}, Io(true, 0x3F8, 0x01), "COM1 DLL"},
        NamingCase{
            "DivisorHighWhileDlabSet", {Io(true, 0x3FB, 0x83)}, Io(false, 0x3F9, 0x00), "COM1 DLM"},
        NamingCase{"DlabClearedAgain",
                   {Io(true, 0x3FB, 0x80), Io(true, 0x3FB, 0x03)},
                   Io(true, 0x3F9, 0x00),
                   "COM1 IER"},
        // A read of LCR that shows DLAB set changes nothing: only a write sets it.
        NamingCase{
            "DlabNotSetByARead", {Io(false, 0x3FB, 0x80)}, Io(true, 0x3F8, 0x41), "COM1 THR"},
        NamingCase{"DlabIsPerPort", {Io(true, 0x3FB, 0x80)}, Io(true, 0x2F8, 0x41), "COM2 THR"},
        NamingCase{"FifoControlOnWrite", {}, Io(true, 0x2FA, 0x07), "COM2 FCR"},
        NamingCase{"InterruptIdentificationOnRead", {}, Io(false, 0x2FA, 0xC1), "COM2 IIR"},
        NamingCase{"LineStatus", {}, Io(false, 0x3FD, 0x60), "COM1 LSR"},
        NamingCase{"ModemStatusAndScratch", {}, Io(false, 0x2FE, 0x00), "COM2 MSR"},
        NamingCase{"Scratch", {}, Io(true, 0x3FF, 0x5A), "COM1 SCR"},
        NamingCase{"CmosDataBeforeAnyIndex", {}, Io(false, 0x71, 0x00), "CMOS data"},
        // Bit 7 of the index byte masks NMI; the byte reached is the low seven bits.
        NamingCase{"CmosDataAfterIndexWithNmiMask",
                   {Io(true, 0x70, 0xEF)},
                   Io(false, 0x71, 0x06),
                   "CMOS data (0x6F)"},
        NamingCase{"SuperIoDeviceRegister",
                   {Io(true, 0x4E, 0x07), Io(true, 0x4F, 0x03), Io(true, 0x4E, 0x60)},
                   Io(true, 0x4F, 0x03),
                   "Super I/O data (0x60 of LD3)"},
        NamingCase{"SuperIoGlobalRegister",
                   {Io(true, 0x4E, 0x07)},
                   Io(true, 0x4F, 0x02),
                   "Super I/O data (0x07)"},
        NamingCase{"PmTimer", {}, Io(false, 0x508, 0x123456, 32), "PM timer"},
        NamingCase{"ProgressCode", {}, Io(true, 0xCB0, 0xD2), "progress code"},
        NamingCase{"DeadLoopSignal", {}, Io(true, 0xE8, 0, 32), "dead-loop signal"},
        NamingCase{"ConfigAddress", {}, Io(true, 0xCF8, 0x8000E018, 32), "PCI CONFIG_ADDRESS"},
        NamingCase{"ConfigDataByteLane",
                   {Io(true, 0xCF8, 0x8000E018, 32)},
                   Io(false, 0xCFD, 0x01),
                   "PCI CONFIG_DATA 00:1C.0+0x019"},
        NamingCase{"ConfigDataNotEnabled",
                   {Io(true, 0xCF8, 0x0000E018, 32)},
                   Io(false, 0xCFC, 0xFFFFFFFF, 32),
                   "PCI CONFIG_DATA"},
        NamingCase{"PcieWindow", {}, Mmio(false, 0x80100010, 0), "PCIe 01:00.0+0x010"},
        NamingCase{"PcieWindowElsewhere",
                   {},
                   Mmio(true, 0xB00E0044, 3, 16),
                   "PCIe 00:1C.0+0x044",
                   0xB0000000},
        NamingCase{"PastTheWindow", {}, Mmio(false, 0x90000000, 0), ""},
        NamingCase{"UnknownPort", {}, Io(false, 0x61, 0), ""}),
    [](const testing::TestParamInfo<NamingCase>& info) { return info.param.what; });

// The starting point for most reports below; the With... helpers each change a copy. The buffer
// counts as published because both protocol lists carry its address, 0x40001000, as their
// interface. Change one of these addresses and the others have to follow.
emu::BootReport SuccessfulBoot() {
  emu::BootReport report;
  report.status = 0;
  report.name_buffer = emu::NameBufferState{0x40001000, 0x40011000, 0x40001010, true};
  report.boot_protocols = {{kRasGuid, 0x40000368, 0x40001000}};
  report.smm_protocols = {{kMmRasGuid, 0x7F0005A8, 0x40001000}};
  return report;
}

// Renders a report to a string with every output option at its default except the trace.
std::string TextOf(const emu::BootReport& report, bool trace = false,
                   const runner::RunContext& context = {}) {
  std::ostringstream out;
  runner::OutputOptions output;
  output.trace = trace;
  runner::WriteTextReport(out, report, output, context);
  return out.str();
}

// Returns the last line without its newline, whether or not the text ends in one.
std::string LastLine(const std::string& text) {
  // `end` is the position just past the last line. For "a\nb\n" it is 3, leaving out the final
  // newline. Only one newline is dropped, so a blank line at the end of the text is returned as an
  // empty string and does not pass for the summary.
  const size_t end = text.empty() || text.back() != '\n' ? text.size() : text.size() - 1;
  // The search starts before `end`, so the closing newline is not found again. In the example it
  // finds position 1. The inner test keeps `end - 1` from wrapping when `end` is 0.
  const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  // When there is no earlier newline, `start` is npos and `start + 1` wraps to 0, so the length is
  // simply `end` and the whole text comes back.
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

// The report is held by value, so each row is independent of the others.
struct SummaryCase {
  const char* what;
  emu::BootReport report;
  const char* line;
};

void PrintTo(const SummaryCase& c, std::ostream* out) { *out << c.line; }

// No status means that the entry never returned, so a halt reason is filled in along with it. With
// a status given, the halt reason is left as it was.
emu::BootReport With(emu::BootReport report, std::optional<uint64_t> status) {
  report.status = status;
  if (!status) report.halted = emu::HaltReason::kDeadLoop;
  return report;
}

// Leaves the buffer published on one side only, which the summary has to say.
emu::BootReport WithoutSmmProtocol(emu::BootReport report) {
  report.smm_protocols.clear();
  return report;
}

// The buffer itself stays, so the expected line still gives its address but calls it not
// published.
emu::BootReport WithoutProtocols(emu::BootReport report) {
  report.smm_protocols.clear();
  report.boot_protocols.clear();
  return report;
}

// A protocol of the right GUID whose interface is some other address is not the buffer published.
emu::BootReport WithOtherInterface(emu::BootReport report) {
  // front() needs an entry to exist, which SuccessfulBoot provides. As the SMM entry still holds
  // 0x40001000, the summary must report publication in SMM only.
  report.boot_protocols.front().interface = 0x40002000;
  return report;
}

// The protocols go together with the buffer, as their interface address would otherwise lead to a
// buffer the report does not have. The status passed here may be replaced afterwards: the Halted
// row gives 0 and then lets With() clear it.
emu::BootReport WithoutBuffer(emu::BootReport report, uint64_t status) {
  report.status = status;
  report.name_buffer.reset();
  report.boot_protocols.clear();
  report.smm_protocols.clear();
  return report;
}

class SummaryLineTest : public testing::TestWithParam<SummaryCase> {};

// Equality on the last line checks the verdict, the text and the exit code in one go, and also
// that nothing is printed after it.
TEST_P(SummaryLineTest, ClosesTheReport) {
  const std::string text = TextOf(GetParam().report);
  EXPECT_EQ(LastLine(text), GetParam().line) << text;
}

// The rows tie verdict to exit code: success and warnings pass with 0, errors fail with 1, a halt
// gives 3. Publication does not change the verdict, so even an unpublished buffer passes with 0. A
// status without a known name is shown as its hex value.
INSTANTIATE_TEST_SUITE_P(
    Runner, SummaryLineTest,
    testing::Values(
        SummaryCase{"Published", SuccessfulBoot(),
                    "PASSED  EFI_SUCCESS, name buffer published at 0x40001000, exit 0"},
        SummaryCase{
            "WarningPasses", With(SuccessfulBoot(), 0x4),
            "PASSED  EFI_WARN_BUFFER_TOO_SMALL, name buffer published at 0x40001000, exit 0"},
        SummaryCase{"ErrorFails", WithoutBuffer(SuccessfulBoot(), kOutOfResources),
                    "FAILED  EFI_OUT_OF_RESOURCES, no name buffer, exit 1"},
        SummaryCase{"StatusWithoutName", WithoutBuffer(SuccessfulBoot(), 0x8000000000000077ULL),
                    "FAILED  0x8000000000000077, no name buffer, exit 1"},
        SummaryCase{"Halted", With(WithoutBuffer(SuccessfulBoot(), 0), std::nullopt),
                    "HALTED  dead_loop, no name buffer, exit 3"},
        SummaryCase{"BootServicesOnly", WithoutSmmProtocol(SuccessfulBoot()),
                    "PASSED  EFI_SUCCESS, name buffer at 0x40001000 published in boot services "
                    "only, exit 0"},
        SummaryCase{"NotPublished", WithoutProtocols(SuccessfulBoot()),
                    "PASSED  EFI_SUCCESS, name buffer at 0x40001000 not published, exit 0"},
        SummaryCase{"OtherInterface", WithOtherInterface(SuccessfulBoot()),
                    "PASSED  EFI_SUCCESS, name buffer at 0x40001000 published in SMM only, "
                    "exit 0"}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return info.param.what; });

// The summary stays the last line after the trace and the rate of --boots.
TEST(RunnerSummaryLineTest, ComesAfterTheTraceAndTheRate) {
  emu::BootReport report = SuccessfulBoot();
  // One access is enough; its register name, "progress code", marks where the trace is.
  report.trace = {Io(true, 0xCB0, 0xD2)};
  runner::RunContext context;
  // Only the count, 3, is looked for below, since the text after the comma is not part of this
  // test.
  context.boots = runner::RunContext::Boots{3, 1000.0};
  const std::string text = TextOf(report, /*trace=*/true, context);
  const size_t progress = text.find("progress code");
  // The leading newline ties the match to the start of a line.
  const size_t boots = text.find("\nBoots          3, ");
  const size_t summary = text.find("\nPASSED  EFI_SUCCESS");
  // These checks have to come before the comparisons. A text that is not found gives npos, the
  // largest size_t, so a missing "Boots" or summary line could otherwise pass as coming later.
  ASSERT_NE(progress, std::string::npos) << text;
  ASSERT_NE(boots, std::string::npos) << text;
  ASSERT_NE(summary, std::string::npos) << text;
  EXPECT_LT(progress, boots) << text;
  EXPECT_LT(boots, summary) << text;
  // The closing line must also equal what SummaryLine() gives by itself, so the two cannot drift
  // apart.
  EXPECT_EQ(LastLine(text), runner::SummaryLine(report));
}

// Builds a record from its first two members; `injected` marks an answer forced by the test setup
// and not given by the service.
emu::ServiceCallRecord Call(const char* service, uint64_t status, bool injected = false) {
  emu::ServiceCallRecord call{service, status};
  call.injected = injected;
  return call;
}

// The calls are in the order made, which matters because only the first can be the size query.
struct CallsCase {
  const char* what;
  std::vector<emu::ServiceCallRecord> calls;
  const char* line;  // the service calls line
};

void PrintTo(const CallsCase& c, std::ostream* out) { *out << c.what; }

class SizeQueryTest : public testing::TestWithParam<CallsCase> {};

// The closing newline in the search is essential. Without it, "GetCapabilities answered Buffer Too
// Small" would also match a line that goes on with "(expected: ...", and the rows that forbid the
// explanation could not fail.
TEST_P(SizeQueryTest, ExplainsOnlyTheFirstGenuineAnswer) {
  emu::BootReport report = SuccessfulBoot();
  report.service_calls = GetParam().calls;
  const std::string text = TextOf(report);
  EXPECT_NE(text.find(std::string("\n") + GetParam().line + "\n"), std::string::npos) << text;
}

// The explanation needs three things at once: the service is GetCapabilities, it is its first
// call, and the answer was not injected. Every call is counted, but successful ones are not
// listed, so the first row says 2 and describes one.
INSTANTIATE_TEST_SUITE_P(
    Runner, SizeQueryTest,
    testing::Values(
        CallsCase{"FirstCallAsksForTheSize",
                  {Call("GetCapabilities", kBufferTooSmall), Call("GetCapabilities", 0)},
                  "Service calls  2; GetCapabilities answered Buffer Too Small (expected: the "
                  "first call asks for the SMRAM map's size)"},
        CallsCase{
            "SecondCallTooSmallIsAFault",
            {Call("GetCapabilities", kBufferTooSmall), Call("GetCapabilities", kBufferTooSmall)},
            "Service calls  2; GetCapabilities answered Buffer Too Small (expected: the "
            "first call asks for the SMRAM map's size), GetCapabilities answered Buffer "
            "Too Small"},
        CallsCase{"InjectedIsAFault",
                  {Call("GetCapabilities", kBufferTooSmall, true)},
                  "Service calls  1; GetCapabilities answered Buffer Too Small"},
        CallsCase{"OtherServiceTooSmall",
                  {Call("AllocatePool", kBufferTooSmall)},
                  "Service calls  1; AllocatePool answered Buffer Too Small"}),
    [](const testing::TestParamInfo<CallsCase>& info) { return info.param.what; });

// Gives a copy of the access a time in picoseconds, which the trace prints in a readable unit.
emu::Access At(emu::Access access, uint64_t time_ps) {
  access.time_ps = time_ps;
  return access;
}

// A poll shows its first access and a count; the access that ends it, and a pair of equal
// accesses (which folding would not shorten), show in full.
TEST(RunnerTraceTextTest, FoldsRepeatedPollsAndNamesRegisters) {
  emu::BootReport report = SuccessfulBoot();
  // Four equal reads of 0x3FD start the list. The first is shown, the other three become "repeated
  // 3 times", and the time given is that of the last, 1'500'000'000 ps or 1.500 ms. The next read
  // returns 0x20 and not 0x00, so it ends the run. The two reads of 0x3FB are equal as well but
  // stay as two lines.
  report.trace = {
      At(Io(false, 0x3FD, 0x00), 1'000'000),     At(Io(false, 0x3FD, 0x00), 2'000'000),
      At(Io(false, 0x3FD, 0x00), 3'000'000),     At(Io(false, 0x3FD, 0x00), 1'500'000'000),
      At(Io(false, 0x3FD, 0x20), 1'501'000'000), At(Io(true, 0x3F8, 0x41), 1'502'000'000),
      At(Io(false, 0x3FB, 0x03), 1'503'000'000), At(Io(false, 0x3FB, 0x03), 1'504'000'000)};
  report.trace.push_back(At(Mmio(false, 0x90000000, 0xFFFFFFFF), 1'505'000'000));
  // An access nobody claimed gets the remark "(nothing decodes here)" where a register name would
  // stand.
  report.trace.back().claimed = false;
  const std::string text = TextOf(report, /*trace=*/true);
  // The heading counts accesses, not lines: nine accesses take seven lines below it. The block is
  // matched as one piece, so column widths and order are checked too.
  EXPECT_NE(text.find("Trace          9 access(es)\n"
                      "      1.000 µs  io    r  8  0x03FD  0x00  COM1 LSR\n"
                      "                 ... repeated 3 times, the last at 1.500 ms\n"
                      "      1.501 ms  io    r  8  0x03FD  0x20  COM1 LSR\n"
                      "      1.502 ms  io    w  8  0x03F8  0x41  COM1 THR\n"
                      "      1.503 ms  io    r  8  0x03FB  0x03  COM1 LCR\n"
                      "      1.504 ms  io    r  8  0x03FB  0x03  COM1 LCR\n"
                      "      1.505 ms  mmio  r 32  0x90000000  0xFFFFFFFF  (nothing decodes "
                      "here)\n"),
            std::string::npos)
      << text;
}

TEST(RunnerStatusTextTest, WatchdogLineSaysWhatWasPolledOnce) {
  emu::BootReport report;
  report.halted = emu::HaltReason::kWatchdog;
  // The same moment is given twice, in microseconds here and in picoseconds in the event; both
  // must read 2.000 s.
  report.time_us = 2'000'001.0;
  // The raw detail has a 16-digit port and a time in microseconds. The report must not copy it but
  // write 0x03FD with the register's name and a readable duration.
  report.halt_detail = "still reading port 0x00000000000003FD after 2000000 us of virtual time";
  // The event's fields are strings and the address is decimal: "1021" is 0x3FD, the line status
  // register of COM1.
  report.events = {{2'000'001'000'000,
                    "watchdog",
                    report.halt_detail,
                    {{"space", "io"}, {"address", "1021"}, {"value", "0"}}}};
  const std::string text = TextOf(report);
  // This line tells how long the run lasted, since it has no time column.
  EXPECT_NE(text.find("\nEnded          halted by the watchdog: still reading port 0x03FD (COM1 "
                      "LSR), after 2.000 s of virtual time\n"),
            std::string::npos)
      << text;
  // The event line already begins with its time, so the same sentence appears here without the
  // duration.
  EXPECT_NE(text.find("\n  2.000 s  watchdog: still reading port 0x03FD (COM1 LSR)\n"),
            std::string::npos)
      << text;
}

TEST(RunnerStatusTextTest, TargetLineNamesTheModuleAndTheAccelerator) {
  emu::BootReport report = SuccessfulBoot();
  runner::RunContext context;
  // Only text for the report; nothing is loaded from this path.
  context.module_path = "modules/NameBuffer_SerialFifo64.so";
  EXPECT_NE(TextOf(report, false, context)
                .find("\nTarget         host build of the module "
                      "modules/NameBuffer_SerialFifo64.so\n"),
            std::string::npos);
  // With no path in the context, the line has to say which module was used in words.
  EXPECT_NE(TextOf(report).find("\nTarget         host build of the module (this tree's)\n"),
            std::string::npos);
  // From here on the same report is shown as a run of the image, which needs the image and QEMU
  // details filled in.
  report.target = emu::Target::kQemu;
  report.image = emu::LoadedImageState{"NameBuffer.efi", 0x7F7F7000, 32768};
  // Both pairs deduce to two `const char*` members, whatever the length of the literals, and so
  // can share one initializer list.
  for (const auto& [accelerator, shown] :
       {std::pair{"kvm", " under KVM,"}, std::pair{"tcg", " under TCG (no KVM),"}}) {
    report.qemu = emu::QemuRunState{accelerator};
    const std::string text = TextOf(report);
    // Each expected piece starts with a space and ends with a comma, so it must follow "board"
    // directly and be complete.
    EXPECT_NE(text.find(std::string("on QEMU's q35 board") + shown), std::string::npos) << text;
  }
}

// Real boots on both targets: the runner's own text, with and without --trace and a failure.
struct BootCase {
  const char* what;
  std::vector<std::string> arguments;
  int exit_status;
  // Only chosen lines are listed, so the rest of the report may change without touching these
  // rows.
  std::vector<std::string> lines;  // whole lines the report holds
  const char* last_line;
};

// Prints the label in place of the vectors, which keeps failure output short.
void PrintTo(const BootCase& c, std::ostream* out) { *out << c.what; }

class ReadableBootTest : public testing::TestWithParam<std::tuple<BootCase, bool>> {
 protected:
  // gtest leaves out the test body when SetUp skips or fails fatally, so the image is asked for
  // here and not in the body. Host rows do not need it.
  void SetUp() override {
    if (std::get<1>(GetParam())) RequireImage();
  }
};

TEST_P(ReadableBootTest, ReadsAsThePersonExpects) {
  const BootCase& boot = std::get<0>(GetParam());
  // A copy, because the parameter is const and the image runs add an argument.
  std::vector<std::string> arguments = boot.arguments;
  // The flag stands without a path and goes first. What follows it is either nothing or another
  // option starting with --, never a bare word.
  if (std::get<1>(GetParam())) arguments.insert(arguments.begin(), "--image");
  const ProcessResult result = RunRunner(arguments);
  EXPECT_EQ(result.exit_status, boot.exit_status) << result.err;
  for (const std::string& line : boot.lines) {
    // Newlines on both sides demand a whole line, so an expected text cannot match as part of a
    // longer one. The very first line of the output has no newline before it and could not be
    // found this way.
    EXPECT_NE(result.out.find("\n" + line + "\n"), std::string::npos) << line << " in\n"
                                                                      << result.out;
  }
  EXPECT_EQ(LastLine(result.out), boot.last_line) << result.out;
}

// Each of the three rows runs on both targets with the same expected text, so virtual times such
// as 62.000 µs have to agree between host and image. The rows also cover exit codes 0, 1 and 3. In
// StuckTransmitter the limit is 300 but the report says 301.000 µs, the time at which the run
// actually ended.
INSTANTIATE_TEST_SUITE_P(
    Runner, ReadableBootTest,
    testing::Combine(
        testing::Values(
            BootCase{"Default",
                     {},
                     0,
                     {"Ended          the image entry returned after 62.000 µs of virtual time",
                      "Service calls  10; GetCapabilities answered Buffer Too Small (expected: "
                      "the first call asks for the SMRAM map's size)",
                      "COM1           0x03F8 115200 8N1, FIFO on; nothing sent"},
                     "PASSED  EFI_SUCCESS, name buffer published at 0x40001000, exit 0"},
            BootCase{"FailedAllocationWithTrace",
                     {"--fail", "AllocatePool", "--trace"},
                     1,
                     {"      1.463 ms  io    r  8  0x03FD  0x60  COM1 LSR",
                      "      8.432 ms  io    w  8  0x0CB0  0xD2  progress code"},
                     "FAILED  EFI_OUT_OF_RESOURCES, no name buffer, exit 1"},
            BootCase{"StuckTransmitter",
                     {"--watchdog", "300", "--uart", "com1=stuck"},
                     3,
                     {"Ended          halted by the watchdog: still reading port 0x03FD (COM1 "
                      "LSR), after 301.000 µs of virtual time"},
                     "HALTED  watchdog, no name buffer, exit 3"}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<BootCase, bool>>& info) {
      // Makes names such as StuckTransmitter_Image.
      return std::string(std::get<0>(info.param).what) +
             (std::get<1>(info.param) ? "_Image" : "_Host");
    });

TEST(RunnerReadableBootTest, TraceFoldsTheLinePolls) {
  // A failing allocation is used because it makes the module send messages, and sending is what
  // polls the line status register.
  const ProcessResult result = RunRunner({"--fail", "AllocatePool", "--trace"});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  // Each message's first byte waits for the transmitter: a poll of LSR at 0x00 far longer than
  // the report could show line by line.
  static const std::regex kFolded(
      R"(  0x03FD  0x00  COM1 LSR\n +\.\.\. repeated ([0-9]+) times, the last at [0-9.]+ ms\n)");
  // smatch keeps iterators into result.out, so that string must live and stay unchanged while
  // `match` is read.
  std::smatch match;
  // Fatal, as match[1] would be empty without a match and std::stoul would throw on it.
  ASSERT_TRUE(std::regex_search(result.out, match, kFolded)) << result.out;
  // The search stops at the first folded run, so this run alone must exceed 100 repeats.
  EXPECT_GT(std::stoul(match[1]), 100u);
  // A bound on the whole output: if polls were printed one by one, their lines would add up
  // quickly.
  EXPECT_LT(std::count(result.out.begin(), result.out.end(), '\n'), 1000) << result.out;
}

TEST(RunnerModuleTest, TargetLineNamesTheModuleGiven) {
  // Naming the module outright makes the report print its path, where a run without the option
  // says "(this tree's)".
  const ProcessResult result = RunRunner({"--module", NAMEBUFFER_MODULE});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find(std::string("\nTarget         host build of the module ") +
                            NAMEBUFFER_MODULE + "\n"),
            std::string::npos)
      << result.out;
}

TEST(RunnerVersionTest, PrintsTheVersionAndTheModuleSettings) {
  const ProcessResult result = RunRunner({"--version"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The part in brackets is optional, so "namebuffer-run 1.2.3" is as good as one with a git note
  // after it.
  static const std::regex kFirstLine(R"(namebuffer-run [0-9]+\.[0-9]+\.[0-9]+( \(git [^)]+\))?\n)");
  // match_continuous ties the match to the first character; otherwise a version line further down
  // would do.
  EXPECT_TRUE(std::regex_search(result.out, kFirstLine, std::regex_constants::match_continuous))
      << result.out;
  // The two Pcd entries end in a newline and so fix the value as well. The other three stop after
  // the label, because what follows depends on the build.
  for (const char* line : {"\n  PcdSerialRegisterBase                  0x3F8\n",
                           "\n  PcdDebugPropertyMask                   0x1F\n", "\nBuild type     ",
                           "\nCompiler       ", "\nVariants       "}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
  }
  // A boot report has a "Status" line, so its absence shows that the option printed its text
  // without booting.
  EXPECT_EQ(result.out.find("Status "), std::string::npos) << "nothing boots: " << result.out;
}

TEST(RunnerVersionTest, TakesNoValue) {
  // A value attached to a plain flag is a usage error: exit 2, nothing on standard output, and a
  // message naming the option.
  const ProcessResult result = RunRunner({"--version=1"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("--version takes no value"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace runner_test
