// The timeline as an SVG picture for a person: a row per track, spans as bars, instants as ticks,
// under a time axis in microseconds.
#pragma once

#include <ostream>

#include "Tools/namebuffer-run/Timeline.h"

namespace runner {

// One standalone SVG document. Each row is a <g class="track"> whose first <text> names the track;
// a span is a <rect class="span">, an instant a <line class="instant">, each with a <title> that
// a viewer shows on hover. The labels of phases, events, calls and messages (a message's text) are
// <text class="label"> elements in lanes under their row's bars, so that none covers another;
// instants that fall on the same pixel of a row are drawn as one tick whose title counts them, so
// that a picture of millions of accesses stays small. The axis is a <g class="axis">.
void WriteSvg(std::ostream& out, const Timeline& timeline);

}  // namespace runner
