// Both timeline files from a report made by hand: the trace-event JSON as the common trace viewers
// read it, and the SVG as well-formed XML whose rows, bars, axis and labels a person reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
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
  // The order matters. The MMIO read between the two transmissions is what ends the first message;
  // the poll alone would not. The first text holds characters that XML and JSON must escape, and
  // the injected call, the breakpoint and the overrun each yield an alarm or event that later
  // tests count, so another of these here changes their expected numbers.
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

// Runs the whole path from report through model to text and back. The parse throws on malformed
// output, which fails the calling test.
json TraceEventsOf(const emu::BootReport& report) {
  const runner::Timeline timeline(report, {});
  std::ostringstream out;
  runner::WriteTraceEvents(out, timeline);
  return json::parse(out.str());
}

// Returns the raw text, not the parsed tree, because one test also measures the size of the file.
std::string SvgOf(const emu::BootReport& report) {
  const runner::Timeline timeline(report, {});
  std::ostringstream out;
  runner::WriteSvg(out, timeline);
  return out.str();
}

// The match is case-sensitive and looks at the end of the file name: "boot.json.gz" ends in
// another extension, and in ".json/x" the dot belongs to the directory, so both give no form.
TEST(TimelineFormatTest, ExtensionChoosesTheForm) {
  EXPECT_EQ(runner::TimelineFormatOf("boot.json"), runner::TimelineFormat::kTraceEvents);
  EXPECT_EQ(runner::TimelineFormatOf("docs/boot.svg"), runner::TimelineFormat::kSvg);
  for (const char* path : {"boot.txt", "boot", "boot.json.gz", "boot.SVG", ".json/x"}) {
    EXPECT_EQ(runner::TimelineFormatOf(path), std::nullopt) << path;
  }
}

TEST(TimelineTraceEventsTest, FileHasTheTraceEventStructure) {
  ExpectWellFormedTraceEvents(TraceEventsOf(SmallBoot()));
}

// Track number i of the model is written as tid i + 1. The test turns each tid back into an index
// and gathers the names and sort positions, which must match the model one for one.
TEST(TimelineTraceEventsTest, TracksAreNamedAndSortedInTheTimelinesOrder) {
  const emu::BootReport report = SmallBoot();
  const runner::Timeline timeline(report, {});
  const json file = TraceEventsOf(report);
  // The empty names and the -1 are values no track should end with, so a track whose metadata is
  // missing fails the comparison at the end.
  std::vector<std::string> names(timeline.tracks().size());
  std::vector<int> sort_indexes(timeline.tracks().size(), -1);
  for (const json& event : file["traceEvents"]) {
    // Events with tid 0 belong to no track, and the subtraction below would wrap around for them.
    if (event["ph"] != "M" || event["tid"] == 0) continue;
    const size_t track = event["tid"].get<size_t>() - 1;
    // Fatal, because the index is used to write into both vectors.
    ASSERT_LT(track, names.size()) << event;
    if (event["name"] == "thread_name") names[track] = event["args"]["name"];
    if (event["name"] == "thread_sort_index") sort_indexes[track] = event["args"]["sort_index"];
  }
  for (size_t index = 0; index < names.size(); ++index) {
    EXPECT_EQ(names[index], timeline.tracks()[index].name);
    EXPECT_EQ(sort_indexes[index], static_cast<int>(index));
  }
}

// The model counts picoseconds and the file microseconds. The expected start is taken from the
// report's own first byte, so the test holds wherever the builder places it.
TEST(TimelineTraceEventsTest, TimesAreVirtualMicroseconds) {
  const emu::BootReport report = SmallBoot();
  const json file = TraceEventsOf(report);
  const std::vector<json> line = EventsOnTrack(file, "COM1 line");
  ASSERT_FALSE(line.empty());
  const emu::SerialByte& first = report.com1->timing.sent.front();
  EXPECT_DOUBLE_EQ(line[0]["ts"].get<double>(),
                   static_cast<double>(first.start_ps) / kPicosecondsPerMicrosecond);
  EXPECT_DOUBLE_EQ(line[0]["dur"].get<double>(), ReportBuilder::kCharacterUs);
  // The first text sent begins with CR, which is shown by its name since it has no glyph, while
  // the argument keeps the byte's number, 13.
  EXPECT_EQ(line[0]["name"], "CR");
  EXPECT_EQ(line[0]["args"]["byte"], '\r');
}

// An alarm is added as a second category after the mark's own, so a viewer can filter by either.
TEST(TimelineTraceEventsTest, AlarmsAreACategoryAndInstantsBelongToTheirTrack) {
  const json file = TraceEventsOf(SmallBoot());
  const std::vector<json> calls = EventsOnTrack(file, "Service calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["cat"], "call,alarm");
  EXPECT_EQ(calls[0]["args"]["injected"], true);
  const std::vector<json> events = EventsOnTrack(file, "Events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ph"], "i");
  EXPECT_EQ(events[0]["name"], "breakpoint");
  std::vector<std::string> line_categories;
  for (const json& event : EventsOnTrack(file, "COM1 line")) {
    if (event["ph"] == "i") line_categories.push_back(event["cat"]);
  }
  // The one instant on the line is the overrun '!'. Characters that were sent are spans and are
  // passed over by the loop.
  EXPECT_EQ(line_categories, std::vector<std::string>{"lost_byte,alarm"});
}

// The spans of a row as the picture draws them: x and width.
struct Bar {
  double x;
  double width;
};

// Takes the bars in document order, which the test of neighbouring bars relies on.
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

// The model is built a second time from the same report, so its tracks can be held against the
// rows drawn from it.
TEST(TimelineSvgTest, EachTrackIsARowNamedByItsFirstText) {
  const emu::BootReport report = SmallBoot();
  const runner::Timeline timeline(report, {});
  const XmlElement root = ParseXml(SvgOf(report));
  const std::vector<const XmlElement*> rows = FindAll(root, "g", "track");
  ASSERT_EQ(rows.size(), timeline.tracks().size());
  // Below any row's position, so that a first row at 0 would still pass.
  double last_y = -1;
  for (size_t index = 0; index < rows.size(); ++index) {
    const runner::TimelineTrack& track = timeline.tracks()[index];
    const XmlElement& name = rows[index]->children.at(0);
    EXPECT_EQ(name.name, "text");
    EXPECT_TRUE(name.text.starts_with(track.name)) << name.text;
    const double y = std::stod(name.Attribute("y"));
    EXPECT_GT(y, last_y) << "rows stand top to bottom in the tracks' order";
    last_y = y;
    size_t spans = 0;
    // Instants are drawn as ticks, not bars. The equal count means that spans are not merged,
    // however short they are.
    for (const runner::TimelineMark& mark : track.marks) spans += mark.instant ? 0 : 1;
    EXPECT_EQ(BarsOf(*rows[index]).size(), spans) << track.name;
  }
}

TEST(TimelineSvgTest, BarsOfALineFollowOneAnotherAlongTheAxis) {
  const XmlElement root = ParseXml(SvgOf(SmallBoot()));
  const XmlElement* line = nullptr;
  for (const XmlElement* row : FindAll(root, "g", "track")) {
    // The elements belong to root, so the pointer stays valid after the vector returned by FindAll
    // is gone.
    if (row->children.at(0).text == "COM1 line") line = row;
  }
  ASSERT_NE(line, nullptr);
  const std::vector<Bar> bars = BarsOf(*line);
  ASSERT_GT(bars.size(), 2u);
  for (size_t index = 1; index < bars.size(); ++index) {
    // The 0.02 leaves room for rounded coordinates: after a bar at 10 with width 5, the next may
    // start at 14.99 but not at 14.97.
    EXPECT_GE(bars[index].x, bars[index - 1].x + bars[index - 1].width - 0.02) << index;
  }
}

// The axis texts come in a fixed order: first the unit, then "0", then tick values that must
// strictly rise.
TEST(TimelineSvgTest, AxisCountsMicrosecondsFromZero) {
  const XmlElement root = ParseXml(SvgOf(SmallBoot()));
  const std::vector<const XmlElement*> axes = FindAll(root, "g", "axis");
  ASSERT_EQ(axes.size(), 1u);
  std::vector<std::string> texts;
  for (const XmlElement* text : FindAll(*axes[0], "text")) texts.push_back(text->text);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_NE(texts[0].find("\u00B5s"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], "0");
  for (size_t index = 2; index < texts.size(); ++index) {
    EXPECT_GT(std::stod(texts[index]), std::stod(texts[index - 1])) << texts[index];
  }
}

// The parser has already undone the escapes, so the label must equal the text as it was sent,
// without the line ends around it. A missing or doubled escape would show up here.
TEST(TimelineSvgTest, MessagesTextsAreTextElementsAsWritten) {
  const XmlElement root = ParseXml(SvgOf(SmallBoot()));
  std::vector<std::string> labels;
  for (const XmlElement* text : FindAll(root, "text", "label")) labels.push_back(text->text);
  for (const char* message : {"first <&> \"message\"", "second"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), message), labels.end()) << message;
  }
}

// Text widths are not in the file, so they are estimated as 0.6 of the font size per character: 26
// characters at size 10 count as 26 * 0.6 * 10 = 156 wide. Size counts bytes, which is the same as
// characters for these ASCII names.
TEST(TimelineSvgTest, LabelsInOneLaneDoNotOverlap) {
  ReportBuilder builder;
  // Calls far closer together than their names are long.
  for (int call = 0; call < 12; ++call) builder.Call("SmmLocateProtocol", 0).PollLineStatus();
  const XmlElement root = ParseXml(SvgOf(builder.Build()));
  std::map<std::string, std::vector<std::pair<double, double>>> lanes;  // by baseline
  for (const XmlElement* text : FindAll(root, "text", "label")) {
    const double x = std::stod(text->Attribute("x"));
    const double width =
        static_cast<double>(text->text.size()) * 0.6 * std::stod(text->Attribute("font-size"));
    lanes[text->Attribute("y")].push_back({x, x + width});
  }
  // Shows that the calls were close enough to need a second lane; otherwise the check below might
  // pass without any crowding.
  EXPECT_GT(lanes.size(), 1u);
  for (auto& [y, spans] : lanes) {
    // Sorted by left edge, it is enough to compare neighbours: if each label ends before the next
    // begins, no two in the lane overlap.
    std::sort(spans.begin(), spans.end());
    for (size_t index = 1; index < spans.size(); ++index) {
      EXPECT_LE(spans[index - 1].second, spans[index].first) << "lane at y " << y;
    }
  }
}

// A long polling loop must not give one element per access. The test adds up what the ticks say
// they stand for and bounds both their number and the size of the picture.
TEST(TimelineSvgTest, InstantsOnOnePixelAreOneTickThatCountsThem) {
  constexpr int kPolls = 20000;
  ReportBuilder builder;
  for (int poll = 0; poll < kPolls; ++poll) builder.PollLineStatus();
  const std::string svg = SvgOf(builder.Build());
  const XmlElement root = ParseXml(svg);
  size_t ticks = 0;
  long counted = 0;
  for (const XmlElement* row : FindAll(root, "g", "track")) {
    // The address keeps this to the device's row and leaves out "COM1 line".
    if (!row->children.at(0).text.starts_with("COM1 0x3F8")) continue;
    for (const XmlElement* tick : FindAll(*row, "line", "instant")) {
      ++ticks;
      const std::string title = tick->children.at(0).text;
      const size_t here = title.find(" here,");
      // A tick for several accesses has a title with the count at the start of its second line, so
      // "12 here," adds 12. A title without " here," stands for one access. Were there no newline,
      // npos + 1 would wrap to 0 and the number would be read from the start of the title.
      counted += here == std::string::npos ? 1 : std::stol(title.substr(title.find('\n') + 1));
    }
  }
  // The sum must be exact: merging may neither lose an access nor count one twice.
  EXPECT_EQ(counted, kPolls);
  // Fewer than 2000 ticks for 20000 polls means more than ten accesses to a tick on average.
  EXPECT_LT(ticks, 2000u);
  EXPECT_LT(svg.size(), 1'000'000u);
}

}  // namespace
}  // namespace runner_test
