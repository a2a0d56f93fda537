// Both timeline files from a report made by hand: the trace-event JSON as the common trace viewers
// read it, and the SVG as well-formed XML whose rows, bars, axis and labels a person reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Tests/Runner/TimelineSupport.h"
#include "Tools/namebuffer-run/Timeline.h"
#include "Tools/namebuffer-run/TimelineFile.h"
#include "Tools/namebuffer-run/TimelineJson.h"
#include "Tools/namebuffer-run/TimelineSvg.h"

namespace runner_test {
namespace {

using nlohmann::json;

// A little of everything: two messages, an injected call, a breakpoint, a lost byte.
emu::BootReport SmallBoot() {
  // The order of the steps matters to the tests below. The first message opens with CR LF, so the
  // first character on COM1's line is a control character, and its <, & and quotes force the XML
  // writer to escape. The MMIO read between the two transmissions is what ends the first message.
  // The single overrun at the end gives COM1's line its one lost byte.
  return ReportBuilder()
      .Write(0x70, 0x6F)
      .Read(0x71, 0x00)
      .Call("AllocatePool", 0x8000000000000009, /*injected=*/true, {{"type", "6"}})
      .Transmit("\r\nfirst <&> \"message\"\r\n")
      .PollLineStatus()
      .Access(emu::Space::kMmio, false, 0x800000FC, 0)
      .Transmit("second\r\n")
      .Event("breakpoint")
      .Write(0xCB0, 0xD2)
      .Overrun('!')
      .Build();
}

// Goes through the real writer and back through a parser: json::parse throws on malformed text, so
// a broken file fails the calling test before any expectation is reached.
json TraceEventsOf(const emu::BootReport& report) {
  const runner::Timeline timeline(report, {});
  std::ostringstream out;
  runner::WriteTraceEvents(out, timeline);
  return json::parse(out.str());
}

// Returns the raw text rather than the parsed tree, since one test also measures its size.
std::string SvgOf(const emu::BootReport& report) {
  const runner::Timeline timeline(report, {});
  std::ostringstream out;
  runner::WriteSvg(out, timeline);
  return out.str();
}

TEST(TimelineFormatTest, ExtensionChoosesTheForm) {
  EXPECT_EQ(runner::TimelineFormatOf("boot.json"), runner::TimelineFormat::kTraceEvents);
  EXPECT_EQ(runner::TimelineFormatOf("docs/boot.svg"), runner::TimelineFormat::kSvg);
  // Only the very end of the path counts, and case matters: "boot.json.gz" and ".json/x" contain
  // the extension without ending in it, and "boot.SVG" is not ".svg".
  for (const char* path : {"boot.txt", "boot", "boot.json.gz", "boot.SVG", ".json/x"}) {
    EXPECT_EQ(runner::TimelineFormatOf(path), std::nullopt) << path;
  }
}

TEST(TimelineTraceEventsTest, FileHasTheTraceEventStructure) {
  ExpectWellFormedTraceEvents(TraceEventsOf(SmallBoot()));
}

TEST(TimelineTraceEventsTest, TracksAreNamedAndSortedInTheTimelinesOrder) {
  const emu::BootReport report = SmallBoot();
  const runner::Timeline timeline(report, {});
  const json file = TraceEventsOf(report);
  std::vector<std::string> names(timeline.tracks().size());
  // Starts at -1, which no track index equals, so a track whose sort event is absent fails below
  // instead of passing as 0.
  std::vector<int> sort_indexes(timeline.tracks().size(), -1);
  for (const json& event : file["traceEvents"]) {
    // Names and sort order travel as metadata events, phase "M". Thread 0 is no track and is
    // passed over.
    if (event["ph"] != "M" || event["tid"] == 0) continue;
    // Thread ids are the track's index plus one: tid 1 is tracks()[0], tid 3 is tracks()[2]. The
    // assertion after it keeps the index inside both vectors.
    const size_t track = event["tid"].get<size_t>() - 1;
    ASSERT_LT(track, names.size()) << event;
    if (event["name"] == "thread_name") names[track] = event["args"]["name"];
    if (event["name"] == "thread_sort_index") sort_indexes[track] = event["args"]["sort_index"];
  }
  for (size_t index = 0; index < names.size(); ++index) {
    EXPECT_EQ(names[index], timeline.tracks()[index].name);
    EXPECT_EQ(sort_indexes[index], static_cast<int>(index));
  }
}

TEST(TimelineTraceEventsTest, TimesAreVirtualMicroseconds) {
  const emu::BootReport report = SmallBoot();
  const json file = TraceEventsOf(report);
  const std::vector<json> line = EventsOnTrack(file, "COM1 line");
  ASSERT_FALSE(line.empty());
  // The report counts picoseconds and the file microseconds, so the expected start is the first
  // sent byte's start bit divided by 1,000,000.
  const emu::SerialByte& first = report.com1->timing.sent.front();
  EXPECT_DOUBLE_EQ(line[0]["ts"].get<double>(),
                   static_cast<double>(first.start_ps) / kPicosecondsPerMicrosecond);
  EXPECT_DOUBLE_EQ(line[0]["dur"].get<double>(), ReportBuilder::kCharacterUs);
  // A character with no printable form is shown by its name, while the argument keeps the byte's
  // number, here 13.
  EXPECT_EQ(line[0]["name"], "CR");
  EXPECT_EQ(line[0]["args"]["byte"], '\r');
}

TEST(TimelineTraceEventsTest, AlarmsAreACategoryAndInstantsBelongToTheirTrack) {
  const json file = TraceEventsOf(SmallBoot());
  const std::vector<json> calls = EventsOnTrack(file, "Service calls");
  ASSERT_EQ(calls.size(), 1u);
  // Categories are one comma-separated string. The call is an alarm because its status was
  // injected, so "alarm" follows its ordinary category.
  EXPECT_EQ(calls[0]["cat"], "call,alarm");
  EXPECT_EQ(calls[0]["args"]["injected"], true);
  const std::vector<json> events = EventsOnTrack(file, "Events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ph"], "i");
  EXPECT_EQ(events[0]["name"], "breakpoint");
  std::vector<std::string> line_categories;
  for (const json& event : EventsOnTrack(file, "COM1 line")) {
    // Characters that were sent are spans, so the instants on this track are the lost bytes alone,
    // and SmallBoot loses exactly one.
    if (event["ph"] == "i") line_categories.push_back(event["cat"]);
  }
  EXPECT_EQ(line_categories, std::vector<std::string>{"lost_byte,alarm"});
}

// The spans of a row as the picture draws them: x and width.
struct Bar {
  double x;
  double width;
};

// Takes just the rectangles of class "span", in document order, which the callers rely on when
// they compare neighbours or index a bar. std::stod throws when an attribute holds no number, so a
// bar without geometry fails the test.
std::vector<Bar> BarsOf(const XmlElement& row) {
  std::vector<Bar> bars;
  for (const XmlElement* rect : FindAll(row, "rect", "span")) {
    bars.push_back({std::stod(rect->Attribute("x")), std::stod(rect->Attribute("width"))});
  }
  return bars;
}

TEST(TimelineSvgTest, PictureIsWellFormedXml) {
  const std::string svg = SvgOf(SmallBoot());
  const XmlElement root = ParseXml(svg);
  EXPECT_EQ(root.name, "svg");
  EXPECT_EQ(root.Attribute("xmlns"), "http://www.w3.org/2000/svg");
  EXPECT_FALSE(root.Attribute("viewBox").empty());
}

TEST(TimelineSvgTest, EachTrackIsARowNamedByItsFirstText) {
  const emu::BootReport report = SmallBoot();
  const runner::Timeline timeline(report, {});
  const XmlElement root = ParseXml(SvgOf(report));
  const std::vector<const XmlElement*> rows = FindAll(root, "g", "track");
  ASSERT_EQ(rows.size(), timeline.tracks().size());
  // Below any coordinate of the plot, so the first row passes the comparison even at y 0.
  double last_y = -1;
  for (size_t index = 0; index < rows.size(); ++index) {
    const runner::TimelineTrack& track = timeline.tracks()[index];
    // A row's name has to stay its first child, because every search for a row in this file reads
    // children.at(0).
    const XmlElement& name = rows[index]->children.at(0);
    EXPECT_EQ(name.name, "text");
    EXPECT_TRUE(name.text.starts_with(track.name)) << name.text;
    const double y = std::stod(name.Attribute("y"));
    EXPECT_GT(y, last_y) << "rows stand top to bottom in the tracks' order";
    last_y = y;
    // Marks with a duration become bars and instants do not, so a row must have as many bars as
    // its track has marks that are not instants. A mark dropped or drawn twice shows up here.
    size_t spans = 0;
    for (const runner::TimelineMark& mark : track.marks) spans += mark.instant ? 0 : 1;
    EXPECT_EQ(BarsOf(*rows[index]).size(), spans) << track.name;
  }
}

TEST(TimelineSvgTest, BarsOfALineFollowOneAnotherAlongTheAxis) {
  const XmlElement root = ParseXml(SvgOf(SmallBoot()));
  const XmlElement* line = nullptr;
  for (const XmlElement* row : FindAll(root, "g", "track")) {
    if (row->children.at(0).text == "COM1 line") line = row;
  }
  ASSERT_NE(line, nullptr);
  const std::vector<Bar> bars = BarsOf(*line);
  ASSERT_GT(bars.size(), 2u);
  for (size_t index = 1; index < bars.size(); ++index) {
    // The 0.02 absorbs rounding in the written coordinates: after a bar at x 10 with width 5, the
    // next may start at 14.98 or later.
    EXPECT_GE(bars[index].x, bars[index - 1].x + bars[index - 1].width - 0.02) << index;
  }
}

TEST(TimelineSvgTest, AxisCountsMicrosecondsFromZero) {
  const XmlElement root = ParseXml(SvgOf(SmallBoot()));
  const std::vector<const XmlElement*> axes = FindAll(root, "g", "axis");
  ASSERT_EQ(axes.size(), 1u);
  std::vector<std::string> texts;
  // The texts come in document order: the caption with the unit first, then the ticks from zero
  // up. That is why the numeric comparison starts at index 2, where both it and its predecessor
  // are numbers.
  for (const XmlElement* text : FindAll(*axes[0], "text")) texts.push_back(text->text);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_NE(texts[0].find("\u00B5s"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], "0");
  for (size_t index = 2; index < texts.size(); ++index) {
    EXPECT_GT(std::stod(texts[index]), std::stod(texts[index - 1])) << texts[index];
  }
}

TEST(TimelineSvgTest, MessagesTextsAreTextElementsAsWritten) {
  const XmlElement root = ParseXml(SvgOf(SmallBoot()));
  // The parser has already undone the escaping, so labels are compared with the plain message. The
  // CR and LF around the first message are not part of its label.
  std::vector<std::string> labels;
  for (const XmlElement* text : FindAll(root, "text", "label")) labels.push_back(text->text);
  for (const char* message : {"first <&> \"message\"", "second"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), message), labels.end()) << message;
  }
}

TEST(TimelineSvgTest, LabelsInOneLaneDoNotOverlap) {
  // Each call takes no time and each poll one microsecond, so the twelve calls start one
  // microsecond apart.
  ReportBuilder builder;
  // Calls far closer together than their names are long.
  for (int call = 0; call < 12; ++call) builder.Call("SmmLocateProtocol", 0).PollLineStatus();
  const XmlElement root = ParseXml(SvgOf(builder.Build()));
  // The key is the y attribute as written, and labels of all rows are gathered together, so labels
  // with equal y strings are held to the same rule whichever row they are in.
  std::map<std::string, std::vector<std::pair<double, double>>> lanes;  // by baseline
  for (const XmlElement* text : FindAll(root, "text", "label")) {
    const double x = std::stod(text->Attribute("x"));
    // The width is estimated at 0.6 of the font size per character. "SmmLocateProtocol: Success"
    // has 26 characters, so at font size 10 it takes 26 * 0.6 * 10 = 156 units.
    const double width =
        static_cast<double>(text->text.size()) * 0.6 * std::stod(text->Attribute("font-size"));
    lanes[text->Attribute("y")].push_back({x, x + width});
  }
  EXPECT_GT(lanes.size(), 1u);
  for (auto& [y, spans] : lanes) {
    // Once sorted by left edge, comparing each label with the next is enough: if none reaches its
    // neighbour, none reaches a later one. Labels that just touch are allowed.
    std::sort(spans.begin(), spans.end());
    for (size_t index = 1; index < spans.size(); ++index) {
      EXPECT_LE(spans[index - 1].second, spans[index].first) << "lane at y " << y;
    }
  }
}

TEST(TimelineSvgTest, InstantsOnOnePixelAreOneTickThatCountsThem) {
  // Far more instants than the picture has room for, so they must be merged. The sum of the counts
  // proves that none was lost, and the limits on ticks and file size prove that merging took
  // place.
  constexpr int kPolls = 20000;
  ReportBuilder builder;
  for (int poll = 0; poll < kPolls; ++poll) builder.PollLineStatus();
  const std::string svg = SvgOf(builder.Build());
  const XmlElement root = ParseXml(svg);
  size_t ticks = 0;
  long counted = 0;
  for (const XmlElement* row : FindAll(root, "g", "track")) {
    // The device row's full name goes on with the end of its port range; this prefix also keeps
    // out the row "COM1 line".
    if (!row->children.at(0).text.starts_with("COM1 0x3F8")) continue;
    for (const XmlElement* tick : FindAll(*row, "line", "instant")) {
      ++ticks;
      const std::string title = tick->children.at(0).text;
      const size_t here = title.find(" here,");
      // A tick for one poll counts as 1. A merged tick has its number at the start of the title's
      // second line: from "...\n25 here, ..." the text after the newline is "25 here, ...", and
      // std::stol stops at the space and gives 25.
      counted += here == std::string::npos ? 1 : std::stol(title.substr(title.find('\n') + 1));
    }
  }
  EXPECT_EQ(counted, kPolls);
  EXPECT_LT(ticks, 2000u);
  EXPECT_LT(svg.size(), 1'000'000u);
}

// The row whose name starts with `name`; null when there is none.
const XmlElement* RowNamed(const XmlElement& root, const std::string& name) {
  // The result points into the tree under `root`, so the caller has to keep that tree in a
  // variable for as long as it uses the row. When several names share the prefix, the first in
  // document order wins.
  for (const XmlElement* row : FindAll(root, "g", "track")) {
    if (row->children.at(0).text.starts_with(name)) return row;
  }
  return nullptr;
}

// Copies the strings out, so unlike RowNamed it may be given a temporary tree.
std::vector<std::string> TextsOf(const XmlElement& root, const std::string& css_class) {
  std::vector<std::string> texts;
  for (const XmlElement* text : FindAll(root, "text", css_class)) texts.push_back(text->text);
  return texts;
}

// The number N of a "+N more" text.
size_t MoreCount(const std::string& text) {
  // Skips the plus and lets std::stoul stop at the space: "+12 more" gives 12. The expectation
  // does not end the function, so a text without a number goes on to throw in the conversion.
  EXPECT_TRUE(text.starts_with("+") && text.ends_with(" more")) << text;
  return std::stoul(text.substr(1));
}

struct CrowdRow {
  // Also the last part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  int ordinary_calls;  // before the two installations, all at one instant
  bool crowded;        // more labels than the lanes hold
};

class TimelineCrowdTest : public testing::TestWithParam<CrowdRow> {};

// Calls take no virtual time, so a boot's calls share one instant. Every label is either drawn
// or counted in a "+N more" whose title names it, and the installations are always drawn.
TEST_P(TimelineCrowdTest, NoLabelIsDroppedWithoutAMarkAndInstallationsAlwaysShow) {
  ReportBuilder builder;
  // One poll before and one after the calls put the crowd at 1 us of a 2 us boot, away from both
  // ends of the axis.
  builder.PollLineStatus();
  for (int call = 0; call < GetParam().ordinary_calls; ++call) {
    builder.Call("SmmLocateProtocol", 0);
  }
  // The installations come after the ordinary calls, so filling the lanes in call order would
  // leave no room for them in the crowded case. They show only if they take precedence.
  builder.Call("InstallMultipleProtocolInterfaces", 0).Call("SmmInstallProtocolInterface", 0);
  const XmlElement root = ParseXml(SvgOf(builder.PollLineStatus().Build()));
  const XmlElement* calls = RowNamed(root, "Service calls");
  ASSERT_NE(calls, nullptr);
  const std::vector<std::string> labels = TextsOf(*calls, "label");
  for (const char* installation :
       {"InstallMultipleProtocolInterfaces: Success", "SmmInstallProtocolInterface: Success"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), installation), labels.end()) << installation;
  }
  size_t hidden = 0;
  size_t named_in_titles = 0;
  for (const XmlElement* more : FindAll(*calls, "text", "more")) {
    hidden += MoreCount(more->text);
    ASSERT_EQ(more->children.size(), 1u);
    const std::string& title = more->children[0].text;
    // The title has a heading line and then one line per label, so its newlines equal the labels
    // it names: a heading followed by two names has two.
    named_in_titles += static_cast<size_t>(
        std::count(title.begin(), title.end(), '\n'));  // a line per label left out
  }
  // Nothing may vanish silently: with 20 ordinary calls, the drawn labels and the hidden ones must
  // add up to 22.
  EXPECT_EQ(labels.size() + hidden, static_cast<size_t>(GetParam().ordinary_calls + 2));
  EXPECT_EQ(hidden, named_in_titles);
  // Checked in both directions, so hiding labels when all ten would fit fails just as cramming in
  // all 22 does.
  EXPECT_EQ(hidden > 0, GetParam().crowded) << labels.size() << " labels drawn";
}

INSTANTIATE_TEST_SUITE_P(, TimelineCrowdTest,
                         testing::Values(CrowdRow{"AsManyAsTheDefaultBoot", 8, false},
                                         CrowdRow{"MoreThanTheLanesHold", 20, true}),
                         [](const testing::TestParamInfo<CrowdRow>& info) {
                           return std::string(info.param.name);
                         });

// Crowds at several places each get their own count, and the counts do not cover one another.
TEST(TimelineSvgTest, EachCrowdIsCountedWhereItStands) {
  ReportBuilder builder;
  // The hundred polls after each group of calls set the crowds at 0 and 100 us of a 200 us boot,
  // far enough apart to need separate counts.
  for (int crowd = 0; crowd < 2; ++crowd) {
    for (int call = 0; call < 20; ++call) builder.Call("SmmLocateProtocol", 0);
    for (int poll = 0; poll < 100; ++poll) builder.PollLineStatus();
  }
  const XmlElement root = ParseXml(SvgOf(builder.Build()));
  const XmlElement* calls = RowNamed(root, "Service calls");
  ASSERT_NE(calls, nullptr);
  std::vector<std::pair<double, double>> counts;
  size_t hidden = 0;
  for (const XmlElement* more : FindAll(*calls, "text", "more")) {
    const double x = std::stod(more->Attribute("x"));
    // Same estimate of 0.6 per character, at font size 11: "+12 more" has 8 characters and takes
    // 52.8 units.
    counts.push_back({x, x + static_cast<double>(more->text.size()) * 0.6 * 11});
    hidden += MoreCount(more->text);
  }
  ASSERT_EQ(counts.size(), 2u);
  // The counts are read in document order, so this also requires the left crowd's text to be
  // written first.
  EXPECT_LT(counts[0].second, counts[1].first);
  EXPECT_EQ(TextsOf(*calls, "label").size() + hidden, 40u);
}

struct AxisRow {
  double time_us;
  const char* unit;
  double last_tick_at_most;  // in that unit
};

class TimelineAxisTest : public testing::TestWithParam<AxisRow> {};

TEST_P(TimelineAxisTest, UnitFollowsTheBootsLength) {
  emu::BootReport report = ReportBuilder().PollLineStatus().Build();
  // The axis is to follow the report's length, so that alone is overwritten; the one poll still
  // stands at the very start.
  report.time_us = GetParam().time_us;
  const XmlElement root = ParseXml(SvgOf(report));
  const std::vector<const XmlElement*> axes = FindAll(root, "g", "axis");
  ASSERT_EQ(axes.size(), 1u);
  std::vector<std::string> texts;
  for (const XmlElement* text : FindAll(*axes[0], "text")) texts.push_back(text->text);
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "virtual time (" + std::string(GetParam().unit) + ")");
  EXPECT_EQ(std::stod(texts[1]), 0);
  for (size_t index = 2; index < texts.size(); ++index) {
    EXPECT_GT(std::stod(texts[index]), std::stod(texts[index - 1])) << texts[index];
  }
  EXPECT_LE(std::stod(texts.back()), GetParam().last_tick_at_most);
  // The last tick must lie in the upper half of the axis. For 17,700 us the unit is ms, and the
  // tick has to be above 8.85 and no more than 17.7.
  EXPECT_GT(std::stod(texts.back()), GetParam().last_tick_at_most / 2);
  // The caption is among the texts, so this allows at most 15 ticks.
  EXPECT_LE(texts.size(), 16u) << "a few ticks, not one per unit";
}

// 999 us is just short of a millisecond and must still be labelled in microseconds.
INSTANTIATE_TEST_SUITE_P(, TimelineAxisTest,
                         testing::Values(AxisRow{62, "\u00B5s", 62}, AxisRow{999, "\u00B5s", 999},
                                         AxisRow{17'700, "ms", 17.7}, AxisRow{2'500'000, "s", 2.5}),
                         [](const testing::TestParamInfo<AxisRow>& info) {
                           // The cast drops the decimals that std::to_string would write for a
                           // double, because a point is not allowed in a test's name. The rows
                           // become "62us", "17700us" and so on.
                           return std::to_string(static_cast<long>(info.param.time_us)) + "us";
                         });

// End of DXE whose notifications only make calls takes no virtual time; it is drawn at least a
// few pixels wide, inside the plot, after the entry.
TEST(TimelineSvgTest, PhaseOfNoTimeIsWideEnoughToSee) {
  emu::BootReport report = ReportBuilder().PollLineStatus().PollLineStatus().Build();
  report.end_of_dxe = emu::EndOfDxeState{};
  // Two polls make the boot 2 us long, so the entry returns at its very end and End of DXE is left
  // with no length at all.
  report.entry_returned_ps = 2 * kPicosecondsPerMicrosecond;
  const XmlElement root = ParseXml(SvgOf(report));
  const XmlElement* phases = RowNamed(root, "Phases");
  ASSERT_NE(phases, nullptr);
  const std::vector<Bar> bars = BarsOf(*phases);
  ASSERT_EQ(bars.size(), 2u);
  const double plot_right = bars[0].x + bars[0].width;  // the entry spans the whole boot
  EXPECT_GE(bars[1].width, 6);
  // A bar widened from the right edge would stick out of the plot, so it has to be moved left. The
  // 0.01 allows for rounding in the written coordinates.
  EXPECT_LE(bars[1].x + bars[1].width, plot_right + 0.01);
  EXPECT_GT(bars[1].x, bars[0].x);
}

// The entry's steps, drawn inside the entry's bar (a step within a step inside that one), each
// wide enough to see and named under the row; in the trace-event file they nest on one track.
TEST(TimelineSvgTest, EntryStepsAreNamedBarsInsideTheEntrysBar) {
  emu::BootReport report = ReportBuilder().PollLineStatus().PollLineStatus().Build();
  // Each step has a name, a start and an end. serial_init runs within the constructors, and the
  // destructors have neither time because they never ran.
  report.entry_phases = std::vector<emu::EntryPhase>{
      {"constructors", 0, 2 * kPicosecondsPerMicrosecond},
      {"serial_init", 0, kPicosecondsPerMicrosecond},
      // No virtual time: a driver entry that makes calls only.
      {"driver_entry", 2 * kPicosecondsPerMicrosecond, 2 * kPicosecondsPerMicrosecond},
      {"destructors", std::nullopt, std::nullopt}};
  const XmlElement root = ParseXml(SvgOf(report));
  const XmlElement* phases = RowNamed(root, "Phases");
  ASSERT_NE(phases, nullptr);
  std::vector<std::string> labels;
  for (const XmlElement* text : FindAll(*phases, "text", "label")) labels.push_back(text->text);
  for (const char* step : {"Library constructors", "Serial initialisation", "Driver entry"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), step), labels.end()) << step;
  }
  // A step that never started gets no label, and the count of four rectangles below shows that it
  // gets no bar either.
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "Library destructors"), labels.end());
  const std::vector<const XmlElement*> rects = FindAll(*phases, "rect", "span");
  ASSERT_EQ(rects.size(), 4u);  // the entry and its three steps, in time order
  // Start values that any real bar beats, so the entry's bar passes without a case of its own.
  double last_top = -1, last_height = 1e9;
  // Only the first three bars form a chain, each within the one before: the entry, the
  // constructors, serial_init. The driver entry follows the constructors instead of lying inside
  // serial_init, so it is left out.
  for (const size_t index : {size_t{0}, size_t{1}, size_t{2}}) {
    const double top = std::stod(rects[index]->Attribute("y"));
    const double height = std::stod(rects[index]->Attribute("height"));
    EXPECT_GT(top, last_top) << "bar " << index << " lies inside the one before";
    EXPECT_LT(height, last_height) << "bar " << index;
    EXPECT_GT(height, 0);
    last_top = top;
    last_height = height;
  }
  for (const XmlElement* rect : rects) EXPECT_GE(std::stod(rect->Attribute("width")), 6);
  const json trace = TraceEventsOf(report);
  ExpectWellFormedTraceEvents(trace);
  EXPECT_EQ(EventsOnTrack(trace, "Phases").size(), 4u);
}

// The legend says why bars are as long as they are: calls take no time, accesses their bus time.
TEST(TimelineSvgTest, LegendStatesWhatTheClockCounts) {
  const emu::BootReport report = SmallBoot();
  // The cost is passed as an option and the report stays the same, so only the legend can follow
  // it. 1,000,000 ps must read as 1 us, and 250,000 ps drops to nanoseconds instead of showing a
  // fraction.
  for (const auto& [cost_ps, shown] :
       {std::pair<uint64_t, const char*>{kPicosecondsPerMicrosecond, "1 \u00B5s"},
        {250'000, "250 ns"}}) {
    const runner::Timeline timeline(report, {.access_cost_ps = cost_ps});
    std::ostringstream out;
    runner::WriteSvg(out, timeline);
    const std::vector<std::string> clock = TextsOf(ParseXml(out.str()), "clock");
    ASSERT_EQ(clock.size(), 1u);
    EXPECT_NE(clock[0].find("service call takes none"), std::string::npos) << clock[0];
    EXPECT_NE(clock[0].find(std::string("costs one bus access, ") + shown), std::string::npos)
        << clock[0];
  }
}

// A device's row names its writes and, of a poll, the first and the last read, counted, without
// hovering; the reads between them are left to their ticks.
TEST(TimelineSvgTest, DeviceRowNamesWritesAndTheEndsOfEachPoll) {
  ReportBuilder builder;
  builder.Write(ReportBuilder::kCom1 + 3, 0x83);
  for (int poll = 0; poll < 5; ++poll) builder.Read(ReportBuilder::kCom1 + 5, 0x00);
  // The same port with a different value still belongs to the poll: five reads of 0x00 and this
  // one make six, so the labels say "1 of 6" and "6 of 6".
  builder.Read(ReportBuilder::kCom1 + 5, 0x60);
  const XmlElement root = ParseXml(SvgOf(builder.Build()));
  const XmlElement* com1 = RowNamed(root, "COM1 0x3F8");
  ASSERT_NE(com1, nullptr);
  EXPECT_EQ(TextsOf(*com1, "label"),
            (std::vector<std::string>{"write8 0x3FB = 0x83", "read8 0x3FD = 0x0 (1 of 6)",
                                      "read8 0x3FD = 0x60 (6 of 6)"}));
}

}  // namespace
}  // namespace runner_test
