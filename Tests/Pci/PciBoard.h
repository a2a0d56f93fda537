// PCI topologies for the serial device search's boot tests: bridges and UART functions as a
// scenario describes them, the module variants that walk them, and the search's configuration
// accesses as readable steps.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Support/BootHelpers.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing::pci {

// A build of the module with a device list (Variants/CMakeLists.txt).
struct PciModule {
  const char* name;
  const char* host;
  const char* image;
  bool memory;  // PcdSerialUseMmio: memory BARs, windows and UART registers (32-bit, stride 4)
};

extern const PciModule kIoOneBridge;          // bridge 0:1C.0, UART at 0 of its bus (PMCSR 0x40)
extern const PciModule kIoTwoBridges;         // then a bridge at 0 (PMCSR 0x80) and the UART below
extern const PciModule kIoTwoPoweredBridges;  // as kIoTwoBridges, the root bridge's PMCSR at 0x80
extern const PciModule kIoOnBus0;             // the UART at 0:1E.0 without a power register
extern const PciModule kMemoryOneBridge;      // as kIoOneBridge, in memory space
extern const PciModule kMemoryOnBus0;         // the UART at 0:1E.0, PMCSR 0x44, in memory space
extern const PciModule kIoHighFunctions;      // bridge 0:1C.4, UART at function 6 of its bus (0x40)
inline constexpr uint64_t kIoRegisterBase = 0xE000;          // the I/O variants' setting
inline constexpr uint64_t kMemoryRegisterBase = 0xD0000000;  // the memory variants'

inline constexpr PciFunction kRootBridge{.bus = 0, .device = 0x1C};
inline constexpr PciFunction kBus0Uart{.bus = 0, .device = 0x1E};

// A bridge's bus numbers, with decoding of both spaces enabled at reset unless `command` says
// otherwise.
PciFunctionSpec Bridge(PciFunction at, uint8_t secondary, uint8_t subordinate,
                       uint16_t command = 0x0003);
// I/O window registers 0x1C/0x1D (bits 7:4 address bits 15:12, low nibble 1: 32-bit decode) and
// their upper 16 bits at 0x30/0x32.
PciFunctionSpec& WithIoWindow(PciFunctionSpec& bridge, uint8_t base, uint8_t limit,
                              uint16_t base_upper = 0, uint16_t limit_upper = 0);
// Memory window registers 0x20/0x22 (bits 15:4 address bits 31:20).
PciFunctionSpec& WithMemoryWindow(PciFunctionSpec& bridge, uint16_t base, uint16_t limit);
PciFunctionSpec& WithPowerState(PciFunctionSpec& function, uint16_t pmcsr, uint8_t state);

// A 16550 function whose UART answers behind BAR `uart`, with the stride of `module`.
PciFunctionSpec Uart(PciFunction at, std::vector<PciBarSpec> bars, unsigned uart,
                     const PciModule& module);

// The boot every row makes: the name buffer's allocation fails and its report is printed, so that
// the console has something to send (ReportedAllocationFailureText () is what it sends).
Scenario ReportingScenario(const PciModule& module, std::vector<PciFunctionSpec> functions);

// One configuration access of the search: its kind and width, and the ECAM offset (the
// PCI_LIB_ADDRESS form) it reaches.
struct ConfigStep {
  char op;  // 'r' or 'w'
  unsigned width;
  uint64_t offset;
  friend bool operator==(const ConfigStep&, const ConfigStep&) = default;
};
void PrintTo(const ConfigStep& step, std::ostream* out);

constexpr uint64_t ConfigOffset(const PciFunction& at, uint16_t reg) {
  return uint64_t{at.bus} << 20 | uint64_t{at.device} << 15 | uint64_t{at.function} << 12 | reg;
}
inline ConfigStep Read(unsigned width, const PciFunction& at, uint16_t reg) {
  return {'r', width, ConfigOffset(at, reg)};
}
inline ConfigStep Write(unsigned width, const PciFunction& at, uint16_t reg) {
  return {'w', width, ConfigOffset(at, reg)};
}
// A combining access (PciOr16, PciAnd16): a read, then a write of the same register.
std::vector<ConfigStep> Modify16(const PciFunction& at, uint16_t reg);
std::vector<ConfigStep> Concat(std::initializer_list<std::vector<ConfigStep>> parts);

// The configuration accesses of the first search: those of the console's initialisation up to its
// CMOS read (or, when the search fails, up to the debug library's CMOS read that follows).
std::vector<ConfigStep> FirstSearchSteps(const BootReport& report);

// The bytes written at `address` of `space`, in order.
std::string BytesWrittenAt(const BootReport& report, Space space, uint64_t address);

// The scenario's function at `at` in the report (a test failure when it is not there).
const PciFunctionState* FunctionIn(const BootReport& report, const PciFunction& at);

}  // namespace emu::testing::pci
