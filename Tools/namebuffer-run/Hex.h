// The report's one form for statuses and addresses: "0x" and 16 upper-case hex digits.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace runner {

inline std::string Hex64(uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof(text), "0x%016" PRIX64, value);
  return text;
}

}  // namespace runner
