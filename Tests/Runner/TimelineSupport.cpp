// Hand-made reports, the XML reader and the trace-event structure check of the timeline tests.
#include "Tests/Runner/TimelineSupport.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace runner_test {

// Both ports start from one `SerialPortState` and differ only in base. COM1 has to be present from
// here on: `Transmit`, `Overrun`, `ResetFifo` and `Build` dereference `report_.com1` without
// checking it.
ReportBuilder::ReportBuilder() {
  report_.target = emu::Target::kHost;
  report_.status = 0;
  emu::SerialPortState port{};
  port.base = kCom1;
  port.divisor = 1;
  port.lcr = 0x03;
  report_.com1 = port;
  port.base = 0x2F8;
  report_.com2 = port;
}

ReportBuilder& ReportBuilder::Access(emu::Space space, bool write, uint64_t address, uint64_t value,
                                     unsigned width, bool claimed) {
  // The access is stamped before the clock moves, so the first one is at 0 and the clock
  // afterwards shows when the next would happen. No other builder step moves the clock except
  // through here.
  report_.trace.push_back({now_ps_, space, write, width, address, value, claimed, false});
  Advance();
  return *this;
}

ReportBuilder& ReportBuilder::Transmit(std::string_view bytes) {
  std::vector<emu::SerialByte>& sent = report_.com1->timing.sent;
  for (const char character : bytes) {
    // The line lags behind the writes. `Transmit("AB")` on a new builder writes A at 0 and B at 1
    // us, but A holds the line until 10 us, so B is sent from 10 to 20 us.
    const uint64_t line_free = sent.empty() ? 0 : sent.back().end_ps;
    const uint64_t start = std::max(now_ps_, line_free);
    sent.push_back({static_cast<uint8_t>(character), start,
                    start + kCharacterUs * kPicosecondsPerMicrosecond, true});
    // Comes after the start time is worked out, because the write advances the clock. The cast
    // keeps a character above 0x7F from being sign-extended into the 64-bit value.
    Write(kCom1, static_cast<uint8_t>(character));
  }
  return *this;
}

ReportBuilder& ReportBuilder::Overrun(uint8_t byte) {
  // The byte never enters `sent`, so it takes no line time and does not delay later characters. It
  // is recorded before `Write` so that the loss and the access carry the same time.
  report_.com1->timing.lost.push_back({byte, now_ps_, true});
  return Write(kCom1, byte);
}

ReportBuilder& ReportBuilder::ResetFifo() {
  std::vector<emu::SerialByte>& sent = report_.com1->timing.sent;
  // Starts never decrease along `sent`, so the first character still waiting marks the whole tail
  // to discard. After `Transmit("ABC")` the clock is at 3 us and the starts are 0, 10 and 20 us: A
  // stays, B and C are lost. A character starting exactly now is kept.
  const auto queued = std::find_if(sent.begin(), sent.end(), [&](const emu::SerialByte& byte) {
    return byte.start_ps > now_ps_;
  });
  // The tail is copied to `lost` before the erase, which invalidates `queued`.
  for (auto byte = queued; byte != sent.end(); ++byte) {
    report_.com1->timing.lost.push_back({byte->byte, now_ps_, false});
  }
  sent.erase(queued, sent.end());
  return Write(kCom1 + 2, 0x07);
}

ReportBuilder& ReportBuilder::Call(std::string service, uint64_t status, bool injected,
                                   std::vector<std::pair<std::string, std::string>> arguments) {
  // Calls and events take the current time without advancing it, so several in a row share one
  // timestamp until the next access.
  report_.service_calls.push_back(
      {std::move(service), status, now_ps_, std::move(arguments), now_ps_, true, injected});
  return *this;
}

ReportBuilder& ReportBuilder::Event(std::string kind) {
  report_.events.push_back({now_ps_, std::move(kind), ""});
  return *this;
}

ReportBuilder& ReportBuilder::Halted(std::string how) {
  // A halted report carries no status, so the success set by the constructor is taken away.
  report_.status.reset();
  report_.halted = emu::HaltNamed(how);
  return *this;
}

ReportBuilder& ReportBuilder::WithoutCom2() {
  report_.com2.reset();
  return *this;
}

ReportBuilder& ReportBuilder::WithoutTrace() {
  // Only a flag: accesses still advance the clock and may be added before or after this call,
  // since `Build` drops the trace from its copy.
  trace_ = false;
  return *this;
}

emu::BootReport ReportBuilder::Build() const {
  // Working on a copy leaves the builder unchanged, so it can be built again or extended without
  // COM1's text being appended twice.
  emu::BootReport report = report_;
  if (!trace_) report.trace.clear();
  // The time of the last access plus one step, not the end of transmission: after `Transmit("A")`
  // it is 1 us although the character leaves the line at 10 us.
  report.time_us = static_cast<double>(now_ps_) / kPicosecondsPerMicrosecond;
  for (const emu::SerialByte& byte : report.com1->timing.sent) {
    if (byte.on_line) report.com1->text += static_cast<char>(byte.byte);
  }
  // Counts overruns and characters discarded by a FIFO reset alike, as both are put in
  // `timing.lost`.
  report.com1->lost_bytes = report.com1->timing.lost.size();
  return report;
}

namespace {

// A recursive-descent reader of the XML that SVG files use: elements, attributes, text,
// character and the five predefined entity references, comments and the declaration.
class XmlReader {
 public:
  explicit XmlReader(std::string_view document) : document_(document) {}

  XmlElement Document() {
    SkipMisc();
    if (!Starts("<")) Fail("no root element");
    XmlElement root = Element();
    SkipMisc();
    if (at_ != document_.size()) Fail("content after the root element");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("XML: " + what + " at offset " + std::to_string(at_));
  }
  // `at_` never passes the end of the document, which `substr` requires. At the end the rest is
  // empty and no non-empty text matches.
  bool Starts(std::string_view text) const { return document_.substr(at_).starts_with(text); }
  void Expect(std::string_view text) {
    if (!Starts(text)) Fail("expected \"" + std::string(text) + "\"");
    at_ += text.size();
  }
  void SkipSpace() {
    while (at_ < document_.size() &&
           std::string_view(" \t\r\n").find(document_[at_]) != std::string_view::npos) {
      ++at_;
    }
  }
  void SkipPast(std::string_view end) {
    const size_t found = document_.find(end, at_);
    // `at_` has not moved yet, so the reported offset is where the unterminated construct begins.
    if (found == std::string_view::npos) Fail("unterminated \"" + std::string(end) + "\"");
    at_ = found + end.size();
  }
  // The declaration, comments and white space around the root.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (Starts("<?")) {
        SkipPast("?>");
      } else if (Starts("<!--")) {
        SkipPast("-->");
      } else {
        return;
      }
    }
  }
  std::string Name() {
    const size_t start = at_;
    while (at_ < document_.size() &&
           (std::isalnum(static_cast<unsigned char>(document_[at_])) != 0 ||
            std::string_view("_:-.").find(document_[at_]) != std::string_view::npos)) {
      ++at_;
    }
    if (at_ == start) Fail("expected a name");
    return std::string(document_.substr(start, at_ - start));
  }
  // Text up to `stop`, with references resolved.
  std::string CharacterData(char stop) {
    std::string text;
    while (at_ < document_.size() && document_[at_] != stop) {
      const char character = document_[at_];
      // Reached only for attribute values, because in element text '<' is the stop character and
      // ends the loop first.
      if (character == '<') Fail("'<' in character data");
      if (character != '&') {
        text += character;
        ++at_;
        continue;
      }
      const size_t end = document_.find(';', at_);
      if (end == std::string_view::npos) Fail("bare '&'");
      const std::string_view entity = document_.substr(at_ + 1, end - at_ - 1);
      static const std::map<std::string_view, char> kPredefined = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      if (const auto found = kPredefined.find(entity); found != kPredefined.end()) {
        text += found->second;
      } else if (entity.starts_with("#")) {
        const bool hex = entity.starts_with("#x");
        const std::string digits(entity.substr(hex ? 2 : 1));
        // Checked beforehand because `stoul` would accept leading spaces or a sign and ignore
        // trailing junk.
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                           : "0123456789") != std::string::npos) {
          Fail("bad character reference");
        }
        const unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
        // Only ASCII is reproduced: `&#65;` becomes "A", while `&#x2014;` becomes "?", so a test
        // cannot tell such characters apart in the parsed text.
        text += code < 0x80 ? std::string(1, static_cast<char>(code)) : "?";
      } else {
        Fail("unknown entity &" + std::string(entity) + ";");
      }
      at_ = end + 1;
    }
    return text;
  }
  // Entered with `at_` on the '<' of a start tag and left just past the matching end tag or "/>".
  // Children are read by recursion, so the call depth follows the nesting of the document.
  XmlElement Element() {
    Expect("<");
    XmlElement element;
    element.name = Name();
    for (;;) {
      SkipSpace();
      if (Starts("/>")) {
        at_ += 2;
        return element;
      }
      if (Starts(">")) {
        ++at_;
        break;
      }
      const std::string attribute = Name();
      SkipSpace();
      Expect("=");
      SkipSpace();
      if (at_ >= document_.size() || (document_[at_] != '"' && document_[at_] != '\'')) {
        Fail("unquoted value of " + attribute);
      }
      // The opening quote is remembered so that the other kind may appear inside the value.
      const char quote = document_[at_++];
      std::string value = CharacterData(quote);
      Expect(std::string_view(&quote, 1));
      if (!element.attributes.emplace(attribute, std::move(value)).second) {
        Fail("attribute " + attribute + " given twice");
      }
    }
    for (;;) {
      if (at_ >= document_.size()) Fail("<" + element.name + "> never closed");
      // The longer prefixes are tested first, since a plain "<" would match end tags and comments
      // too.
      if (Starts("</")) {
        at_ += 2;
        if (Name() != element.name) Fail("</...> does not close <" + element.name + ">");
        SkipSpace();
        Expect(">");
        return element;
      }
      if (Starts("<!--")) {
        SkipPast("-->");
      } else if (Starts("<")) {
        element.children.push_back(Element());
      } else {
        // Pieces of text around children are joined: `<t>a<b/>c</t>` gives "ac", and where the
        // child stood is not kept.
        element.text += CharacterData('<');
      }
    }
  }

  std::string_view document_;
  size_t at_ = 0;
};

void CollectAll(const XmlElement& element, const std::string& name, const std::string& css_class,
                std::vector<const XmlElement*>& found) {
  // The class attribute is compared whole, so an element of class "a b" is not found by "a".
  // Adding an element before its children gives document order.
  if (element.name == name && (css_class.empty() || element.Attribute("class") == css_class)) {
    found.push_back(&element);
  }
  for (const XmlElement& child : element.children) CollectAll(child, name, css_class, found);
}

// A track's spans must nest as calls do: each inside the one it starts in, or after its end.
void ExpectNested(std::vector<const nlohmann::json*> spans, int track) {
  std::sort(spans.begin(), spans.end(), [](const nlohmann::json* a, const nlohmann::json* b) {
    const double a_ts = (*a)["ts"].get<double>();
    const double b_ts = (*b)["ts"].get<double>();
    // Of spans that start together the longer goes first, as the outer one. With 0-4 ahead of
    // 0-10, the longer would be reported as overlapping.
    if (a_ts != b_ts) return a_ts < b_ts;
    return (*a)["dur"].get<double>() > (*b)["dur"].get<double>();
  });
  constexpr double kSlack = 1e-6;  // a picosecond in microseconds
  // A stack of the ends of the spans enclosing the current start. For 0-10, 2-5 and 6-12, the
  // third pops 5 and is then measured against 10, where 12 fails.
  std::vector<double> open_ends;
  for (const nlohmann::json* span : spans) {
    const double start = (*span)["ts"].get<double>();
    const double end = start + (*span)["dur"].get<double>();
    while (!open_ends.empty() && open_ends.back() <= start + kSlack) open_ends.pop_back();
    if (!open_ends.empty()) {
      EXPECT_LE(end, open_ends.back() + kSlack)
          << "track " << track << ": " << span->dump() << " overlaps the span it starts in";
    }
    open_ends.push_back(end);
  }
}

}  // namespace

XmlElement ParseXml(std::string_view document) { return XmlReader(document).Document(); }

std::vector<const XmlElement*> FindAll(const XmlElement& root, const std::string& name,
                                       const std::string& css_class) {
  std::vector<const XmlElement*> found;
  // The pointers lead into `root`'s own tree, so it must outlive the result and stay unmodified.
  CollectAll(root, name, css_class, found);
  return found;
}

void ExpectWellFormedTraceEvents(const nlohmann::json& file) {
  ASSERT_TRUE(file.is_object());
  ASSERT_TRUE(file.contains("traceEvents") && file["traceEvents"].is_array()) << file.dump();
  // Tracks are told apart by `tid` alone; the same `tid` under two `pid` values counts as one
  // track.
  std::set<int> named;
  std::set<int> used;
  std::map<int, std::vector<const nlohmann::json*>> spans;
  for (const nlohmann::json& event : file["traceEvents"]) {
    ASSERT_TRUE(event.is_object()) << event;
    ASSERT_TRUE(event.contains("ph") && event["ph"].is_string()) << event;
    ASSERT_TRUE(event.contains("ts") && event["ts"].is_number()) << event;
    ASSERT_TRUE(event.contains("pid") && event["pid"].is_number_integer()) << event;
    ASSERT_TRUE(event.contains("tid") && event["tid"].is_number_integer()) << event;
    ASSERT_TRUE(event.contains("name") && event["name"].is_string()) << event;
    EXPECT_GE(event["ts"].get<double>(), 0.0) << event;
    const std::string phase = event["ph"];
    const int track = event["tid"];
    if (phase == "M") {
      if (event["name"] == "thread_name") {
        ASSERT_TRUE(event["args"]["name"].is_string()) << event;
        EXPECT_FALSE(event["args"]["name"].get<std::string>().empty()) << event;
        EXPECT_TRUE(named.insert(track).second) << "track " << track << " named twice";
      }
      // Metadata does not count as use, so a track may be named and hold no events.
      continue;
    }
    used.insert(track);
    EXPECT_TRUE(event.contains("cat") && event["cat"].is_string()) << event;
    if (phase == "X") {
      ASSERT_TRUE(event.contains("dur") && event["dur"].is_number()) << "an open span: " << event;
      EXPECT_GE(event["dur"].get<double>(), 0.0) << event;
      spans[track].push_back(&event);
    } else {
      EXPECT_EQ(phase, "i") << event;
      EXPECT_EQ(event.value("s", ""), "t") << "an instant not of its track: " << event;
    }
  }
  // Checked only after the whole file is read, because a track's name may come after its events.
  for (const int track : used) EXPECT_TRUE(named.contains(track)) << "track " << track;
  for (const auto& [track, list] : spans) ExpectNested(list, track);
}

std::vector<nlohmann::json> EventsOnTrack(const nlohmann::json& file, const std::string& track) {
  // The name is looked up in a pass of its own, as it may follow the events. The fields are read
  // unchecked, so the file must already have the structure `ExpectWellFormedTraceEvents` tests.
  int tid = -1;
  for (const nlohmann::json& event : file["traceEvents"]) {
    if (event["ph"] == "M" && event["name"] == "thread_name" && event["args"]["name"] == track) {
      tid = event["tid"];
    }
  }
  std::vector<nlohmann::json> events;
  for (const nlohmann::json& event : file["traceEvents"]) {
    if (event["ph"] != "M" && event["tid"] == tid) events.push_back(event);
  }
  return events;
}

}  // namespace runner_test
