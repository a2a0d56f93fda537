// The accesses of a call as a person reads them: UART register accesses by console and register
// name ("A w LCR 0x80"), waits on the line status folded into one step, everything else by bus
// and address. Tests compare such steps where the order of accesses is the contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/AccessLog.h"
#include "Tests/Serial/ConsoleRig.h"

namespace serial_test {

// What IIR reads with the FIFOs on and no interrupt pending, in 16-byte and in 64-byte mode.
inline constexpr uint8_t kIirFifosOn = UART_IIR_FIFOS_ENABLED | UART_IIR_NO_INTERRUPT_PENDING;
inline constexpr uint8_t kIirFifos64On = kIirFifosOn | UART_IIR_FIFO64;

// A UART register access, decoded against the layout.
struct UartAccess {
  char console;  // 'A' (COM1) or 'B' (COM2)
  unsigned reg;  // register number: offset / stride
  bool write;
  uint8_t value;
};

// The console whose register window holds `address` in the layout, whatever the bus.
std::optional<char> ConsoleAt(uint64_t address, const RegisterLayout& layout);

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

// Filters of steps: only those at a console's registers, and only the FCR writes among them.
std::vector<std::string> UartStepsOnly(std::vector<std::string> steps);
std::vector<std::string> FcrWrites(const std::vector<std::string>& steps);

// Step texts, for building expected sequences.
std::string Hex(uint64_t value);
std::string UartStep(char console, bool write, std::string_view reg, uint8_t value);
std::string PollStep(char console, uint8_t lsr);  // the folded LSR reads
std::string MarkerReadStep(uint8_t marker);       // the platform marker read at 0x800000FC
std::vector<std::string> Concat(std::vector<std::string> first,
                                const std::vector<std::string>& second);

// The wait until both transmitters are empty: LSR polls at the first console, then the second.
std::vector<std::string> TransmittersEmptySteps();

// What a write of `bytes` does after the marker read when every wait is met at once: per burst
// of `burst_size` bytes, the IIR read at the first console (reading `iir`), the wait until both
// transmitters are empty, then each byte to the first console and then to the second.
std::vector<std::string> BurstSteps(std::string_view bytes, size_t burst_size, uint8_t iir);

}  // namespace serial_test
