// Numbers as the command line gives them: "0x" and hex digits, or decimal digits.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace runner {

// The whole of `digits` as one unsigned number in `base`; empty on anything else, a sign, an empty
// text and overflow included.
inline std::optional<uint64_t> WholeNumber(std::string_view digits, int base) {
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  if (digits.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "0x1F" / "0X1F" or "31", at most `max`; empty when the text is neither or the value is larger.
inline std::optional<uint64_t> ParseUnsigned(std::string_view text,
                                             uint64_t max = std::numeric_limits<uint64_t>::max()) {
  const std::optional<uint64_t> value = text.starts_with("0x") || text.starts_with("0X")
                                            ? WholeNumber(text.substr(2), 16)
                                            : WholeNumber(text, 10);
  if (!value.has_value() || *value > max) return std::nullopt;
  return value;
}

}  // namespace runner
