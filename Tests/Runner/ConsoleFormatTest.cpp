// The forms of the serial console's and the sink's fields, checked on reports built here so that
// states a boot of this module never reaches (high bytes, odd divisors, lost bytes) are covered.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Tools/namebuffer-run/ConsoleText.h"
#include "Tools/namebuffer-run/JsonReport.h"
#include "Tools/namebuffer-run/TextReport.h"

namespace runner_test {
namespace {

using nlohmann::json;

// Fills boot reports by hand and checks how they are rendered, without starting a boot. Port gives
// a port in its ordinary state (divisor 1, 8N1, FIFO on), which a test alters before handing the
// report to JsonReport or WriteTextReport. The JSON side is printed and parsed back, so the checks
// see what a script would read, while the readable side is searched for whole lines. FrameFormat
// and TerminalLines are also called directly with tables of inputs and expected results. The tests
// share no state, since they build their own reports.
emu::SerialPortState Port(uint64_t base) {
  emu::SerialPortState port{};
  port.base = base;
  port.divisor = 1;
  port.lcr = 0x03;
  port.last_fcr = 0x01;
  port.fifo_enabled = true;
  port.fifo_depth = 16;
  return port;
}

// The report as main prints it, read back as a script would.
json PrintedJson(const emu::BootReport& report) {
  const std::string text =
      runner::JsonReport(report, runner::OutputOptions{.json = true})
          .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Plain json sorts its keys, so the order in which the report lists its fields is not checked
  // here.
  return json::parse(text);
}

// The code points of a UTF-8 string; empty on a sequence longer than two bytes, which no byte
// value needs.
std::vector<unsigned> CodePointsOf(const std::string& utf8) {
  // Works on UTF-8 bytes, not characters: 0xE9 arrives as C3 A9, and (0x03 << 6) | 0x29 gives 0xE9
  // back.
  std::vector<unsigned> points;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      points.push_back(lead);
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      // The increment inside the expression consumes the second byte, so the loop's own step lands
      // on the next lead byte. The bound in the condition keeps this read inside the string.
      points.push_back(((lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      // A cut-off pair and a stray continuation byte also end here. So does U+FFFD, which takes
      // three bytes (EF BF BD): one replaced byte empties the whole result and the comparison with
      // 256 values fails.
      return {};
    }
  }
  return points;
}

TEST(RunnerSerialJsonTest, EveryByteComesBackAsTheCodePointOfItsValue) {
  std::string bytes;
  // The counter is wider than a byte so that it can reach 256 and stop. The string starts with a
  // NUL, so its length has to come from size() and not from a terminator.
  for (unsigned value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  emu::BootReport report;
  report.com1.emplace(Port(0x3F8));
  report.com1->text = bytes;
  // The second member is the message's length in bytes, 256 here.
  report.sink = std::vector<emu::SinkMessage>{{bytes, bytes.size()}};
  const json printed = PrintedJson(report);

  std::vector<unsigned> expected(256);
  for (unsigned value = 0; value < 256; ++value) expected[value] = value;
  EXPECT_EQ(CodePointsOf(printed["serial"]["com1"]["text"].get<std::string>()), expected);
  EXPECT_EQ(CodePointsOf(printed["sink"]["messages"][0].get<std::string>()), expected);
}

TEST(RunnerSerialJsonTest, PortFieldsAreNumbersAndBaudFollowsTheDivisor) {
  emu::BootReport report;
  report.com1.emplace(Port(0x3F8));
  // 115200 / 12 = 9600. The registers below get values that differ from one another, so two
  // swapped fields would be noticed.
  report.com1->divisor = 12;
  report.com1->lcr = 0x1B;
  report.com1->last_fcr = 0xC7;
  report.com1->ier = 0x02;
  report.com1->mcr = 0x0B;
  report.com2.emplace(Port(0x2F8));
  // A divisor of 0 gives no rate to compute: baud becomes null while the divisor itself is still
  // reported as the number 0.
  report.com2->divisor = 0;
  const json serial = PrintedJson(report)["serial"];
  EXPECT_EQ(serial["com1"], (json{{"text", ""},
                                  {"baud", 9600},
                                  {"divisor", 12},
                                  {"lcr", 0x1B},
                                  {"fcr", 0xC7},
                                  {"ier", 2},
                                  {"mcr", 0x0B}}));
  EXPECT_TRUE(serial["com2"]["baud"].is_null()) << serial;
  EXPECT_EQ(serial["com2"]["divisor"], 0);
}

TEST(RunnerSerialJsonTest, DivisorThatDoesNotDivideGivesTheExactRate) {
  emu::BootReport report;
  report.com1.emplace(Port(0x3F8));
  report.com1->divisor = 7;
  // 115200 / 7 is about 16457.14, so a report that used integer division would print 16457 and
  // fail.
  const json baud = PrintedJson(report)["serial"]["com1"]["baud"];
  ASSERT_TRUE(baud.is_number()) << baud;
  EXPECT_DOUBLE_EQ(baud.get<double>(), 115200.0 / 7);
}

TEST(RunnerSerialJsonTest, AbsentPortsAndNoSinkAreNull) {
  emu::BootReport report;
  // The members are the active register, the I/O base and the IRQ. The bases are printed as
  // decimal numbers: 0x2F8 is 760 and 0x3F8 is 1016.
  report.superio_ld2 = {0x01, 0x2F8, 3};
  report.superio_ld3 = {0x81, 0x3F8, 4};
  const json printed = PrintedJson(report);
  EXPECT_EQ(printed["serial"], (json{{"com1", nullptr}, {"com2", nullptr}}));
  EXPECT_TRUE(printed.contains("sink"));
  EXPECT_TRUE(printed["sink"].is_null());
  // "active" is the register as it stands, other bits included.
  EXPECT_EQ(printed["superio"], (json{{"ld2", {{"active", 1}, {"base", 760}, {"irq", 3}}},
                                      {"ld3", {{"active", 0x81}, {"base", 1016}, {"irq", 4}}}}));
}

TEST(RunnerSerialJsonTest, SinkWithoutMessagesIsAnEmptyList) {
  // Value-initialised: g++ 12 otherwise takes the emplaced list for one read uninitialised.
  emu::BootReport report{};
  report.sink.emplace();
  EXPECT_EQ(PrintedJson(report)["sink"], (json{{"messages", json::array()}}));
}

// A line control value and the frame it must be shown as. Bits 0-1 choose 5 to 8 data bits, bit 2
// the longer stop, and bits 3-5 the parity.
struct Frame {
  uint8_t lcr;
  const char* format;
};

class FrameFormatTest : public testing::TestWithParam<Frame> {};

TEST_P(FrameFormatTest, FollowsTheLineControlBits) {
  EXPECT_EQ(runner::FrameFormat(GetParam().lcr), GetParam().format);
}

// For 0x1E the low bits 10 give 7 data bits, bit 2 gives 2 stop bits, and bits 3 and 4 together
// give even parity: 7E2. Bit 2 means 1.5 stop bits with 5 data bits, hence 5N1.5 for 0x04.
INSTANTIATE_TEST_SUITE_P(Runner, FrameFormatTest,
                         testing::Values(Frame{0x03, "8N1"}, Frame{0x00, "5N1"},
                                         Frame{0x04, "5N1.5"}, Frame{0x05, "6N2"},
                                         Frame{0x07, "8N2"}, Frame{0x0A, "7O1"}, Frame{0x1B, "8E1"},
                                         Frame{0x2B, "8M1"}, Frame{0x3B, "8S1"}, Frame{0x1E, "7E2"},
                                         // DLAB and break say nothing about the frame.
                                         Frame{0xC3, "8N1"}),
                         [](const testing::TestParamInfo<Frame>& info) {
                           // GoogleTest wants unique names of letters, digits and underscores. The
                           // value is printed in decimal, so 0x1B becomes Lcr27.
                           return "Lcr" + std::to_string(info.param.lcr);
                         });

// The input is a std::string because one row contains a NUL byte.
struct Transcript {
  const char* what;
  std::string bytes;
  std::vector<std::string> lines;
};

// GoogleTest finds this through the argument's namespace. Without it, a failing row would be
// described by the raw bytes of the struct.
void PrintTo(const Transcript& transcript, std::ostream* out) { *out << transcript.what; }

class TerminalLinesTest : public testing::TestWithParam<Transcript> {};

TEST_P(TerminalLinesTest, ShowsWhatATerminalWould) {
  // The number of lines counts too: a closing CR LF adds no empty line at the end, but a leading
  // one does give an empty first line.
  EXPECT_EQ(runner::TerminalLines(GetParam().bytes), GetParam().lines);
}

// A CR LF pair in that order vanishes into the line end, while a stray half is shown as an escape.
// A backslash in the input is doubled, so it can't be confused with the start of an escape. The
// last row appends its NUL separately, after a literal with an explicit length of 6.
INSTANTIATE_TEST_SUITE_P(
    Runner, TerminalLinesTest,
    testing::Values(Transcript{"Nothing", "", {}},
                    Transcript{"CrLfEndsLines", "one\r\ntwo\r\n", {"one", "two"}},
                    Transcript{"LeadingCrLfIsAnEmptyLine", "\r\nASSERT x\r\n", {"", "ASSERT x"}},
                    Transcript{"UnfinishedLastLine", "one\r\ntw", {"one", "tw"}},
                    // A lone line feed still steps down but shows that the return is missing.
                    Transcript{"LoneLineFeed", "one\ntwo", {"one\\x0A", "two"}},
                    Transcript{"LoneCarriageReturn", "one\rtwo\r", {"one\\x0Dtwo\\x0D"}},
                    Transcript{"LineFeedBeforeCarriageReturn", "a\n\rb", {"a\\x0A", "\\x0Db"}},
                    Transcript{"ControlAndHighBytes",
                               std::string("\t\x1B\x7F\x80\xFF\\", 6) + std::string(1, '\0'),
                               {"\\x09\\x1B\\x7F\\x80\\xFF\\\\\\x00"}}),
    [](const testing::TestParamInfo<Transcript>& info) { return info.param.what; });

struct PortLine {
  const char* what;
  emu::SerialPortState port;
  const char* line;  // the COM1 line of the readable report
};

void PrintTo(const PortLine& line, std::ostream* out) { *out << line.line; }

// Works on its own copy of the port and returns it; the base, the last FCR value and the FIFO
// depth stay as they were given.
emu::SerialPortState With(emu::SerialPortState port, uint16_t divisor, uint8_t lcr, bool fifo,
                          size_t lost = 0, size_t off_line = 0) {
  port.divisor = divisor;
  port.lcr = lcr;
  port.fifo_enabled = fifo;
  port.lost_bytes = lost;
  port.bytes_off_line = off_line;
  return port;
}

class PortLineTest : public testing::TestWithParam<PortLine> {};

TEST_P(PortLineTest, GivesTheFinalSettingsInOneLine) {
  emu::BootReport report;
  // An empty status stands for a boot that did not return, so it is set to 0 to get the report of
  // a finished one.
  report.status = 0;
  report.com1 = GetParam().port;
  std::ostringstream out;
  runner::WriteTextReport(out, report, runner::OutputOptions{});
  // The newlines on both sides pin the whole line, so an extra or missing remark fails the match.
  EXPECT_NE(out.str().find(std::string("\nCOM1           ") + GetParam().line + "\n"),
            std::string::npos)
      << out.str();
}

INSTANTIATE_TEST_SUITE_P(
    Runner, PortLineTest,
    testing::Values(
        PortLine{"Default", Port(0x3F8), "0x03F8 115200 8N1, FIFO on; nothing sent"},
        PortLine{"SlowEvenParityNoFifo", With(Port(0x3F8), 12, 0x1B, false),
                 "0x03F8 9600 8E1, FIFO off; nothing sent"},
        PortLine{"NeverProgrammed", With(Port(0x3F8), 0, 0x00, false),
                 "0x03F8 divisor 0 (never programmed) 5N1, FIFO off; nothing sent"},
        PortLine{"DlabLeftSet", With(Port(0x3F8), 1, 0x83, true),
                 "0x03F8 115200 8N1, FIFO on, DLAB left set; nothing sent"},
        PortLine{"LostAndOffLine", With(Port(0x3F8), 1, 0x43, true, 3, 2),
                 "0x03F8 115200 8N1, FIFO on, break on, 3 byte(s) lost, 2 byte(s) sent during a "
                 "break; nothing sent"}),
    [](const testing::TestParamInfo<PortLine>& info) { return info.param.what; });

TEST(RunnerSerialTextTest, TranscriptOnceAndTheSecondPortByReference) {
  emu::BootReport report;
  report.status = 0;
  const std::string text = "\r\nASSERT here\r\nFailed!\r\n";
  report.com1.emplace(Port(0x3F8));
  report.com1->text = text;
  report.com2.emplace(Port(0x2F8));
  report.com2->text = text;
  std::ostringstream out;
  runner::WriteTextReport(out, report, runner::OutputOptions{});
  EXPECT_NE(out.str().find("COM1           0x03F8 115200 8N1, FIFO on; sent 24 bytes:\n"
                           "\n"
                           "  ASSERT here\n"
                           "  Failed!\n"
                           "COM2           0x02F8 115200 8N1, FIFO on; sent the same 24 bytes as "
                           "COM1\n"),
            std::string::npos)
      << out.str();
}

TEST(RunnerSerialTextTest, DifferentTranscriptsAndAnAbsentPort) {
  emu::BootReport report;
  report.status = 0;
  report.com2.emplace(Port(0x2F8));
  report.com2->text = "only here\r\n";
  report.superio_ld2 = {0x01, 0x2F8, 3};
  std::ostringstream out;
  runner::WriteTextReport(out, report, runner::OutputOptions{});
  EXPECT_NE(out.str().find("COM1           absent (nothing decodes at 0x03F8)\n"
                           "COM2           0x02F8 115200 8N1, FIFO on; sent 11 bytes:\n"
                           "  only here\n"
                           "Super I/O      LD2 (COM2) active, base 0x02F8, IRQ 3; LD3 (COM1) "
                           "inactive, base 0x0000, IRQ 0\n"),
            std::string::npos)
      << out.str();
}

TEST(RunnerSinkTextTest, MessagesOnlyWhenASinkIsInstalled) {
  emu::BootReport report;
  report.status = 0;
  std::ostringstream without;
  runner::WriteTextReport(without, report, runner::OutputOptions{});
  // The readable report drops the line altogether, where the JSON report keeps a null.
  EXPECT_EQ(without.str().find("Debug sink"), std::string::npos) << without.str();

  // The total is the sum of the given lengths, 7 + 8 = 15, which counts the CR LF that the printed
  // lines no longer show.
  report.sink = std::vector<emu::SinkMessage>{{"first\r\n", 7}, {"second\r\n", 8}};
  std::ostringstream with;
  runner::WriteTextReport(with, report, runner::OutputOptions{});
  EXPECT_NE(with.str().find("Debug sink     2 message(s), 15 bytes:\n  first\n  second\n"),
            std::string::npos)
      << with.str();
}

}  // namespace
}  // namespace runner_test
