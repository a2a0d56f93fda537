// Escaping and cutting of user text for the runner's messages.
#include "Tools/namebuffer-run/MessageText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

void AppendEscape(std::string& shown, const char* form, unsigned value) {
  char text[8];
  const int length = std::snprintf(text, sizeof text, form, value);
  shown.append(text, static_cast<size_t>(length));
}

// How a control character is shown.
void AppendControl(std::string& shown, uint32_t code) {
  switch (code) {
    case 0:
      shown += "\\0";
      return;
    case '\n':
      shown += "\\n";
      return;
    case '\r':
      shown += "\\r";
      return;
    case '\t':
      shown += "\\t";
      return;
    default:
      AppendEscape(shown, code < 0x80 ? "\\x%02x" : "\\u%04x", code);
  }
}

bool IsControl(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// How many bytes from `at` on are printable ASCII (0x20-0x7E), which a message shows as they
// stand, up to `most`. Eight bytes are tested at once: a byte below 0x20 borrows into its top bit
// when 0x20 is taken from it, one above 0x7E carries into it when 1 is added, and one above 0x7F
// has it already; a borrow or carry leaking into the next byte only happens beside such a byte,
// whose block is then walked byte by byte.
size_t PlainRun(std::string_view text, size_t at, size_t most) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kTops = 0x8080808080808080;
  const size_t end = at + std::min(most, text.size() - at);
  size_t next = at;
  while (end - next >= sizeof(uint64_t)) {
    uint64_t block = 0;
    std::memcpy(&block, text.data() + next, sizeof block);
    if (((block - 0x20 * kOnes) | block | (block + kOnes)) & kTops) break;
    next += sizeof block;
  }
  while (next < end && text[next] >= 0x20 && text[next] < 0x7F) ++next;
  return next - at;
}

}  // namespace

// Messages are built for every refused input a fuzzer feeds the reader: plain text is copied a
// run at a time and each other character appended in place.
std::string Printable(std::string_view text, size_t longest) {
  std::string shown;
  shown.reserve(std::min(text.size(), longest) + 3);
  size_t characters = 0;
  for (size_t at = 0; at < text.size();) {
    if (characters == longest) {
      shown += "...";
      return shown;
    }
    const size_t plain = PlainRun(text, at, longest - characters);
    if (plain > 0) {
      shown.append(text.data() + at, plain);
      at += plain;
      characters += plain;
      continue;
    }
    uint32_t code = 0;
    const size_t length = SequenceAt(text, at, code);
    if (length == 0) {
      AppendEscape(shown, "\\x%02x", static_cast<uint8_t>(text[at]));
      ++at;
    } else {
      if (IsControl(code)) {
        AppendControl(shown, code);
      } else {
        shown.append(text.data() + at, length);
      }
      at += length;
    }
    ++characters;
  }
  return shown;
}

std::string Quoted(std::string_view text) { return "\"" + Printable(text) + "\""; }

std::string ShownPath(std::string_view path) { return Printable(path, kLongestShownPath); }

std::string OneLineMessage(std::string_view text) {
  size_t kept = text.size();
  while (kept > 0 && (text[kept - 1] == ' ' || text[kept - 1] == '\n')) --kept;
  text = text.substr(0, kept);
  if (text.find('\n') == std::string_view::npos) return Printable(text, kLongestMessage);
  std::string spaced(text);
  for (char& ch : spaced) ch = ch == '\n' ? ' ' : ch;
  return Printable(spaced, kLongestMessage);
}

}  // namespace runner
