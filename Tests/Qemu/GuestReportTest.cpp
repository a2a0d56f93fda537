// The guest's report lines read into a boot report: every field a well-formed report gives, and
// every way a report can break the agreed form refused with one line naming the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Emulator/Qemu/GuestReport.h"

namespace emu::qemu {
namespace {

// Feeds report texts to ParseGuestReport and checks the three ways it can answer: a filled report
// with `ended` set, a partial one with `ended` clear, and a thrown GuestReportError.
// ReturnedReport supplies one complete text that the reading tests check field by field. WithLine
// derives most of the broken texts from it by exchanging a single line, so each refusal can be
// traced to that one change. The expected values and the edited lines repeat the base text
// literally, so a change there has to be carried through to both.
constexpr char kRasGuid[] = "5F419531-7DFB-4FC3-A6DE-38391CB8EA95";
// These two GUIDs have to match the protocol lines of ReturnedReport letter for letter, capitals
// included: they are compared as text, and the LowerCaseGuid row expects small letters to be
// refused.
constexpr char kMmRasGuid[] = "34FB30A8-ABA6-4654-939E-35B0B265A9D8";

// A whole report of a boot that returned: each line kind once or more, in the agreed order.
std::string ReturnedReport() {
  return "namebuffer-qemu 1\n"
         "image 0x7F7F8000 0x7000\n"
         "call SmmRegisterProtocolNotify 0x0 0\n"
         "call AllocatePool 0x8000000000000009 1\n"
         "event sink 41534552540A\n"
         "event breakpoint\n"
         "status 0x8000000000000009\n"
         "smram 1 1 0xFFFFFFFFFFFFFFFF 1 0\n"
         "name_buffer 0x40001000 0x40011000 0x40001010 1\n"
         "protocol boot 5F419531-7DFB-4FC3-A6DE-38391CB8EA95 0x40000100 0x40001000\n"
         "protocol smm 34FB30A8-ABA6-4654-939E-35B0B265A9D8 0x7F000100 0x7F000200\n"
         "pool boot 6 65536 0x40001000\n"
         "pool smm 64 0x7F000200\n"
         "uart com1 0x1 0x3 0x0 0x3\n"
         "uart com2 0xC 0x1B 0x0 0x0\n"
         "sink 0x80000000\n"
         "end\n";
}

TEST(GuestReportTest, ReadsEveryFieldOfAReturnedBoot) {
  const GuestReport parsed = ParseGuestReport(ReturnedReport());
  ASSERT_TRUE(parsed.ended);
  const BootReport& report = parsed.report;
  EXPECT_EQ(report.target, emu::Target::kQemu);
  ASSERT_TRUE(report.image.has_value());
  EXPECT_EQ(report.image->base, 0x7F7F8000u);
  EXPECT_EQ(report.image->size, 0x7000u);
  EXPECT_EQ(report.status, 0x8000000000000009u);
  EXPECT_FALSE(report.halted.has_value());
  ASSERT_EQ(report.service_calls.size(), 2u);
  EXPECT_EQ(report.service_calls[0].service, "SmmRegisterProtocolNotify");
  EXPECT_EQ(report.service_calls[0].status, 0u);
  EXPECT_FALSE(report.service_calls[0].injected);
  EXPECT_EQ(report.service_calls[1].service, "AllocatePool");
  EXPECT_EQ(report.service_calls[1].status, 0x8000000000000009u);
  EXPECT_TRUE(report.service_calls[1].injected);
  ASSERT_EQ(report.events.size(), 2u);
  EXPECT_EQ(report.events[0].kind, "sink_write");
  EXPECT_EQ(report.events[0].detail, "ASERT\n");
  EXPECT_EQ(report.events[1].kind, "breakpoint");
  EXPECT_EQ(report.smram, (SmramState{/*closed=*/true, /*locked=*/true, 0xFFFFFFFFFFFFFFFF,
                                      /*blocked=*/true, /*smm_protocol_only=*/false}));
  EXPECT_EQ(report.name_buffer,
            (NameBufferState{0x40001000, 0x40011000, 0x40001010, /*data_zero=*/true}));
  EXPECT_EQ(report.boot_protocols,
            (std::vector<InstalledProtocol>{{kRasGuid, 0x40000100, 0x40001000}}));
  EXPECT_EQ(report.smm_protocols,
            (std::vector<InstalledProtocol>{{kMmRasGuid, 0x7F000100, 0x7F000200}}));
  EXPECT_EQ(report.boot_pool, (std::vector<PoolBlock>{{6, 65536, 0x40001000}}));
  EXPECT_EQ(report.smm_pool, (std::vector<PoolBlock>{{0, 64, 0x7F000200}}));
  ASSERT_TRUE(report.com1.has_value() && report.com2.has_value());
  EXPECT_EQ(report.com1->base, 0x3F8u);
  EXPECT_EQ(report.com1->divisor, 1);
  EXPECT_EQ(report.com1->lcr, 0x03);
  EXPECT_EQ(report.com1->ier, 0x00);
  EXPECT_EQ(report.com1->mcr, 0x03);
  EXPECT_EQ(report.com2->base, 0x2F8u);
  EXPECT_EQ(report.com2->divisor, 12);
  EXPECT_EQ(report.com2->lcr, 0x1B);
  ASSERT_TRUE(report.sink.has_value());
  ASSERT_EQ(report.sink->size(), 1u);
  EXPECT_EQ((*report.sink)[0].text, "ASERT\n");
  EXPECT_EQ((*report.sink)[0].length, 6u);
  // Nothing the board cannot give is made up.
  EXPECT_TRUE(report.trace.empty());
  EXPECT_TRUE(report.post_codes.empty());
  EXPECT_FALSE(report.hob_list.has_value());
  EXPECT_FALSE(report.end_of_dxe.has_value());
}

TEST(GuestReportTest, ReadsAFaultThatHaltedTheBoot) {
  const GuestReport parsed = ParseGuestReport(
      "namebuffer-qemu 1\n"
      "image 0x7F7F8000 0x7000\n"
      "event fault 14 0x7F7F9234 0xB0000000 0x2\n"
      "halted fault\n"
      "name_buffer null\n"
      "uart com1 0x0 0x0 0x0 0x0\n"
      "uart com2 0x0 0x0 0x0 0x0\n"
      "sink null\n"
      "end\n");
  ASSERT_TRUE(parsed.ended);
  const BootReport& report = parsed.report;
  EXPECT_FALSE(report.status.has_value());
  EXPECT_EQ(report.halted, emu::HaltReason::kFault);
  EXPECT_FALSE(report.name_buffer.has_value());
  EXPECT_FALSE(report.sink.has_value());
  // A guest that says nothing of SMRAM leaves it unknown.
  EXPECT_FALSE(report.smram.has_value());
  ASSERT_EQ(report.events.size(), 1u);
  const Event& fault = report.events[0];
  EXPECT_EQ(fault.kind, "fault");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"vector", "14"},
      {"rip", "0x000000007F7F9234"},
      {"address", "0x00000000B0000000"},
      {"error", "0x0000000000000002"}};
  EXPECT_EQ(fault.fields, fields);
  EXPECT_EQ(report.halt_detail, fault.detail);
  EXPECT_NE(fault.detail.find("vector 14"), std::string::npos) << fault.detail;
}

// A boot the host stopped: the complete lines that came, a cut last line dropped, nothing
// required.
TEST(GuestReportTest, KeepsTheCompleteLinesOfAReportCutShort) {
  // The last line has no newline, which marks it as cut. Parsed as a complete line it would be a
  // call short of its values and the report would be refused, as in the CallWithoutInjected row.
  const GuestReport parsed = ParseGuestReport(
      "namebuffer-qemu 1\n"
      "image 0x7F7F8000 0x7000\n"
      "call AllocatePool 0x0 0\n"
      "call SmmAllo");
  EXPECT_FALSE(parsed.ended);
  ASSERT_EQ(parsed.report.service_calls.size(), 1u);
  EXPECT_EQ(parsed.report.service_calls[0].service, "AllocatePool");
  EXPECT_FALSE(parsed.report.status.has_value());
  EXPECT_FALSE(parsed.report.halted.has_value());
}

// The board's firmware logs on the same port first; none of it is the guest's.
TEST(GuestReportTest, SkipsWhatTheBoardsFirmwareLoggedBeforeTheHeader) {
  // The lines put in front look like report lines on purpose. If they were read, `status 0x5`
  // would be taken as the outcome and `end` would close the report before it began.
  const GuestReport parsed =
      ParseGuestReport("SeaBIOS (version 1.16.2)\nstatus 0x5\nend\n" + ReturnedReport());
  ASSERT_TRUE(parsed.ended);
  EXPECT_EQ(parsed.report.status, 0x8000000000000009u);
  EXPECT_EQ(parsed.report.service_calls.size(), 2u);
}

TEST(GuestReportTest, AReportWithoutItsHeaderHasNotStarted) {
  // Three cases: no text, firmware output alone, and report lines with no header before them. None
  // may throw, and even an `end` line must not set `ended` without the header.
  for (const char* text : {"", "SeaBIOS (version 1.16.2)\n", "image 0x0 0x0\nend\n"}) {
    const GuestReport parsed = ParseGuestReport(text);
    EXPECT_FALSE(parsed.ended) << text;
    EXPECT_TRUE(parsed.report.service_calls.empty()) << text;
    EXPECT_FALSE(parsed.report.image.has_value()) << text;
  }
}

TEST(GuestReportTest, AnEmptySinkMessageIsOneMessageOfNoBytes) {
  std::string text = ReturnedReport();
  // The 23 characters replaced are `event sink ` (11) and its 12 hex digits. The newline stays, so
  // the line ends in a space followed by an empty message.
  text.replace(text.find("event sink 41534552540A"), 23, "event sink ");
  const GuestReport parsed = ParseGuestReport(text);
  ASSERT_TRUE(parsed.report.sink.has_value());
  ASSERT_EQ(parsed.report.sink->size(), 1u);
  EXPECT_EQ((*parsed.report.sink)[0].text, "");
}

TEST(GuestReportTest, ReadsWhyTheGuestCouldNotBootTheImage) {
  const GuestReport parsed =
      ParseGuestReport("namebuffer-qemu 1\nfailure the image's relocations reach past it\n");
  // A failure line is a valid report, so nothing is thrown, but `ended` stays clear. The reason is
  // the whole rest of the line, spaces included.
  EXPECT_FALSE(parsed.ended);
  EXPECT_EQ(parsed.failure, "the image's relocations reach past it");
}

// The dispatch line of a firmware file read back as the emulated dispatcher words its facts; a
// file left unstarted has the line for its outcome.
struct DispatchLine {
  const char* name;
  std::string line;
  DispatchState expected;
};

void PrintTo(const DispatchLine& line, std::ostream* out) { *out << line.name; }

// PUSH the SMM protocol's GUID, END; and "NB" in UCS-2 with its NUL.
constexpr char kPushMmRas[] = "02A830FB34A6AB5446939E35B0B265A9D808";
constexpr char kNb[] = "4E0042000000";
constexpr char kFile[] = "D1A5E2C4-7B3F-4A69-8E1D-2C5F9B0A6E37";

std::string WithDispatch(const std::string& line, bool dispatched) {
  std::string text = ReturnedReport();
  if (!dispatched) {
    const std::string status = "status 0x8000000000000009\n";
    text.erase(text.find(status), status.size());
  }
  const std::string image = "image 0x7F7F8000 0x7000\n";
  return text.insert(text.find(image) + image.size(), line + "\n");
}

class DispatchLineTest : public ::testing::TestWithParam<DispatchLine> {};

TEST_P(DispatchLineTest, ReadsTheDispatchFactsAsTheEmulatedDispatcherWordsThem) {
  const bool dispatched = GetParam().expected.dispatched;
  const GuestReport parsed = ParseGuestReport(WithDispatch(GetParam().line, dispatched));
  ASSERT_TRUE(parsed.ended);
  EXPECT_EQ(parsed.report.dispatch, std::optional<DispatchState>(GetParam().expected));
  EXPECT_EQ(parsed.report.status.has_value(), dispatched);
}

INSTANTIATE_TEST_SUITE_P(
    Qemu, DispatchLineTest,
    ::testing::Values(
        DispatchLine{"Dispatched",
                     std::string("dispatch ") + kFile + " 1 - " + kPushMmRas + " " + kNb,
                     {kFile, "NB", kMmRasGuid, true, ""}},
        DispatchLine{"WithoutExpressionOrName",
                     std::string("dispatch ") + kFile + " 1 - - -",
                     {kFile, "", "TRUE", true, ""}},
        DispatchLine{
            "AProtocolMissing",
            std::string("dispatch ") + kFile + " 0 " + kMmRasGuid + " " + kPushMmRas + " " + kNb,
            {kFile, "NB", kMmRasGuid, false, std::string(kMmRasGuid) + " is not installed"}},
        DispatchLine{"FalseWithAllInstalled",
                     std::string("dispatch ") + kFile + " 0 - 0708 -",
                     {kFile, "", "FALSE", false,
                      "the dependency expression is false with what it names installed"}}),
    [](const ::testing::TestParamInfo<DispatchLine>& info) { return info.param.name; });

struct BrokenReport {
  const char* name;
  std::string text;
  const char* names;  // what the message must contain
};

// Found by GoogleTest through the parameter's namespace, so a failing case prints its name instead
// of the raw bytes of the struct.
void PrintTo(const BrokenReport& broken, std::ostream* out) { *out << broken.name; }

// The returned report with one line replaced (or removed, for an empty replacement).
std::string WithLine(const std::string& line, const std::string& replacement) {
  std::string text = ReturnedReport();
  // Searching with the newline ties the match to a line's end. If the line is not in the text,
  // `find` gives npos and `replace` throws std::out_of_range, so a misspelt row cannot pass as an
  // unchanged report.
  const size_t at = text.find(line + "\n");
  // The old newline is removed too, so an empty replacement leaves no blank line behind. A
  // replacement may itself contain a newline, which is how rows such as StatusAndHalted insert an
  // extra line.
  text.replace(at, line.size() + 1, replacement.empty() ? "" : replacement + "\n");
  return text;
}

class BrokenReportTest : public ::testing::TestWithParam<BrokenReport> {};

TEST_P(BrokenReportTest, IsRefusedInOneLineNamingTheFault) {
  try {
    ParseGuestReport(GetParam().text);
    // Reached when nothing was thrown. Exceptions of other types are not caught below, so they
    // fail the test as well.
    FAIL() << "accepted";
  } catch (const GuestReportError& error) {
    const std::string message = error.what();
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 0) << message;
    EXPECT_NE(message.find(GetParam().names), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Qemu, BrokenReportTest,
    ::testing::Values(
        BrokenReport{"OtherVersion", "SeaBIOS\nnamebuffer-qemu 2\nend\n", "line 2"},
        BrokenReport{"UnknownLine", WithLine("event breakpoint", "event reboot"),
                     "not breakpoint, dead_loop, sink or fault"},
        BrokenReport{"UnknownKind", WithLine("event breakpoint", "colour blue"),
                     "not a line of the report"},
        BrokenReport{"StatusWithoutPrefix", WithLine("status 0x8000000000000009", "status 9"),
                     "the status is not 0x"},
        BrokenReport{"StatusPast64Bits",
                     WithLine("status 0x8000000000000009", "status 0x10000000000000000"),
                     "the status is not 0x"},
        BrokenReport{"StatusNotHex", WithLine("status 0x8000000000000009", "status 0x8G"),
                     "the status is not 0x"},
        BrokenReport{
            "StatusAndHalted",
            WithLine("status 0x8000000000000009", "status 0x8000000000000009\nhalted breakpoint"),
            "a second outcome"},
        BrokenReport{"UnknownHalt", WithLine("status 0x8000000000000009", "halted tired"),
                     "not breakpoint, dead_loop, fault or watchdog"},
        BrokenReport{"NoOutcome", WithLine("status 0x8000000000000009", ""), "outcome"},
        BrokenReport{"NoImage", WithLine("image 0x7F7F8000 0x7000", ""), "image"},
        BrokenReport{"NoNameBuffer", WithLine("name_buffer 0x40001000 0x40011000 0x40001010 1", ""),
                     "name_buffer"},
        BrokenReport{"SmramShort",
                     WithLine("smram 1 1 0xFFFFFFFFFFFFFFFF 1 0", "smram 1 1 0xFFFFFFFFFFFFFFFF"),
                     "expected 5 value(s)"},
        BrokenReport{
            "SmramLockedNotAFlag",
            WithLine("smram 1 1 0xFFFFFFFFFFFFFFFF 1 0", "smram 1 yes 0xFFFFFFFFFFFFFFFF 1 0"),
            "LOCKED"},
        BrokenReport{"SmramReadNotHex",
                     WithLine("smram 1 1 0xFFFFFFFFFFFFFFFF 1 0", "smram 1 1 255 1 0"),
                     "the outside read is not 0x"},
        BrokenReport{"SmramTwice",
                     WithLine("smram 1 1 0xFFFFFFFFFFFFFFFF 1 0",
                              "smram 1 1 0xFFFFFFFFFFFFFFFF 1 0\nsmram 1 1 0x0 1 0"),
                     "a second smram"},
        BrokenReport{"SmramAfterNameBuffer",
                     WithLine("name_buffer 0x40001000 0x40011000 0x40001010 1",
                              "name_buffer 0x40001000 0x40011000 0x40001010 1\nsmram 1 1 0x0 1 0"),
                     "out of the agreed order"},
        BrokenReport{"NoSecondUart", WithLine("uart com2 0xC 0x1B 0x0 0x0", ""), "com2"},
        BrokenReport{"UartTwice",
                     WithLine("uart com2 0xC 0x1B 0x0 0x0", "uart com1 0xC 0x1B 0x0 0x0"),
                     "a second com1"},
        BrokenReport{"NoSinkLine", WithLine("sink 0x80000000", ""), "sink"},
        BrokenReport{
            "StatusOfAFileNotDispatched",
            WithLine("image 0x7F7F8000 0x7000",
                     std::string("image 0x7F7F8000 0x7000\ndispatch ") + kFile + " 0 - 0708 -"),
            "a second outcome"},
        BrokenReport{
            "DispatchedWithAMissingProtocol",
            WithLine("image 0x7F7F8000 0x7000", std::string("image 0x7F7F8000 0x7000\ndispatch ") +
                                                    kFile + " 1 " + kMmRasGuid + " 0608 -"),
            "a dispatched file with a missing protocol"},
        BrokenReport{"DispatchAfterACall",
                     WithLine("call AllocatePool 0x8000000000000009 1",
                              std::string("call AllocatePool 0x8000000000000009 1\ndispatch ") +
                                  kFile + " 1 - 0608 -"),
                     "out of the agreed order"},
        BrokenReport{"DispatchOfNoGuid",
                     WithLine("image 0x7F7F8000 0x7000",
                              "image 0x7F7F8000 0x7000\ndispatch NameBuffer 1 - 0608 -"),
                     "registry form"},
        BrokenReport{
            "DispatchExpressionNotHex",
            WithLine("image 0x7F7F8000 0x7000",
                     std::string("image 0x7F7F8000 0x7000\ndispatch ") + kFile + " 1 - TRUE -"),
            "not hex"},
        BrokenReport{"SinkMessagesWithoutSink", WithLine("sink 0x80000000", "sink null"),
                     "no sink"},
        BrokenReport{
            "CallAfterStatus",
            WithLine("name_buffer 0x40001000 0x40011000 0x40001010 1",
                     "call FreePool 0x0 0\nname_buffer 0x40001000 0x40011000 0x40001010 1"),
            "out of the agreed order"},
        BrokenReport{
            "CallWithoutInjected",
            WithLine("call SmmRegisterProtocolNotify 0x0 0", "call SmmRegisterProtocolNotify 0x0"),
            "expected 3 value(s)"},
        BrokenReport{"InjectedNotAFlag",
                     WithLine("call SmmRegisterProtocolNotify 0x0 0",
                              "call SmmRegisterProtocolNotify 0x0 yes"),
                     "INJECTED"},
        BrokenReport{"ServiceWithPunctuation",
                     WithLine("call SmmRegisterProtocolNotify 0x0 0", "call Smm-Notify 0x0 0"),
                     "member name"},
        BrokenReport{"LowerCaseGuid",
                     WithLine("protocol boot 5F419531-7DFB-4FC3-A6DE-38391CB8EA95 0x40000100 "
                              "0x40001000",
                              "protocol boot 5f419531-7dfb-4fc3-a6de-38391cb8ea95 0x40000100 "
                              "0x40001000"),
                     "registry form"},
        BrokenReport{"ShortGuid",
                     WithLine("protocol boot 5F419531-7DFB-4FC3-A6DE-38391CB8EA95 0x40000100 "
                              "0x40001000",
                              "protocol boot 5F419531-7DFB-4FC3-A6DE 0x40000100 0x40001000"),
                     "registry form"},
        BrokenReport{"UnknownDatabase",
                     WithLine("protocol smm 34FB30A8-ABA6-4654-939E-35B0B265A9D8 0x7F000100 "
                              "0x7F000200",
                              "protocol dxe 34FB30A8-ABA6-4654-939E-35B0B265A9D8 0x7F000100 "
                              "0x7F000200"),
                     "neither boot nor smm"},
        BrokenReport{"PoolSizeInHex",
                     WithLine("pool boot 6 65536 0x40001000", "pool boot 6 0x10000 0x40001000"),
                     "the size is not a decimal"},
        BrokenReport{"SmmPoolWithType",
                     WithLine("pool smm 64 0x7F000200", "pool smm 6 64 0x7F000200"),
                     "expected 3 value(s)"},
        BrokenReport{"DataZeroNotAFlag",
                     WithLine("name_buffer 0x40001000 0x40011000 0x40001010 1",
                              "name_buffer 0x40001000 0x40011000 0x40001010 2"),
                     "DATAZERO"},
        BrokenReport{"RegisterPastAByte",
                     WithLine("uart com1 0x1 0x3 0x0 0x3", "uart com1 0x1 0x103 0x0 0x3"),
                     "LCR is not a byte"},
        BrokenReport{"DivisorPast16Bits",
                     WithLine("uart com1 0x1 0x3 0x0 0x3", "uart com1 0x10000 0x3 0x0 0x3"),
                     "not 16 bits"},
        BrokenReport{"UnknownPort",
                     WithLine("uart com1 0x1 0x3 0x0 0x3", "uart com3 0x1 0x3 0x0 0x3"),
                     "neither com1 nor com2"},
        BrokenReport{"SinkMessageOddDigits",
                     WithLine("event sink 41534552540A", "event sink 41534552540"), "whole bytes"},
        BrokenReport{"SinkMessageNotHex", WithLine("event sink 41534552540A", "event sink ASSERT"),
                     "not hex"},
        BrokenReport{"FaultVectorInHex",
                     WithLine("event breakpoint", "event fault 0xE 0x1 0x2 0x3"),
                     "the vector is not a decimal"},
        BrokenReport{"FaultVectorPast255",
                     WithLine("event breakpoint", "event fault 256 0x1 0x2 0x3"),
                     "the vector is not a decimal"},
        BrokenReport{"TwoSpaces", WithLine("event breakpoint", "event  breakpoint"),
                     "not breakpoint"},
        BrokenReport{"TrailingSpace", WithLine("end", "end "), "expected 0 value(s)"},
        BrokenReport{"CarriageReturn", WithLine("end", "end\r"), "line 17"},
        BrokenReport{"FailureWithoutReason", "namebuffer-qemu 1\nfailure \n", "its reason"},
        BrokenReport{"LineAfterFailure", "namebuffer-qemu 1\nfailure no image\nend\n",
                     "after the failure line"},
        BrokenReport{"LineAfterEnd", ReturnedReport() + "call FreePool 0x0 0\n", "after the end"},
        BrokenReport{"CutLineAfterEnd", ReturnedReport() + "call Fr", "after the end line"}),
    [](const ::testing::TestParamInfo<BrokenReport>& info) { return info.param.name; });

}  // namespace
}  // namespace emu::qemu
