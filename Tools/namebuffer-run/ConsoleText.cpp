// Byte-for-byte renderings of console output; nothing here interprets what the module meant.
#include "Tools/namebuffer-run/ConsoleText.h"

#include <cstdio>

#include "Emulator/Devices/Uart16550.h"

namespace runner {
namespace {

constexpr char kCarriageReturn = '\r';
// Printable ASCII: space to tilde.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
// A byte of 0x80 and above, taken as the code point of its value, is two UTF-8 bytes: a lead byte
// with its top two bits, a continuation byte with its low six.
constexpr unsigned char kFirstNonAscii = 0x80;
constexpr unsigned char kUtf8TwoByteLead = 0xC0;
constexpr unsigned char kUtf8Continuation = 0x80;
constexpr unsigned kUtf8ContinuationBits = 6;
constexpr unsigned char kUtf8ContinuationMask = (1u << kUtf8ContinuationBits) - 1;
constexpr char kLineFeed = '\n';

void AppendEscaped(std::string& out, unsigned char byte) {
  if (byte == '\\') {
    out += "\\\\";
  } else if (byte >= kFirstPrintable && byte < kDelete) {
    out += static_cast<char>(byte);
  } else {
    char text[5];
    std::snprintf(text, sizeof(text), "\\x%02X", byte);
    out += text;
  }
}

}  // namespace

std::string CodePoints(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char character : bytes) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte < kFirstNonAscii) {
      out += character;
    } else {
      out += static_cast<char>(kUtf8TwoByteLead | (byte >> kUtf8ContinuationBits));
      out += static_cast<char>(kUtf8Continuation | (byte & kUtf8ContinuationMask));
    }
  }
  return out;
}

std::string Escaped(std::string_view bytes) {
  std::string out;
  for (const char character : bytes) AppendEscaped(out, static_cast<unsigned char>(character));
  return out;
}

std::vector<std::string> TerminalLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Only a CR directly before an LF is swallowed; any other CR is escaped as \x0D. "a\r\nb\n"
    // gives the lines "a" and "b\x0A".
    if (bytes[i] == kCarriageReturn && i + 1 < bytes.size() && bytes[i + 1] == kLineFeed) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      line.clear();
      ++i;
      continue;
    }
    AppendEscaped(line, static_cast<unsigned char>(bytes[i]));
    if (bytes[i] == kLineFeed) {
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  // Input that is empty or ends with a line end adds no empty last line.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string FrameFormat(uint8_t lcr) {
  const bool parity = (lcr & UART_LCR_PEN) != 0;
  const bool even = (lcr & UART_LCR_EPS) != 0;
  const bool stick = (lcr & UART_LCR_STICK_PARITY) != 0;
  // Stick parity sends the inverse of the even bit: 1 (mark) for odd, 0 (space) for even.
  const char parity_letter = !parity ? 'N' : stick ? (even ? 'S' : 'M') : (even ? 'E' : 'O');
  const unsigned stop_halves = emu::Uart16550::StopBitHalves(lcr);
  const char* stop_bits = stop_halves == 2 ? "1" : stop_halves == 3 ? "1.5" : "2";
  return std::to_string(emu::Uart16550::DataBits(lcr)) + parity_letter + stop_bits;
}

}  // namespace runner
