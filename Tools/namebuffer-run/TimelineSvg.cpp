// The SVG picture: rows laid out first (each labelled row needs as many lanes as its labels
// take), then drawn top to bottom.
#include "Tools/namebuffer-run/TimelineSvg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Machine/VirtualClock.h"

namespace runner {
namespace {

// As wide as a page shows without making its text too small to read.
constexpr double kWidth = 1400;
constexpr double kPlotLeft = 330;  // the track names stand left of it
constexpr double kPlotRight = kWidth - 30;
constexpr double kPlotWidth = kPlotRight - kPlotLeft;
constexpr double kTitleBaseline = 26;
constexpr double kAxisY = 62;
constexpr double kRowsTop = 70;
constexpr double kBarTop = 4;  // within a row
constexpr double kBarHeight = 14;
constexpr double kPlainRowHeight = 22;
constexpr double kLaneHeight = 14;
// Bounds a labelled row's height: with all eight lanes in use it is 4 + 14 + 8 * 14 + 6 = 136 px.
constexpr size_t kMostLanes = 8;
// DejaVu Sans Mono and its kin at 11 px advance 0.6 em a character.
constexpr double kLabelFontSize = 11;
// 6.6 px a character. Layout reserves room from this estimate, since the font that the viewer
// picks cannot be measured here.
constexpr double kLabelCharWidth = 0.6 * kLabelFontSize;
constexpr double kLabelGap = 8;
constexpr double kShortestBar = 2;  // so that a span of no virtual time still shows
constexpr double kLegendHeight = 40;

// Besides lost bytes, any mark with its alarm flag set is drawn in this colour, whatever its
// category.
constexpr char kAlarmColour[] = "#D62728";

const char* ColourOf(MarkCategory category) {
  switch (category) {
    case MarkCategory::kPhase:
      return "#4E79A7";
    case MarkCategory::kEvent:
      return "#B8860B";
    case MarkCategory::kCall:
      return "#59A14F";
    case MarkCategory::kMessage:
      return "#8E5EA2";
    case MarkCategory::kByte:
      return "#3C9DA8";
    case MarkCategory::kLostByte:
      return kAlarmColour;
    case MarkCategory::kIo:
      return "#8C6D4F";
    case MarkCategory::kMmio:
      return "#E07B00";
  }
  return "#000000";
}

// Escapes quotes as well, so the result fits both element text and attribute values. Bytes from
// 0x80 up pass through unchanged, which keeps UTF-8 sequences whole; the cast to unsigned char is
// what stops them from counting as negative, and so as control characters, where char is signed.
std::string Xml(std::string_view text) {
  std::string out;
  for (const char character : text) {
    switch (character) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 allows no control characters but these, not even as references.
        out += static_cast<unsigned char>(character) >= 0x20 || character == '\t' ||
                       character == '\n' || character == '\r'
                   ? character
                   : ' ';
    }
  }
  return out;
}

// Fixed notation with two decimals, a hundredth of a pixel: 12.3456 becomes "12.35". A stream's
// default format would keep six significant digits and turn to an exponent for large values.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

// Three decimals, so times show to the nanosecond: 1,234,567 ps becomes "1.235".
std::string Microseconds(uint64_t picoseconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f",
                static_cast<double>(picoseconds) / emu::VirtualClock::kPicosecondsPerMicrosecond);
  return text;
}

// Decides which rows get lanes of text under their bars. The other kinds can hold a mark per
// character or per bus access and keep the plain height.
bool Labelled(TrackKind kind) {
  return kind == TrackKind::kPhases || kind == TrackKind::kEvents || kind == TrackKind::kCalls ||
         kind == TrackKind::kMessages;
}

// Draws one timeline to one stream. It holds references to both, and its rows and labels point
// into the timeline's tracks, so the timeline must stay unchanged until Write returns.
class Picture {
 public:
  // At least 1 ps, because X divides by it and WriteAxis takes the logarithm of a tenth of it; an
  // empty boot would otherwise give NaN coordinates.
  Picture(std::ostream& out, const Timeline& timeline)
      : out_(out), timeline_(timeline), end_ps_(std::max<uint64_t>(timeline.end_ps(), 1)) {}

  void Write() {
    // All rows are laid out before anything is written: the svg element states the full height,
    // and the axis needs the bottom of the last row for its grid lines.
    std::vector<Row> rows;
    double y = kRowsTop;
    for (const TimelineTrack& track : timeline_.tracks()) {
      rows.push_back(Layout(track, y));
      y += rows.back().height;
    }
    const double height = y + kLegendHeight;
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
         << Number(height) << "\" viewBox=\"0 0 " << kWidth << " " << Number(height)
         << "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n"
         << "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n"
         << "<text class=\"title\" x=\"10\" y=\"" << kTitleBaseline
         << "\" font-size=\"15\" font-weight=\"bold\">" << Xml(timeline_.title()) << "</text>\n";
    // SVG paints in document order, so the axis comes first and its grid lines lie behind the
    // rows' marks.
    WriteAxis(y);
    for (size_t index = 0; index < rows.size(); ++index) WriteRow(rows[index], index);
    WriteLegend(y + 14);
    out_ << "</svg>\n";
  }

 private:
  struct Label {
    const TimelineMark* mark;
    double x;
    size_t lane;
    std::string text;
  };
  struct Row {
    const TimelineTrack* track;
    double y;
    double height;
    std::vector<Label> labels;
  };

  // Linear from 0 at the plot's left edge to end_ps_ at its right: 0 gives 330, half of end_ps_
  // gives 850, end_ps_ gives 1370.
  double X(uint64_t picoseconds) const {
    return kPlotLeft + static_cast<double>(picoseconds) / static_cast<double>(end_ps_) * kPlotWidth;
  }

  // A labelled row takes the lanes its labels need: each label goes in the first lane where it
  // clears the one before it, and a label no lane has room for is left to the mark's title.
  Row Layout(const TimelineTrack& track, double y) const {
    Row row{&track, y, kPlainRowHeight, {}};
    if (!Labelled(track.kind)) return row;
    std::vector<double> lane_ends;
    for (const TimelineMark& mark : track.marks) {
      std::string text = timeline_.Name(mark);
      // Counts bytes, not characters, so a label with multi-byte UTF-8 reserves more room than it
      // takes, never less. A label of 10 bytes reserves 66 px.
      const double width = static_cast<double>(text.size()) * kLabelCharWidth;
      // A label that would run past the right edge is moved left until it ends there: one 66 px
      // wide for a mark at 1350 starts at 1304. The outer max wins for a label wider than the
      // plot, which starts at the left edge and runs over on the right.
      const double x = std::max(kPlotLeft, std::min(X(mark.start_ps), kPlotRight - width));
      size_t lane = 0;
      while (lane < lane_ends.size() && lane_ends[lane] + kLabelGap > x) ++lane;
      // Reached only when eight lanes exist and none has room, since lanes are added one at a time
      // and never beyond this limit. The mark's bar or tick is still drawn.
      if (lane == kMostLanes) continue;
      // The 0 is a placeholder that the next line overwrites with the label's right end.
      if (lane == lane_ends.size()) lane_ends.push_back(0);
      lane_ends[lane] = x + width;
      row.labels.push_back({&mark, x, lane, std::move(text)});
    }
    // Grows by one lane height per lane in use: 38 px with one lane, 52 with two, and 24 when the
    // track has no marks.
    row.height = kBarTop + kBarHeight + static_cast<double>(lane_ends.size()) * kLaneHeight + 6;
    return row;
  }

  void WriteAxis(double rows_bottom) {
    const double span_us =
        static_cast<double>(end_ps_) / emu::VirtualClock::kPicosecondsPerMicrosecond;
    // About ten ticks at 1, 2 or 5 times a power of ten.
    const double raw = span_us / 10;
    // The power of ten at or below the raw step. For a span of 123 µs the raw step is 12.3 and
    // this is 10; the loop then passes over 10 and stops at 20, giving ticks from 0 to 120. Factor
    // 10 ends the search when 5 is still too small.
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
      step = factor * magnitude;
      if (step >= raw) break;
    }
    // Just enough decimals to tell neighbouring ticks apart: a step of 20 needs none, 0.5 needs
    // one, 0.02 needs two.
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    out_ << "<g class=\"axis\">\n"
         << "<text x=\"" << kPlotLeft - 10 << "\" y=\"" << kAxisY - 6
         << "\" text-anchor=\"end\" fill=\"#444444\">virtual time (\u00B5s)</text>\n"
         << "<line x1=\"" << kPlotLeft << "\" y1=\"" << kAxisY << "\" x2=\"" << kPlotRight
         << "\" y2=\"" << kAxisY << "\" stroke=\"#444444\"/>\n";
    // Each tick is computed from its number instead of by adding steps, so rounding errors do not
    // pile up along the axis.
    for (int tick = 0;; ++tick) {
      const double us = tick * step;
      // The small allowance keeps a tick that belongs exactly at the end of the span when rounding
      // puts it a hair beyond.
      if (us > span_us * 1.0001) break;
      const double x = kPlotLeft + us / span_us * kPlotWidth;
      char label[32];
      std::snprintf(label, sizeof(label), "%.*f", decimals, us);
      out_ << "<line x1=\"" << Number(x) << "\" y1=\"" << kAxisY - 4 << "\" x2=\"" << Number(x)
           << "\" y2=\"" << Number(rows_bottom) << "\" stroke=\"#DDDDDD\"/>\n"
           << "<text x=\"" << Number(x) << "\" y=\"" << kAxisY - 6
           << "\" text-anchor=\"middle\" fill=\"#444444\">" << label << "</text>\n";
    }
    out_ << "</g>\n";
  }

  void WriteRow(const Row& row, size_t index) {
    const TimelineTrack& track = *row.track;
    std::string name = track.name;
    // Accesses that share a pixel merge into one tick, so the number of ticks does not tell how
    // many there were; the count after the name does.
    if (track.kind == TrackKind::kDevice) {
      name += " (" + std::to_string(track.marks.size()) + ")";
    }
    out_ << "<g class=\"track\">\n";
    out_ << "<text x=\"10\" y=\"" << Number(row.y + kBarTop + kBarHeight - 3)
         << "\" font-size=\"11\">" << Xml(name) << "</text>\n";
    // Every other row shaded, behind its marks, so that a reader's eye keeps to one row.
    if (index % 2 == 1) {
      out_ << "<rect class=\"band\" x=\"0\" y=\"" << Number(row.y) << "\" width=\"" << kWidth
           << "\" height=\"" << Number(row.height)
           << "\" fill=\"#000000\" fill-opacity=\"0.04\"/>\n";
    }
    // Instants that land on the same pixel are one tick: the first, counted.
    const TimelineMark* pending = nullptr;
    size_t count = 0;
    uint64_t last_ps = 0;
    // Draws the run gathered so far, if there is one, and starts afresh. It reads last_ps, so it
    // has to run before the loop below stores the next mark's time there.
    auto flush = [&] {
      if (pending != nullptr) WriteInstant(row, *pending, count, last_ps);
      pending = nullptr;
      count = 0;
    };
    // Alarms last, so that no ordinary bar at the same place hides one.
    for (const bool alarms : {false, true}) {
      for (const TimelineMark& mark : track.marks) {
        if (!mark.instant && mark.alarm == alarms) WriteSpan(row, mark);
      }
    }
    for (const TimelineMark& mark : track.marks) {
      if (!mark.instant) continue;
      // Marks are in time order, so those on one pixel are neighbours and comparing with the run's
      // first is enough. Positions 400.2 and 400.9 share pixel 400; 401.0 starts a new tick. A
      // change of alarm also ends the run, so an alarm is not counted into an ordinary tick.
      if (pending != nullptr && (std::floor(X(mark.start_ps)) != std::floor(X(pending->start_ps)) ||
                                 mark.alarm != pending->alarm)) {
        flush();
      }
      if (pending == nullptr) pending = &mark;
      ++count;
      last_ps = mark.start_ps;
    }
    // The last run has no following mark to end it.
    flush();
    // Text baselines: lane 0 sits 29 px below the top of the row, and each further lane 14 px
    // lower.
    for (const Label& label : row.labels) {
      out_ << "<text class=\"label\" x=\"" << Number(label.x) << "\" y=\""
           << Number(row.y + kBarTop + kBarHeight + (label.lane + 1) * kLaneHeight - 3)
           << "\" font-family=\"DejaVu Sans Mono, Menlo, monospace\" font-size=\"" << kLabelFontSize
           << "\" fill=\"" << (label.mark->alarm ? kAlarmColour : "#222222") << "\">"
           << Xml(label.text) << "</text>\n";
    }
    out_ << "</g>\n";
  }

  // Builds the hover text: name, time, then one line per argument. It is returned unescaped, so
  // callers pass it through Xml, which keeps the line breaks.
  std::string Title(const TimelineMark& mark, const std::string& when) const {
    std::string title = timeline_.Name(mark) + "\n" + when;
    // Held in a variable because items() only refers to the object; a temporary could be gone
    // before the loop reads it.
    const nlohmann::ordered_json args = timeline_.Args(mark);
    for (const auto& [key, value] : args.items()) {
      title += "\n" + key + ": " +
               (value.is_string()
                    ? value.get<std::string>()
                    : value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    return title;
  }

  void WriteSpan(const Row& row, const TimelineMark& mark) {
    const double x = X(mark.start_ps);
    // A span ending at the right edge may stick out by up to 2 px, which the 30 px margin absorbs.
    const double width = std::max(X(mark.end_ps) - x, kShortestBar);
    const char* colour = mark.alarm ? kAlarmColour : ColourOf(mark.category);
    // Characters and messages back to back would merge into one bar without a seam between them.
    const char* seam = " stroke=\"#FFFFFF\" stroke-width=\"0.5\"";
    out_ << "<rect class=\"span\" x=\"" << Number(x) << "\" y=\"" << Number(row.y + kBarTop)
         << "\" width=\"" << Number(width) << "\" height=\"" << kBarHeight << "\" fill=\"" << colour
         << "\"" << seam << "><title>"
         << Xml(Title(mark, Microseconds(mark.start_ps) + " to " + Microseconds(mark.end_ps) +
                                " \u00B5s"))
         << "</title></rect>\n";
    // Only a bar at least 8 px wide has its character written inside it. In a boot of 1000 µs that
    // takes about 7.7 µs, because the plot is 1040 px wide; on narrower bars the name is left to
    // the title.
    if (IsLineRow(row) && width >= 8) {
      out_ << "<text x=\"" << Number(x + width / 2) << "\" y=\""
           << Number(row.y + kBarTop + kBarHeight - 3)
           << "\" text-anchor=\"middle\" font-size=\"10\" fill=\"#FFFFFF\">"
           << Xml(timeline_.Name(mark)) << "</text>\n";
    }
  }

  void WriteInstant(const Row& row, const TimelineMark& mark, size_t count, uint64_t last_ps) {
    // The middle of the pixel column, so a stroke 1 px wide fills that column instead of blurring
    // over two: 400.7 becomes 400.5.
    const double x = std::floor(X(mark.start_ps)) + 0.5;
    const char* colour = mark.alarm ? kAlarmColour : ColourOf(mark.category);
    std::string when = Microseconds(mark.start_ps) + " \u00B5s";
    // The name and arguments in the title are those of the run's first mark, so the text ends in
    // "the first:" just before the arguments follow.
    if (count > 1) {
      when = std::to_string(count) + " here, " + Microseconds(mark.start_ps) + " to " +
             Microseconds(last_ps) + " \u00B5s; the first:";
    }
    out_ << "<line class=\"instant\" x1=\"" << Number(x) << "\" y1=\"" << Number(row.y + kBarTop)
         << "\" x2=\"" << Number(x) << "\" y2=\"" << Number(row.y + kBarTop + kBarHeight)
         << "\" stroke=\"" << colour << "\" stroke-width=\"" << (mark.alarm ? 2 : 1) << "\"><title>"
         << Xml(Title(mark, when)) << "</title></line>\n";
    if (mark.alarm) {
      // A marker on top, so that a single tick among thousands still catches the eye.
      out_ << "<path d=\"M " << Number(x - 4) << " " << Number(row.y + 1) << " L " << Number(x + 4)
           << " " << Number(row.y + 1) << " L " << Number(x) << " " << Number(row.y + kBarTop + 4)
           << " Z\" fill=\"" << kAlarmColour << "\"/>\n";
    }
  }

  static bool IsLineRow(const Row& row) { return row.track->kind == TrackKind::kLine; }

  void WriteLegend(double y) {
    struct Entry {
      const char* colour;
      const char* meaning;
    };
    // Lost bytes have no entry of their own because they share the alarm colour.
    const Entry entries[] = {
        {ColourOf(MarkCategory::kPhase), "phase"},
        {ColourOf(MarkCategory::kCall), "service call"},
        {ColourOf(MarkCategory::kEvent), "event"},
        {ColourOf(MarkCategory::kMessage), "debug message"},
        {ColourOf(MarkCategory::kByte), "character on the line"},
        {ColourOf(MarkCategory::kIo), "port access"},
        {ColourOf(MarkCategory::kMmio), "MMIO access"},
        {kAlarmColour, "injected fault, lost byte, halt"},
    };
    out_ << "<g class=\"legend\">\n";
    double x = kPlotLeft;
    for (const Entry& entry : entries) {
      out_ << "<rect x=\"" << Number(x) << "\" y=\"" << Number(y)
           << "\" width=\"12\" height=\"12\" "
           << "fill=\"" << entry.colour << "\"/>\n"
           << "<text x=\"" << Number(x + 16) << "\" y=\"" << Number(y + 10) << "\">"
           << entry.meaning << "</text>\n";
      // Room for the swatch and gaps plus an estimated 7 px a character: "phase" moves the next
      // entry by 75. With the entries above, the last starts at 1156 and nearly fills the width,
      // so another would not fit on this line.
      x += 40 + 7.0 * static_cast<double>(std::string_view(entry.meaning).size());
    }
    out_ << "</g>\n";
  }

  std::ostream& out_;
  const Timeline& timeline_;
  uint64_t end_ps_;
};

}  // namespace

void WriteSvg(std::ostream& out, const Timeline& timeline) { Picture(out, timeline).Write(); }

}  // namespace runner
