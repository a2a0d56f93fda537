// The timeline's model from reports made by hand: which track each access lands on, how COM1's
// bytes are cut into messages, and what the phases, calls, events and lines show.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Tests/Runner/TimelineSupport.h"
#include "Tools/namebuffer-run/ConsoleMessages.h"
#include "Tools/namebuffer-run/Timeline.h"

namespace runner_test {
namespace {

using runner::MarkCategory;
using runner::Timeline;
using runner::TimelineMark;
using runner::TimelineTrack;

// Marks hold their times in picoseconds, so an expected time of 2 us is written 2 * kUs.
constexpr uint64_t kUs = kPicosecondsPerMicrosecond;

// Matches the whole name. The pointer leads into the timeline's own tracks, so the timeline has to
// outlive it; null means that there is no such track, which some tests look for.
const TimelineTrack* FindTrack(const Timeline& timeline, const std::string& name) {
  for (const TimelineTrack& track : timeline.tracks()) {
    if (track.name == name) return &track;
  }
  return nullptr;
}

std::vector<std::string> TrackNames(const Timeline& timeline) {
  std::vector<std::string> names;
  for (const TimelineTrack& track : timeline.tracks()) names.push_back(track.name);
  return names;
}

// A mark's name is asked of the timeline it belongs to, so both have to be passed together.
std::vector<std::string> MarkNames(const Timeline& timeline, const TimelineTrack& track) {
  std::vector<std::string> names;
  for (const TimelineMark& mark : track.marks) names.push_back(timeline.Name(mark));
  return names;
}

// Leaves out the fixed tracks such as phases, calls and lines, which exist whether or not a device
// was accessed, so a test can count the device tracks alone.
std::vector<const TimelineTrack*> DeviceTracks(const Timeline& timeline) {
  std::vector<const TimelineTrack*> tracks;
  for (const TimelineTrack& track : timeline.tracks()) {
    if (track.kind == runner::TrackKind::kDevice) tracks.push_back(&track);
  }
  return tracks;
}

struct DeviceRow {
  const char* name;
  emu::Space space;
  uint64_t address;
  // Base address of the PCI Express configuration window given to the timeline, which decides
  // whether a memory address counts as configuration space.
  uint64_t pcie_window;
  const char* track;
};

class TimelineDeviceTest : public testing::TestWithParam<DeviceRow> {};

TEST_P(TimelineDeviceTest, AccessLandsOnItsDevicesTrack) {
  const DeviceRow& row = GetParam();
  const emu::BootReport report =
      ReportBuilder().Access(row.space, false, row.address, 0x5A).Build();
  // The window is the first member of the timeline's options. With empty braces, as elsewhere in
  // this file, the default applies.
  const Timeline timeline(report, {row.pcie_window});
  const std::vector<const TimelineTrack*> devices = DeviceTracks(timeline);
  // Exactly one: the access must not appear on a second device's track as well. When it fails, the
  // names of all tracks are printed.
  ASSERT_EQ(devices.size(), 1u) << testing::PrintToString(TrackNames(timeline));
  EXPECT_EQ(devices[0]->name, row.track);
  ASSERT_EQ(devices[0]->marks.size(), 1u);
  const TimelineMark& mark = devices[0]->marks[0];
  EXPECT_TRUE(mark.instant);
  EXPECT_EQ(mark.category, row.space == emu::Space::kIo ? MarkCategory::kIo : MarkCategory::kMmio);
  // The track's name shows only a range, so the exact address has to survive in the arguments.
  EXPECT_EQ(timeline.Args(mark)["address"], row.address);
}

constexpr uint64_t kDefaultWindow = 0x80000000;

// The rows probe the edges. 0x9FFFFFFC is the window's last dword, and 0x400 is the first port
// past COM1. Ports of no known device are grouped by eight, so 0xFE03 falls in 0xFE00-0xFE07, and
// memory by 4 KiB page, so 0xFED00F00 falls in 0xFED00000-0xFED00FFF. The address space counts
// too: 0x70 in memory is not CMOS, and once the window has moved its old addresses are plain MMIO.
INSTANTIATE_TEST_SUITE_P(
    , TimelineDeviceTest,
    testing::Values(
        DeviceRow{"CmosIndex", emu::Space::kIo, 0x70, kDefaultWindow, "CMOS 0x70-0x71"},
        DeviceRow{"CmosData", emu::Space::kIo, 0x71, kDefaultWindow, "CMOS 0x70-0x71"},
        DeviceRow{"SuperIoData", emu::Space::kIo, 0x4F, kDefaultWindow, "Super I/O 0x4E-0x4F"},
        DeviceRow{"Com1LineStatus", emu::Space::kIo, 0x3FD, kDefaultWindow, "COM1 0x3F8-0x3FF"},
        DeviceRow{"Com2Scratch", emu::Space::kIo, 0x2FF, kDefaultWindow, "COM2 0x2F8-0x2FF"},
        DeviceRow{"PmTimerTopByte", emu::Space::kIo, 0x50B, kDefaultWindow,
                  "ACPI PM timer 0x508-0x50B"},
        DeviceRow{"PostCode", emu::Space::kIo, 0xCB0, kDefaultWindow, "Progress codes 0xCB0"},
        DeviceRow{"DeadLoopDelay", emu::Space::kIo, 0x84, kDefaultWindow, "Dead-loop delay 0x84"},
        DeviceRow{"DeadLoopSignalTopByte", emu::Space::kIo, 0xEB, kDefaultWindow,
                  "Dead-loop signal 0xE8-0xEB"},
        DeviceRow{"PlatformMarker", emu::Space::kMmio, 0x800000FC, kDefaultWindow,
                  "PCI Express configuration 0x80000000-0x9FFFFFFF"},
        DeviceRow{"SecondSegment", emu::Space::kMmio, 0x9FFFFFFC, kDefaultWindow,
                  "PCI Express configuration 0x80000000-0x9FFFFFFF"},
        DeviceRow{"MovedWindow", emu::Space::kMmio, 0xC00000FC, 0xC0000000,
                  "PCI Express configuration 0xC0000000-0xDFFFFFFF"},
        DeviceRow{"OldWindowAfterAMove", emu::Space::kMmio, 0x800000FC, 0xC0000000,
                  "MMIO 0x80000000-0x80000FFF"},
        DeviceRow{"PciUartPorts", emu::Space::kIo, 0xFE03, kDefaultWindow, "I/O 0xFE00-0xFE07"},
        DeviceRow{"PortPastCom1", emu::Space::kIo, 0x400, kDefaultWindow, "I/O 0x400-0x407"},
        DeviceRow{"MemoryPage", emu::Space::kMmio, 0xFED00F00, kDefaultWindow,
                  "MMIO 0xFED00000-0xFED00FFF"},
        DeviceRow{"MemoryAtACmosPortNumber", emu::Space::kMmio, 0x70, kDefaultWindow,
                  "MMIO 0x0-0xFFF"}),
    [](const testing::TestParamInfo<DeviceRow>& info) { return info.param.name; });

TEST(TimelineTracksTest, TracksStandInTheirOrderAndOnlyAccessedDevicesHaveOne) {
  // The accesses are made in nearly the reverse of the expected order, so the tracks cannot simply
  // be standing in order of first use. Known devices come first, then unnamed port blocks, then
  // memory pages. COM2's line is there although nothing touched COM2's ports, while its device
  // track is not.
  const emu::BootReport report = ReportBuilder()
                                     .Access(emu::Space::kMmio, false, 0xFED00000, 0)
                                     .Access(emu::Space::kMmio, false, 0x800000FC, 0)
                                     .Read(0xFE00, 0)
                                     .Read(0x3FD, 0x60)
                                     .Write(0x70, 0x6F)
                                     .Build();
  const Timeline timeline(report, {});
  EXPECT_EQ(
      TrackNames(timeline),
      (std::vector<std::string>{"Phases", "Events", "Service calls", "Debug messages (COM1)",
                                "COM1 line", "COM2 line", "CMOS 0x70-0x71", "COM1 0x3F8-0x3FF",
                                "PCI Express configuration 0x80000000-0x9FFFFFFF",
                                "I/O 0xFE00-0xFE07", "MMIO 0xFED00000-0xFED00FFF"}));
}

TEST(TimelineTracksTest, AbsentConsoleHasNoLineAndNoMessages) {
  const emu::BootReport report = ReportBuilder().WithoutCom2().Build();
  const Timeline timeline(report, {});
  EXPECT_EQ(FindTrack(timeline, "COM2 line"), nullptr);
  // Shows that the null above comes from the missing COM2 and not from a lookup that finds no line
  // at all.
  EXPECT_NE(FindTrack(timeline, "COM1 line"), nullptr);
}

TEST(TimelineTracksTest, AccessShowsItsWidthAddressAndValue) {
  const emu::BootReport report =
      ReportBuilder()
          .Write(0x3F8, 0x41)
          .Access(emu::Space::kIo, true, 0xE8, 0x4C6F6F70, 32)
          .Access(emu::Space::kIo, false, 0x2FD, 0xFF, 8, /*claimed=*/false)
          .Build();
  const Timeline timeline(report, {});
  std::vector<std::string> names;
  // Names are gathered track by track and not by time, so the COM2 read comes before the write to
  // 0xE8 in the expected list although it was made after it.
  for (const TimelineTrack* track : DeviceTracks(timeline)) {
    for (const std::string& name : MarkNames(timeline, *track)) names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"write8 0x3F8 = 0x41", "read8 0x2FD = 0xFF (nothing decodes)",
                                      "write32 0xE8 = 0x4C6F6F70"}));
  const TimelineTrack& com1 = *FindTrack(timeline, "COM1 0x3F8-0x3FF");
  // ordered_json keeps its keys in the order they were added, so this fixes the order in which the
  // arguments are shown as well as their values.
  EXPECT_EQ(timeline.Args(com1.marks[0]), (nlohmann::ordered_json{{"space", "io"},
                                                                  {"op", "w"},
                                                                  {"width", 8},
                                                                  {"address", 0x3F8},
                                                                  {"value", 0x41},
                                                                  {"claimed", true},
                                                                  {"misaligned", false}}));
}

// What one message should hold. In every row below, the length of `bytes` is the length of `text`
// plus `lost`.
struct ExpectedMessage {
  // All that the boot wrote, including bytes that never reached the line.
  std::string bytes;
  // Only what was sent: the written bytes without the lost ones.
  std::string text;
  size_t lost;
  // False when not one byte was sent; the message then has no start time.
  bool on_wire;
};

struct MessageRow {
  const char* name;
  // Fills in a fresh builder for each test, so a row states just the steps that matter to it.
  std::function<void(ReportBuilder&)> boot;
  std::vector<ExpectedMessage> expected;
};

class ConsoleMessagesTest : public testing::TestWithParam<MessageRow> {};

TEST_P(ConsoleMessagesTest, BytesAreCutIntoTheWritesThatSentThem) {
  ReportBuilder builder;
  GetParam().boot(builder);
  const emu::BootReport report = builder.Build();
  const std::vector<runner::ConsoleMessage> messages = runner::ConsoleMessages(report);
  // Stops the test on a wrong count, since the loop indexes the expected messages by the position
  // of the real ones.
  ASSERT_EQ(messages.size(), GetParam().expected.size());
  for (size_t index = 0; index < messages.size(); ++index) {
    const ExpectedMessage& expected = GetParam().expected[index];
    EXPECT_EQ(messages[index].bytes, expected.bytes) << index;
    EXPECT_EQ(messages[index].text, expected.text) << index;
    EXPECT_EQ(messages[index].lost, expected.lost) << index;
    EXPECT_EQ(messages[index].start_ps.has_value(), expected.on_wire) << index;
  }
}

// A message goes on through polls and writes to the other console, and ends at an access to
// another device, a service call or an event. Without a trace there is nothing of that kind to cut
// at, so each line feed ends a message and the unfinished rest, "end", makes the last one.
INSTANTIATE_TEST_SUITE_P(
    , ConsoleMessagesTest,
    testing::Values(
        MessageRow{"PollsBetweenBytesKeepOneMessage",
                   [](ReportBuilder& b) { b.Transmit("Hi").PollLineStatus().Transmit("!\r\n"); },
                   {{"Hi!\r\n", "Hi!\r\n", 0, true}}},
        MessageRow{"BothConsolesFedByteByByte",
                   [](ReportBuilder& b) {
                     // The two consoles are written in turn, byte by byte. COM2's writes neither
                     // split COM1's message nor add their characters to it.
                     b.Transmit("a").Write(0x2F8, 'a').Transmit("b").Write(0x2F8, 'b');
                   },
                   {{"ab", "ab", 0, true}}},
        MessageRow{
            "AccessElsewhereEndsAMessage",
            [](ReportBuilder& b) {
              // The line feed is not what separates these two: the MMIO read between them is.
              b.Transmit("one\n").Access(emu::Space::kMmio, false, 0x800000FC, 0).Transmit("two\n");
            },
            {{"one\n", "one\n", 0, true}, {"two\n", "two\n", 0, true}}},
        MessageRow{"ServiceCallEndsAMessage",
                   [](ReportBuilder& b) { b.Transmit("a").Call("FreePool", 0).Transmit("b"); },
                   {{"a", "a", 0, true}, {"b", "b", 0, true}}},
        MessageRow{"EventEndsAMessage",
                   [](ReportBuilder& b) { b.Transmit("x").Event("sink_write").Transmit("y"); },
                   {{"x", "x", 0, true}, {"y", "y", 0, true}}},
        MessageRow{"DivisorLatchWriteIsNoCharacter",
                   [](ReportBuilder& b) {
                     // Bit 7 of the line control register, set in 0x83, turns port 0x3F8 into the
                     // divisor latch. The 0x01 written there is therefore part of the baud rate
                     // and not a character, until 0x03 clears the bit again.
                     b.Write(0x3FB, 0x83).Write(0x3F8, 0x01).Write(0x3FB, 0x03).Transmit("ok");
                   },
                   {{"ok", "ok", 0, true}}},
        MessageRow{"DlabSeenInAnLcrRead",
                   [](ReportBuilder& b) {
                     // Here no write ever set the bit. It is known only from the value read back,
                     // and the 0x0C that follows must still be taken as a divisor.
                     b.Read(0x3FB, 0x83).Write(0x3F8, 0x0C).Write(0x3FB, 0x03).Transmit("ok");
                   },
                   {{"ok", "ok", 0, true}}},
        MessageRow{"FifoResetDiscardsWhatHasNotStarted",
                   [](ReportBuilder& b) {
                     // At the reset only "a" had started on the line, while b, c and d were still
                     // waiting in the FIFO. So four bytes were written, one was sent and three
                     // were lost. The MMIO read then keeps "ef" out of the same message.
                     b.Transmit("abcd")
                         .ResetFifo()
                         .Access(emu::Space::kMmio, false, 0x800000FC, 0)
                         .Transmit("ef");
                   },
                   {{"abcd", "a", 3, true}, {"ef", "ef", 0, true}}},
        MessageRow{"OverrunLosesTheByte",
                   [](ReportBuilder& b) { b.Transmit("ab").Overrun('c').Transmit("d"); },
                   {{"abcd", "abd", 1, true}}},
        MessageRow{"StuckTransmitterSendsNothing",
                   [](ReportBuilder& b) { b.Overrun('x').PollLineStatus().Overrun('y'); },
                   {{"xy", "", 2, false}}},
        MessageRow{
            "WriteWhereNothingDecodesIsNoCharacter",
            [](ReportBuilder& b) {
              // A write that nothing decodes reaches no UART, so the "z" is neither sent nor
              // counted as lost.
              b.Access(emu::Space::kIo, true, 0x3F8, 'z', 8, /*claimed=*/false).Transmit("A");
            },
            {{"A", "A", 0, true}}},
        MessageRow{"WithoutATraceEachLineIsAMessage",
                   [](ReportBuilder& b) { b.Transmit("one\r\ntwo\r\nend").WithoutTrace(); },
                   {{"one\r\n", "one\r\n", 0, true},
                    {"two\r\n", "two\r\n", 0, true},
                    {"end", "end", 0, true}}}),
    [](const testing::TestParamInfo<MessageRow>& info) { return info.param.name; });

TEST(TimelineMessagesTest, MessageSpansFromItsFirstStartBitToItsLastStopBit) {
  const emu::BootReport report = ReportBuilder()
                                     .Transmit("\r\nfirst\r\n")
                                     .Access(emu::Space::kMmio, false, 0x800000FC, 0)
                                     .Transmit("second")
                                     .Build();
  const Timeline timeline(report, {});
  const TimelineTrack& messages = *FindTrack(timeline, "Debug messages (COM1)");
  // The name leaves out the line ends around the text; the arguments, checked further down, keep
  // them.
  EXPECT_EQ(MarkNames(timeline, messages), (std::vector<std::string>{"first", "second"}));
  const std::vector<emu::SerialByte>& sent = report.com1->timing.sent;
  ASSERT_EQ(messages.marks.size(), 2u);
  EXPECT_EQ(messages.marks[0].start_ps, sent[0].start_ps);
  // The first message is CR LF, five letters and CR LF, nine bytes in all, so it ends with sent[8]
  // and the second begins with sent[9].
  EXPECT_EQ(messages.marks[0].end_ps, sent[8].end_ps);
  EXPECT_EQ(messages.marks[1].start_ps, sent[9].start_ps);
  EXPECT_EQ(messages.marks[1].end_ps, sent.back().end_ps);
  EXPECT_EQ(timeline.Args(messages.marks[0])["text"], "\r\nfirst\r\n");
  // The line drains after the entry: the timeline reaches the last stop bit.
  EXPECT_EQ(timeline.end_ps(), sent.back().end_ps);
  // The report's time is in microseconds and covers the boot itself, so it is converted before the
  // comparison.
  EXPECT_GT(timeline.end_ps(), static_cast<uint64_t>(report.time_us * kUs));
}

TEST(TimelineMessagesTest, MessageThatNeverWentOutIsAnAlarmWhereItWasWritten) {
  // The poll takes the first microsecond, which puts the lost write at 1 us and not at zero, where
  // a start time left unset could pass for the right one.
  const emu::BootReport report = ReportBuilder().PollLineStatus().Overrun('x').Build();
  const Timeline timeline(report, {});
  const TimelineTrack& messages = *FindTrack(timeline, "Debug messages (COM1)");
  ASSERT_EQ(messages.marks.size(), 1u);
  // With no byte sent there is no start or stop bit to measure between, so the message is a point
  // in time at its write.
  EXPECT_TRUE(messages.marks[0].instant);
  EXPECT_TRUE(messages.marks[0].alarm);
  EXPECT_EQ(messages.marks[0].start_ps, 1 * kUs);
  EXPECT_EQ(timeline.Name(messages.marks[0]), "x (never sent)");
}

TEST(TimelineLineTest, EachCharacterIsASpanNamedByItAndLostOnesAreAlarms) {
  ReportBuilder builder;
  // The bytes cover each way of naming a character: printable as itself, space and common controls
  // by a short name, anything else in hex. The length is given so that it plainly matches the
  // seven bytes expected below.
  builder.Transmit(std::string("A \n\r\t\x07\xE9", 7)).ResetFifo();
  const emu::BootReport report = builder.Build();
  const Timeline timeline(report, {});
  const TimelineTrack& line = *FindTrack(timeline, "COM1 line");
  // The reset came while the first character was on the line: the rest were discarded.
  EXPECT_EQ(MarkNames(timeline, line),
            (std::vector<std::string>{"A", "lost SP (FIFO reset)", "lost LF (FIFO reset)",
                                      "lost CR (FIFO reset)", "lost TAB (FIFO reset)",
                                      "lost 0x07 (FIFO reset)", "lost 0xE9 (FIFO reset)"}));
  EXPECT_FALSE(line.marks[0].instant);
  EXPECT_FALSE(line.marks[0].alarm);
  // One character takes the whole frame time, from its start bit to the end of its stop bit.
  EXPECT_EQ(line.marks[0].end_ps - line.marks[0].start_ps, ReportBuilder::kCharacterUs * kUs);
  // From index 1, because the first character was sent and is the only span.
  for (size_t index = 1; index < line.marks.size(); ++index) {
    EXPECT_TRUE(line.marks[index].instant) << index;
    EXPECT_TRUE(line.marks[index].alarm) << index;
    EXPECT_EQ(line.marks[index].category, MarkCategory::kLostByte) << index;
  }
}

TEST(TimelineLineTest, ByteNoPeerSawIsAnAlarm) {
  emu::BootReport report = ReportBuilder().Transmit("ab").Build();
  // Changed by hand after the build and before the timeline is made. The byte was still sent and
  // keeps its mark, but as it was not on the line it becomes an alarm.
  report.com1->timing.sent[1].on_line = false;
  const Timeline timeline(report, {});
  const TimelineTrack& line = *FindTrack(timeline, "COM1 line");
  ASSERT_EQ(line.marks.size(), 2u);
  EXPECT_FALSE(line.marks[0].alarm);
  EXPECT_TRUE(line.marks[1].alarm);
  EXPECT_EQ(timeline.Args(line.marks[1])["on_line"], false);
}

TEST(TimelineCallsTest, InjectedStatusIsAnAlarmAndSaysSo) {
  const emu::BootReport report = ReportBuilder()
                                     .Call("AllocatePool", 0x8000000000000009, /*injected=*/true,
                                           {{"type", "6"}, {"size", "65536"}})
                                     .Call("FreePool", 0)
                                     .Build();
  const Timeline timeline(report, {});
  const TimelineTrack& calls = *FindTrack(timeline, "Service calls");
  EXPECT_EQ(
      MarkNames(timeline, calls),
      (std::vector<std::string>{"AllocatePool: Out of Resources (injected)", "FreePool: Success"}));
  EXPECT_TRUE(calls.marks[0].alarm);
  EXPECT_FALSE(calls.marks[1].alarm);
  // The call's own arguments come first, as the strings that were recorded, and then the outcome:
  // the status in hex, its name, and whether it was injected.
  EXPECT_EQ(timeline.Args(calls.marks[0]), (nlohmann::ordered_json{
                                               {"type", "6"},
                                               {"size", "65536"},
                                               {"status", "0x8000000000000009"},
                                               {"status_name", "Out of Resources"},
                                               {"injected", true},
                                           }));
}

TEST(TimelineCallsTest, CallThatDidNotReturnLastsToTheEndOfTheBoot) {
  ReportBuilder builder;
  builder.Call("SmmLocateProtocol", 0x8000000000000015).PollLineStatus().PollLineStatus();
  emu::BootReport report = builder.Halted("fault").Build();
  report.service_calls[0].returned = false;
  // An end of zero must not be taken at its word: the call never came back, so its mark has to run
  // on to the end of the boot, two polls or 2 us later.
  report.service_calls[0].end_ps = 0;
  const Timeline timeline(report, {});
  const TimelineTrack& calls = *FindTrack(timeline, "Service calls");
  ASSERT_EQ(calls.marks.size(), 1u);
  // The recorded status means nothing for a call that did not return, so the name says that
  // instead of naming the status.
  EXPECT_EQ(timeline.Name(calls.marks[0]), "SmmLocateProtocol: did not return");
  EXPECT_TRUE(calls.marks[0].alarm);
  EXPECT_EQ(calls.marks[0].end_ps, 2 * kUs);
}

TEST(TimelineCallsTest, ArgumentNamedTwiceIsNumbered) {
  const emu::BootReport report =
      ReportBuilder()
          .Call("InstallMultipleProtocolInterfaces", 0,
                /*injected=*/false,
                {{"protocol", "A"}, {"interface", "1"}, {"protocol", "B"}, {"interface", "2"}})
          .Build();
  const Timeline timeline(report, {});
  const nlohmann::ordered_json args =
      timeline.Args(FindTrack(timeline, "Service calls")->marks.at(0));
  // A JSON object has one value per key, so a repeated name would replace the earlier argument.
  // The first keeps its plain name and the second gets " 2", counted for each name separately.
  EXPECT_EQ(args["protocol"], "A");
  EXPECT_EQ(args["protocol 2"], "B");
  EXPECT_EQ(args["interface 2"], "2");
}

struct PhaseRow {
  const char* name;
  // Applied to a finished report to set how the boot ended, before the timeline is made from it.
  std::function<void(emu::BootReport&)> end;
  std::string phase;
  bool alarm;
};

class TimelinePhasesTest : public testing::TestWithParam<PhaseRow> {};

TEST_P(TimelinePhasesTest, OneSpanFromTheEntryToTheEndNamedByTheOutcome) {
  emu::BootReport report = ReportBuilder().PollLineStatus().PollLineStatus().Build();
  GetParam().end(report);
  const Timeline timeline(report, {});
  const TimelineTrack& phases = *FindTrack(timeline, "Phases");
  // One span even in the rows with End of DXE: they do not set the moment the entry returned, so
  // there is no point at which to divide the two phases.
  ASSERT_EQ(phases.marks.size(), 1u);
  const TimelineMark& phase = phases.marks[0];
  EXPECT_EQ(timeline.Name(phase), GetParam().phase);
  EXPECT_EQ(phase.alarm, GetParam().alarm);
  EXPECT_FALSE(phase.instant);
  EXPECT_EQ(phase.start_ps, 0u);
  // Two polls at one microsecond each.
  EXPECT_EQ(phase.end_ps, 2 * kUs);
}

// An entry that returns an error is no alarm, since it ran to its end; a halt is one, in whichever
// phase it came. The name joins what is known: the status if there is one, the count of
// notifications, and the reason for the halt.
INSTANTIATE_TEST_SUITE_P(
    , TimelinePhasesTest,
    testing::Values(PhaseRow{"Returned", [](emu::BootReport& r) { r.status = 0x8000000000000002; },
                             "Image entry: Invalid Parameter", false},
                    PhaseRow{"HaltedInTheEntry",
                             [](emu::BootReport& r) {
                               // A halted boot has no status to report, so the one the builder
                               // filled in is removed.
                               r.status.reset();
                               r.halted = emu::HaltReason::kDeadLoop;
                             },
                             "Image entry: halted (dead_loop)", true},
                    PhaseRow{"EndOfDxe",
                             [](emu::BootReport& r) {
                               // One notification, which returned 0. The report keeps its
                               // successful status, so the name has both the status and the count.
                               r.end_of_dxe = emu::EndOfDxeState{1, {0}};
                             },
                             "Image entry, then End of DXE: Success; 1 notification(s)", false},
                    PhaseRow{"HaltedInEndOfDxe",
                             [](emu::BootReport& r) {
                               r.status.reset();
                               r.halted = emu::HaltReason::kCallout;
                               r.end_of_dxe = emu::EndOfDxeState{};
                             },
                             "Image entry, then End of DXE: 0 notification(s); halted (callout)",
                             true}),
    [](const testing::TestParamInfo<PhaseRow>& info) { return info.param.name; });

// With the moment the entry returned, End of DXE has a span of its own from there to the end.
TEST(TimelineEndOfDxePhaseTest, FollowsTheEntryWhenItsStartIsKnown) {
  emu::BootReport report = ReportBuilder().PollLineStatus().PollLineStatus().Build();
  report.end_of_dxe = emu::EndOfDxeState{};
  // Halfway through the 2 us boot, so the two spans are equally long and neither can be mistaken
  // for the whole.
  report.entry_returned_ps = kUs;
  report.status.reset();
  report.halted = emu::HaltReason::kCallout;
  const Timeline timeline(report, {});
  const TimelineTrack& phases = *FindTrack(timeline, "Phases");
  ASSERT_EQ(phases.marks.size(), 2u);
  // Nothing follows the colon because the report holds no status. The halt is told of End of DXE
  // alone, and so only the second span is an alarm.
  EXPECT_EQ(timeline.Name(phases.marks[0]), "Image entry: ");
  EXPECT_EQ(phases.marks[0].start_ps, 0u);
  EXPECT_EQ(phases.marks[0].end_ps, kUs);
  EXPECT_FALSE(phases.marks[0].alarm);
  EXPECT_EQ(timeline.Name(phases.marks[1]), "End of DXE: 0 notification(s); halted (callout)");
  EXPECT_EQ(phases.marks[1].start_ps, kUs);
  EXPECT_EQ(phases.marks[1].end_ps, 2 * kUs);
  EXPECT_TRUE(phases.marks[1].alarm);
}

// A boot halted in its driver entry: the constructors and the serial initialisation inside them
// returned, the driver entry did not, the destructors never ran.
emu::BootReport HaltedInTheDriverEntry() {
  emu::BootReport report =
      ReportBuilder().PollLineStatus().PollLineStatus().PollLineStatus().PollLineStatus().Build();
  report.status.reset();
  report.halted = emu::HaltReason::kBreakpoint;
  // Each step is a name, a start and an end. A start without an end means that the step was
  // entered and never left; neither means that it was never reached. Four polls make the boot 4 us
  // long, so the driver entry starts at 3 us with time still to run.
  report.entry_phases = std::vector<emu::EntryPhase>{{"constructors", 0, 3 * kUs},
                                                     {"serial_init", 0, 2 * kUs},
                                                     {"driver_entry", 3 * kUs, std::nullopt},
                                                     {"destructors", std::nullopt, std::nullopt}};
  return report;
}

TEST(TimelineEntryStepsTest, StepsAreNestedPhasesOfTheEntry) {
  const emu::BootReport report = HaltedInTheDriverEntry();
  const Timeline timeline(report, {});
  const TimelineTrack& phases = *FindTrack(timeline, "Phases");
  EXPECT_EQ(MarkNames(timeline, phases),
            (std::vector<std::string>{"Image entry: halted (breakpoint)", "Library constructors",
                                      "Serial initialisation", "Driver entry: did not return"}));
  ASSERT_EQ(phases.marks.size(), 4u);
  // Read from the entry's own mark, so the unfinished step is compared with the span that encloses
  // it and not with a number worked out separately.
  const uint64_t entry_end = phases.marks[0].end_ps;
  struct Expected {
    uint64_t start_ps, end_ps;
    // Levels below the entry, which is 0: the constructors and the driver entry are at 1, and
    // serial_init, inside the constructors, is at 2.
    unsigned depth;
    bool alarm;
  };
  // In the same order as the names above. The destructors have no row because a step that never
  // began has no mark. The assertion of four marks keeps the loop within this array.
  const Expected expected[] = {
      {0, entry_end, 0, true},
      {0, 3 * kUs, 1, false},
      {0, 2 * kUs, 2, false},
      // Entered and never left: to where the entry's span ends, as an alarm.
      {3 * kUs, entry_end, 1, true}};
  for (size_t index = 0; index < phases.marks.size(); ++index) {
    // Adds the step's name to any failure in this pass, which the bare index would not tell.
    SCOPED_TRACE(timeline.Name(phases.marks[index]));
    EXPECT_EQ(phases.marks[index].start_ps, expected[index].start_ps);
    EXPECT_EQ(phases.marks[index].end_ps, expected[index].end_ps);
    EXPECT_EQ(phases.marks[index].depth, expected[index].depth);
    EXPECT_EQ(phases.marks[index].alarm, expected[index].alarm);
    EXPECT_FALSE(phases.marks[index].instant);
  }
  // The step keeps its raw name here, while the mark's name is the readable one. The start is
  // converted to microseconds, 3.0 for 3 * kUs, and no end is given because there was none.
  EXPECT_EQ(
      timeline.Args(phases.marks[3]),
      (nlohmann::ordered_json{{"step", "driver_entry"}, {"start_us", 3.0}, {"returned", false}}));
}

// Steps not watched (a run of many boots, QEMU) leave the entry alone on its track.
TEST(TimelineEntryStepsTest, UnwatchedBootHasTheEntryAlone) {
  emu::BootReport report = HaltedInTheDriverEntry();
  // The same boot with only the steps removed, so the difference from four marks to one comes from
  // them alone.
  report.entry_phases.reset();
  const Timeline timeline(report, {});
  EXPECT_EQ(FindTrack(timeline, "Phases")->marks.size(), 1u);
}

TEST(TimelineEventsTest, EventsAreInstantsAndAllButSinkWritesAreAlarms) {
  emu::BootReport report = ReportBuilder().Event("sink_write").PollLineStatus().Build();
  // Added by hand to give the event a detail and an argument of its own, one microsecond after the
  // first so that their order is certain.
  report.events.push_back(
      {report.events[0].time_ps + kUs, "callout", "SMM r of 0x40000000", {{"access", "r"}}});
  const Timeline timeline(report, {});
  const TimelineTrack& events = *FindTrack(timeline, "Events");
  EXPECT_EQ(MarkNames(timeline, events), (std::vector<std::string>{"sink_write", "callout"}));
  EXPECT_FALSE(events.marks[0].alarm);
  EXPECT_TRUE(events.marks[1].alarm);
  EXPECT_TRUE(events.marks[1].instant);
  // The kind and the detail come first, and the event's own arguments follow at the same level
  // instead of in a nested object.
  EXPECT_EQ(timeline.Args(events.marks[1]),
            (nlohmann::ordered_json{
                {"kind", "callout"}, {"detail", "SMM r of 0x40000000"}, {"access", "r"}}));
}

}  // namespace
}  // namespace runner_test
