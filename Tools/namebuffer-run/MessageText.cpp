// Escaping and cutting of user text for the runner's messages.
#include "Tools/namebuffer-run/MessageText.h"

#include <cstdint>
#include <cstdio>

namespace runner {
namespace {

// The length of the UTF-8 sequence that starts `text` at `at` and its code point; 0 when the bytes
// there are not one (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
size_t SequenceAt(std::string_view text, size_t at, uint32_t& code) {
  const auto lead = static_cast<uint8_t>(text[at]);
  size_t length = 0;
  uint32_t least = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t next = 1; next < length; ++next) {
    const auto byte = static_cast<uint8_t>(text[at + next]);
    if ((byte & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string Escape(const char* form, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, form, value);
  return text;
}

// How a control character is shown.
std::string Control(uint32_t code) {
  switch (code) {
    case 0:
      return "\\0";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return code < 0x80 ? Escape("\\x%02x", code) : Escape("\\u%04x", code);
  }
}

bool IsControl(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

std::string Printable(std::string_view text, size_t longest) {
  std::string shown;
  size_t characters = 0;
  for (size_t at = 0; at < text.size();) {
    if (characters == longest) return shown + "...";
    uint32_t code = 0;
    const size_t length = SequenceAt(text, at, code);
    if (length == 0) {
      shown += Escape("\\x%02x", static_cast<uint8_t>(text[at]));
      ++at;
    } else {
      shown += IsControl(code) ? Control(code) : std::string(text.substr(at, length));
      at += length;
    }
    ++characters;
  }
  return shown;
}

std::string Quoted(std::string_view text) { return "\"" + Printable(text) + "\""; }

std::string ShownPath(std::string_view path) { return Printable(path, kLongestShownPath); }

std::string OneLineMessage(std::string_view text) {
  std::string spaced(text);
  for (char& ch : spaced) ch = ch == '\n' ? ' ' : ch;
  while (!spaced.empty() && spaced.back() == ' ') spaced.pop_back();
  return Printable(spaced, kLongestMessage);
}

}  // namespace runner
