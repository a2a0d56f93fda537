// The file --timeline writes: its form chosen by the name's extension.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "Tools/namebuffer-run/Timeline.h"

namespace runner {

enum class TimelineFormat { kTraceEvents, kSvg };

// ".json": trace-event JSON; ".svg": an SVG picture; empty for any other name.
std::optional<TimelineFormat> TimelineFormatOf(std::string_view path);

// Writes `timeline` in `format`; the caller checks the stream.
void WriteTimeline(std::ostream& out, const Timeline& timeline, TimelineFormat format);

}  // namespace runner
