// The bytes a console or a debug sink received, made fit for each report form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// Each byte as the code point of the same value, in UTF-8 (0xE9 becomes U+00E9), so that any byte
// string survives a JSON report unchanged and a reader gets the bytes back one to one.
std::string CodePoints(std::string_view bytes);

// Printable ASCII as it is, the backslash doubled, every other byte as \xNN: one line of text
// whatever the bytes were.
std::string Escaped(std::string_view bytes);

// The lines a terminal shows for `bytes`: CR LF ends a line; a lone LF ends one too but shows
// as \x0A, since a real terminal would step down without returning; other control bytes and bytes
// from 0x7F on are escaped as by Escaped(). An unfinished last line is a line of its own.
std::vector<std::string> TerminalLines(std::string_view bytes);

// The line control register's frame in the usual short form: data bits, parity (N, O, E, or M and
// S for stick parity), stop bits. 0x03 is "8N1", 0x1B "8E1", 0x04 "5N1.5".
std::string FrameFormat(uint8_t lcr);

}  // namespace runner
