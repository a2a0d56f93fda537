// The report's one form for statuses and addresses: "0x" and 16 upper-case hex digits, written by
// the platform's hex writer so that the runner's reports and the platform's texts agree.
#pragma once

#include <cstdint>
#include <string>

#include "Emulator/Services/HexText.h"

namespace runner {

inline std::string Hex64(uint64_t value) { return emu::HexText(value); }

}  // namespace runner
