// Trace-event JSON, one event per line so that a person can read the file too.
#include "Tools/namebuffer-run/TimelineJson.h"

#include <nlohmann/json.hpp>
#include <string>

#include "Emulator/Machine/VirtualClock.h"

namespace runner {
namespace {

using Json = nlohmann::ordered_json;

// Every track of the one boot lies in one process.
constexpr int kProcess = 1;

// Converted to double before dividing, so the part below a microsecond survives: 1,500,000 ps
// gives 1.5.
double Microseconds(uint64_t picoseconds) {
  return static_cast<double>(picoseconds) / emu::VirtualClock::kPicosecondsPerMicrosecond;
}

// One `first` is shared by all the events of a document: the comma goes before every event but the
// first, so none trails before the closing bracket. The replace handler puts U+FFFD for bytes that
// are not UTF-8, where dump would otherwise throw with the file half written.
void WriteEvent(std::ostream& out, const Json& event, bool& first) {
  out << (first ? "\n" : ",\n") << event.dump(-1, ' ', false, Json::error_handler_t::replace);
  first = false;
}

Json Metadata(const char* name, int thread, Json args) {
  return Json{{"ph", "M"}, {"pid", kProcess}, {"tid", thread},
              {"ts", 0},   {"name", name},    {"args", std::move(args)}};
}

}  // namespace

void WriteTraceEvents(std::ostream& out, const Timeline& timeline) {
  const Json other{{"title", timeline.title()},
                   {"clock", "virtual time, microseconds since the image entry was called"}};
  // The outer object is opened by hand because its array is streamed; the last line of this
  // function closes both.
  out << "{\"displayTimeUnit\":\"ms\",\"otherData\":"
      << other.dump(-1, ' ', false, Json::error_handler_t::replace) << ",\"traceEvents\":[";
  bool first = true;
  WriteEvent(out, Metadata("process_name", 0, Json{{"name", timeline.title()}}), first);
  const std::vector<TimelineTrack>& tracks = timeline.tracks();
  for (size_t index = 0; index < tracks.size(); ++index) {
    // Must agree with the thread number in the loop below, or marks land under another track's
    // name. Thread 0 carries only the process name.
    const int thread = static_cast<int>(index) + 1;
    WriteEvent(out, Metadata("thread_name", thread, Json{{"name", tracks[index].name}}), first);
    WriteEvent(out, Metadata("thread_sort_index", thread, Json{{"sort_index", index}}), first);
  }
  for (size_t index = 0; index < tracks.size(); ++index) {
    const int thread = static_cast<int>(index) + 1;
    for (const TimelineMark& mark : tracks[index].marks) {
      std::string category(CategoryName(mark.category));
      // Categories are a comma-separated list in this format, so a viewer can filter on "alarm"
      // alone.
      if (mark.alarm) category += ",alarm";
      Json event{{"ph", mark.instant ? "i" : "X"},
                 {"pid", kProcess},
                 {"tid", thread},
                 {"ts", Microseconds(mark.start_ps)}};
      if (mark.instant) {
        event["s"] = "t";
      } else {
        event["dur"] = Microseconds(mark.end_ps - mark.start_ps);
      }
      event["name"] = timeline.Name(mark);
      event["cat"] = std::move(category);
      event["args"] = timeline.Args(mark);
      WriteEvent(out, event, first);
    }
  }
  out << "\n]}\n";
}

}  // namespace runner
