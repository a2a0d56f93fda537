// User text as a refusal shows it: control characters escaped, long values cut, so that a message
// stays one short line that cannot drive the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runner {

// How much of one value a message shows: enough to recognise it.
inline constexpr size_t kLongestShownValue = 48;
// A file name is shown longer, as its last part tells the file.
inline constexpr size_t kLongestShownPath = 160;
// A whole message, whatever it quotes.
inline constexpr size_t kLongestMessage = 400;

// `text` with every control character (C0, DEL, C1) written as an escape (\0, \r, \n, \t, \x1b,
// \u009b) and every byte that is not UTF-8 as \xNN; cut after `longest` characters with "...",
// never inside a character.
std::string Printable(std::string_view text, size_t longest = kLongestShownValue);

// `text` in double quotes, as Printable shows it: the one way a refusal echoes what it refuses.
std::string Quoted(std::string_view text);

// A file name as a message shows it.
std::string ShownPath(std::string_view path);

// A whole message as one bounded line: line breaks become spaces, the rest as Printable shows it.
std::string OneLineMessage(std::string_view text);

}  // namespace runner
