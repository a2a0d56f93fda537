// The timeline in the trace-event JSON format, which the common trace viewers open as it is.
#pragma once

#include <ostream>

#include "Tools/namebuffer-run/Timeline.h"

namespace runner {

// One JSON object: "traceEvents" holds a metadata event naming the boot (process 1) and each track
// (thread N + 1 for track N, with its place as the sort index), then every mark of every track: a
// span as a complete event ("X", with "dur"), an instant as a thread-scoped instant ("i"). Times
// are virtual microseconds since the image entry was called; "cat" is the mark's category, with
// ",alarm" after it for what a reader must not miss. Written as it goes, so that a boot of millions
// of accesses never stands in memory as one JSON value.
void WriteTraceEvents(std::ostream& out, const Timeline& timeline);

}  // namespace runner
