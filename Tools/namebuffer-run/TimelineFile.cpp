// The timeline's two forms behind one call.
#include "Tools/namebuffer-run/TimelineFile.h"

#include "Tools/namebuffer-run/TimelineJson.h"
#include "Tools/namebuffer-run/TimelineSvg.h"

namespace runner {

// The match is case-sensitive and looks only at the end of the path, so "boot.JSON" and an empty
// path both give nullopt, on which main opens no file and builds no timeline.
std::optional<TimelineFormat> TimelineFormatOf(std::string_view path) {
  if (path.ends_with(".json")) return TimelineFormat::kTraceEvents;
  if (path.ends_with(".svg")) return TimelineFormat::kSvg;
  return std::nullopt;
}

void WriteTimeline(std::ostream& out, const Timeline& timeline, TimelineFormat format) {
  switch (format) {
    case TimelineFormat::kTraceEvents:
      WriteTraceEvents(out, timeline);
      return;
    case TimelineFormat::kSvg:
      WriteSvg(out, timeline);
      return;
  }
}

}  // namespace runner
