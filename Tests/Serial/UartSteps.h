// The accesses of a call as a person reads them: UART register accesses by console and register
// name ("A w LCR 0x80"), waits on the line status folded into one step, everything else by bus
// and address. Tests compare such steps where the order of accesses is the contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Machine/AccessLog.h"
#include "Tests/Serial/ConsoleRig.h"

namespace serial_test {

// A UART register access, decoded against the layout.
struct UartAccess {
  char console;  // 'A' (0x3F8) or 'B' (0x2F8)
  unsigned reg;  // register number: offset / stride
  bool write;
  uint8_t value;
};

// The register access `access` is, or empty when it lies in neither console's registers.
std::optional<UartAccess> DecodeUartAccess(const emu::Access& access, const RegisterLayout& layout);

// One step per access, except that consecutive reads of one console's LSR make one step
// "A poll LSR =0x60" with the value the last of them returned. Register names follow each
// console's DLAB as the LCR writes in `accesses` set it (clear at the start).
std::vector<std::string> Steps(const std::vector<emu::Access>& accesses,
                               const RegisterLayout& layout);

// The steps only of accesses to console `console` (other steps dropped, polls still folded).
std::vector<std::string> ConsoleSteps(const std::vector<emu::Access>& accesses,
                                      const RegisterLayout& layout, char console);

// Step texts, for building expected sequences.
std::string Hex(uint64_t value);
std::string MarkerReadStep(uint8_t marker);  // the platform marker read at 0x800000FC

// What a write of `bytes` does after the marker read when every wait is met at once: per burst
// of `burst_size` bytes, the IIR read at the first console (reading `iir`), TEMT waits on both
// consoles (ending at 0x60), then each byte to the first console and then to the second.
std::vector<std::string> BurstSteps(std::string_view bytes, size_t burst_size, uint8_t iir);

}  // namespace serial_test
