// The SVG picture: rows laid out first (each labelled row needs as many lanes as its labels
// take), then drawn top to bottom.
#include "Tools/namebuffer-run/TimelineSvg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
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
// Calls made one after another share an instant (a call takes no virtual time): the default boot
// makes ten at once, all of which must read.
constexpr size_t kMostLanes = 12;
// A device's accesses are many; only the ones that matter are named, in fewer lanes.
constexpr size_t kMostDeviceLanes = 4;
// What a "+N more" title lists of the labels it stands for.
constexpr size_t kMostHiddenNamed = 12;
// DejaVu Sans Mono and its kin at 11 px advance 0.6 em a character.
constexpr double kLabelFontSize = 11;
constexpr double kLabelCharWidth = 0.6 * kLabelFontSize;
constexpr double kLabelGap = 8;
constexpr double kShortestBar = 2;  // so that a span of no virtual time still shows
// A phase is what a reader looks for first: one of no virtual time (End of DXE, whose
// notifications make only calls) is still as wide as a mark one can point at.
constexpr double kShortestPhase = 8;
constexpr double kLegendHeight = 62;
// The steps of the image entry, inside its bar: lighter, then darker again for a step in a step.
constexpr double kNestedPhaseInset = 3;
constexpr const char* kNestedPhaseColours[] = {"#A0CBE8", "#2F4B7C"};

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

// "1 \u00B5s", "250 ns": a duration as a person reads it.
std::string Duration(uint64_t picoseconds) {
  char text[48];
  if (picoseconds >= emu::VirtualClock::kPicosecondsPerMicrosecond) {
    std::snprintf(text, sizeof(text), "%g \u00B5s",
                  static_cast<double>(picoseconds) / emu::VirtualClock::kPicosecondsPerMicrosecond);
  } else {
    std::snprintf(text, sizeof(text), "%g ns", static_cast<double>(picoseconds) / 1000);
  }
  return text;
}

bool Labelled(TrackKind kind) { return kind != TrackKind::kLine; }

// The unit an axis counts in: microseconds for a short boot, milliseconds or seconds for a long
// one, so that its ticks read as a few digits.
struct TimeUnit {
  const char* name;
  double microseconds;
};

TimeUnit UnitFor(double span_us) {
  if (span_us >= 1'000'000) return {"s", 1'000'000};
  if (span_us >= 1'000) return {"ms", 1'000};
  return {"\u00B5s", 1};
}

// The text width a label takes at the label font.
double WidthOf(const std::string& text) {
  // UTF-8 continuation bytes take no advance of their own.
  size_t characters = 0;
  for (const char character : text) {
    characters += (static_cast<unsigned char>(character) & 0xC0) == 0x80 ? 0 : 1;
  }
  return static_cast<double>(characters) * kLabelCharWidth;
}

// A call that installs a protocol: what the module is for, never left unnamed.
bool IsInstallation(const Timeline& timeline, const TimelineMark& mark) {
  if (mark.category != MarkCategory::kCall) return false;
  const std::string name = timeline.Name(mark);
  return name.starts_with("Install") || name.starts_with("SmmInstall");
}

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
    bool more;          // "+N more": labels left out for want of room
    std::string title;  // for "+N more", the labels it stands for
  };
  struct Row {
    const TimelineTrack* track;
    double y;
    double height;
    std::vector<Label> labels;
    size_t lanes;
  };

  // Linear from 0 at the plot's left edge to end_ps_ at its right: 0 gives 330, half of end_ps_
  // gives 850, end_ps_ gives 1370.
  double X(uint64_t picoseconds) const {
    return kPlotLeft + static_cast<double>(picoseconds) / static_cast<double>(end_ps_) * kPlotWidth;
  }

  // What a row could name under its bars, and how much a reader needs each (0 first).
  struct Candidate {
    const TimelineMark* mark;
    std::string text;
    int priority;
  };

  std::vector<Candidate> Candidates(const TimelineTrack& track) const {
    std::vector<Candidate> candidates;
    if (track.kind != TrackKind::kDevice) {
      for (const TimelineMark& mark : track.marks) {
        const bool first =
            mark.category == MarkCategory::kPhase || IsInstallation(timeline_, mark) || mark.alarm;
        candidates.push_back({&mark, timeline_.Name(mark), first ? 0 : 1});
      }
      return candidates;
    }
    // A device's accesses: each write and each access nothing decodes, and of a run of reads of
    // one register (a poll), its first and its last, counted, so that a wait reads as where it
    // began and what ended it.
    const std::vector<TimelineMark>& marks = track.marks;
    for (size_t index = 0; index < marks.size();) {
      const emu::Access& access = *timeline_.AccessOf(marks[index]);
      size_t end = index + 1;
      if (!access.write) {
        while (end < marks.size()) {
          const emu::Access& next = *timeline_.AccessOf(marks[end]);
          if (next.write || next.address != access.address || next.width != access.width) break;
          ++end;
        }
      }
      const bool odd = !access.claimed || access.misaligned;
      if (end - index == 1) {
        candidates.push_back({&marks[index], timeline_.Name(marks[index]), odd ? 0 : 1});
      } else {
        const std::string count = std::to_string(end - index);
        candidates.push_back(
            {&marks[index], timeline_.Name(marks[index]) + " (1 of " + count + ")", odd ? 0 : 1});
        candidates.push_back({&marks[end - 1],
                              timeline_.Name(marks[end - 1]) + " (" + count + " of " + count + ")",
                              odd ? 0 : 1});
      }
      index = end;
    }
    return candidates;
  }

  // The lanes of one row: each holds labels that do not touch, as (start, end) by start.
  class Lanes {
   public:
    explicit Lanes(size_t most) : most_(most) {}
    // The first lane where [x, x + width) clears its neighbours, taken; empty when none has room.
    std::optional<size_t> Take(double x, double width) {
      for (size_t lane = 0; lane < most_; ++lane) {
        if (lane == lanes_.size()) lanes_.emplace_back();
        std::map<double, double>& spans = lanes_[lane];
        const auto after = spans.lower_bound(x);
        if (after != spans.end() && after->first < x + width + kLabelGap) continue;
        if (after != spans.begin() && std::prev(after)->second + kLabelGap > x) continue;
        spans.emplace(x, x + width);
        return lane;
      }
      return std::nullopt;
    }
    size_t used() const {
      size_t used = 0;
      for (size_t lane = 0; lane < lanes_.size(); ++lane) {
        if (!lanes_[lane].empty()) used = lane + 1;
      }
      return used;
    }

   private:
    size_t most_;
    std::vector<std::map<double, double>> lanes_;
  };

  double LabelX(const TimelineMark& mark, double width) const {
    return std::max(kPlotLeft, std::min(X(mark.start_ps), kPlotRight - width));
  }

  // Each candidate in the first lane where it clears the labels beside it; the ones no lane has
  // room for are returned, and left out of `row`.
  std::vector<const Candidate*> Place(const std::vector<const Candidate*>& order, size_t most,
                                      Row& row) const {
    Lanes lanes(most);
    std::vector<const Candidate*> hidden;
    row.labels.clear();
    for (const Candidate* candidate : order) {
      const double width = WidthOf(candidate->text);
      const double x = LabelX(*candidate->mark, width);
      const std::optional<size_t> lane = lanes.Take(x, width);
      if (!lane) {
        hidden.push_back(candidate);
        continue;
      }
      row.labels.push_back({candidate->mark, x, *lane, candidate->text, false, ""});
    }
    row.lanes = lanes.used();
    return hidden;
  }

  // "+N more" in the lane under the others, one where the left-out labels stand (neighbours
  // merged so that none covers another), its title naming them.
  void AddMore(std::vector<const Candidate*> hidden, Row& row) const {
    std::stable_sort(hidden.begin(), hidden.end(), [](const Candidate* a, const Candidate* b) {
      return a->mark->start_ps < b->mark->start_ps;
    });
    const size_t lane = row.lanes;
    double last_end = -kLabelGap;
    size_t first = 0;
    auto flush = [&](size_t end) {
      const std::string text = "+" + std::to_string(end - first) + " more";
      const double width = WidthOf(text);
      const double x = std::max(last_end + kLabelGap, LabelX(*hidden[first]->mark, width));
      std::string title = std::to_string(end - first) + " label(s) without room here:";
      for (size_t index = first; index < end && index < first + kMostHiddenNamed; ++index) {
        title += "\n" + hidden[index]->text;
      }
      if (end - first > kMostHiddenNamed) {
        title += "\nand " + std::to_string(end - first - kMostHiddenNamed) + " more";
      }
      row.labels.push_back({hidden[first]->mark, x, lane, text, true, std::move(title)});
      last_end = x + width;
    };
    for (size_t index = 1; index <= hidden.size(); ++index) {
      // A neighbour whose own "+N more" would touch this one's joins it.
      const std::string text = "+" + std::to_string(index - first) + " more";
      const double reach = LabelX(*hidden[first]->mark, WidthOf(text)) + WidthOf(text) + kLabelGap;
      if (index < hidden.size() && X(hidden[index]->mark->start_ps) < reach) continue;
      flush(index);
      first = index;
    }
    row.lanes = lane + 1;
  }

  // A labelled row takes the lanes its labels need, in time order. When more labels stand
  // together than the lanes hold, the ones a reader needs most (phases, installations, alarms)
  // are placed first, and a last lane says how many were left out where.
  Row Layout(const TimelineTrack& track, double y) const {
    Row row{&track, y, kPlainRowHeight, {}, 0};
    if (!Labelled(track.kind)) return row;
    const std::vector<Candidate> candidates = Candidates(track);
    std::vector<const Candidate*> order;
    order.reserve(candidates.size());
    for (const Candidate& candidate : candidates) order.push_back(&candidate);
    const size_t most = track.kind == TrackKind::kDevice ? kMostDeviceLanes : kMostLanes;
    if (!Place(order, most, row).empty()) {
      std::stable_sort(order.begin(), order.end(), [](const Candidate* a, const Candidate* b) {
        return a->priority < b->priority;
      });
      AddMore(Place(order, most - 1, row), row);
    }
    row.height = kBarTop + kBarHeight + static_cast<double>(row.lanes) * kLaneHeight + 6;
    return row;
  }

  void WriteAxis(double rows_bottom) {
    const double span_us =
        static_cast<double>(end_ps_) / emu::VirtualClock::kPicosecondsPerMicrosecond;
    const TimeUnit unit = UnitFor(span_us);
    const double span = span_us / unit.microseconds;
    // About ten ticks at 1, 2 or 5 times a power of ten.
    const double raw = span / 10;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
      step = factor * magnitude;
      if (step >= raw) break;
    }
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    out_ << "<g class=\"axis\">\n"
         << "<text x=\"" << kPlotLeft - 10 << "\" y=\"" << kAxisY - 6
         << "\" text-anchor=\"end\" fill=\"#444444\">virtual time (" << unit.name << ")</text>\n"
         << "<line x1=\"" << kPlotLeft << "\" y1=\"" << kAxisY << "\" x2=\"" << kPlotRight
         << "\" y2=\"" << kAxisY << "\" stroke=\"#444444\"/>\n";
    for (int tick = 0;; ++tick) {
      const double at = tick * step;
      if (at > span * 1.0001) break;
      const double x = kPlotLeft + at / span * kPlotWidth;
      char label[32];
      std::snprintf(label, sizeof(label), "%.*f", decimals, at);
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
      if (pending != nullptr && (std::floor(X(mark.start_ps)) != std::floor(X(pending->start_ps)) ||
                                 mark.alarm != pending->alarm)) {
        flush();
      }
      if (pending == nullptr) pending = &mark;
      ++count;
      last_ps = mark.start_ps;
    }
    flush();
    for (const Label& label : row.labels) {
      const char* colour = label.more ? "#666666" : label.mark->alarm ? kAlarmColour : "#222222";
      out_ << "<text class=\"" << (label.more ? "more" : "label") << "\" x=\"" << Number(label.x)
           << "\" y=\"" << Number(row.y + kBarTop + kBarHeight + (label.lane + 1) * kLaneHeight - 3)
           << "\" font-family=\"DejaVu Sans Mono, Menlo, monospace\" font-size=\"" << kLabelFontSize
           << "\" fill=\"" << colour << "\">" << Xml(label.text);
      if (label.more) out_ << "<title>" << Xml(label.title) << "</title>";
      out_ << "</text>\n";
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
    const double start = X(mark.start_ps);
    const double width =
        std::max(X(mark.end_ps) - start,
                 mark.category == MarkCategory::kPhase ? kShortestPhase : kShortestBar);
    // A phase widened at the end of the boot grows to the left, inside the plot.
    const double x = mark.category == MarkCategory::kPhase
                         ? std::max(kPlotLeft, std::min(start, kPlotRight - width))
                         : start;
    const char* colour = mark.alarm ? kAlarmColour : ColourOf(mark.category);
    if (!mark.alarm && mark.depth > 0) colour = kNestedPhaseColours[(mark.depth - 1) % 2];
    // A phase inside another is drawn inside its bar, narrower by the depth, so that both show.
    const double inset = std::min(kNestedPhaseInset * mark.depth, kBarHeight / 2 - 1);
    // Characters and messages back to back would merge into one bar without a seam between them.
    const char* seam = " stroke=\"#FFFFFF\" stroke-width=\"0.5\"";
    out_ << "<rect class=\"span\" x=\"" << Number(x) << "\" y=\"" << Number(row.y + kBarTop + inset)
         << "\" width=\"" << Number(width) << "\" height=\"" << Number(kBarHeight - 2 * inset)
         << "\" fill=\"" << colour << "\"" << seam << "><title>"
         << Xml(Title(mark, Microseconds(mark.start_ps) + " to " + Microseconds(mark.end_ps) +
                                " \u00B5s"))
         << "</title></rect>\n";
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
      x += 40 + 7.0 * static_cast<double>(std::string_view(entry.meaning).size());
    }
    // What the clock counts, which the bars' lengths follow.
    out_ << "<text class=\"clock\" x=\"" << Number(kPlotLeft) << "\" y=\"" << Number(y + 32)
         << "\" fill=\"#444444\">Virtual time: a service call takes none (calls made one after "
            "another share an instant); each port or MMIO access costs one bus access, "
         << Duration(timeline_.access_cost_ps()) << ".</text>\n"
         << "</g>\n";
  }

  std::ostream& out_;
  const Timeline& timeline_;
  uint64_t end_ps_;
};

}  // namespace

void WriteSvg(std::ostream& out, const Timeline& timeline) { Picture(out, timeline).Write(); }

}  // namespace runner
