// PCI topologies and steps of the serial device search's boot tests.
#include "Tests/Pci/PciBoard.h"

#include <cstdio>

#include "Emulator/Devices/PciExpressConfigSpace.h"

namespace emu::testing::pci {

const PciModule kIoOneBridge{.name = "IoOneBridge",
                             .host = NAMEBUFFER_PciIoOneBridge,
                             .image = NAMEBUFFER_PciIoOneBridge_IMAGE,
                             .memory = false};
const PciModule kIoTwoBridges{.name = "IoTwoBridges",
                              .host = NAMEBUFFER_PciIoTwoBridges,
                              .image = NAMEBUFFER_PciIoTwoBridges_IMAGE,
                              .memory = false};
const PciModule kIoTwoPoweredBridges{.name = "IoTwoPoweredBridges",
                                     .host = NAMEBUFFER_PciIoTwoPoweredBridges,
                                     .image = NAMEBUFFER_PciIoTwoPoweredBridges_IMAGE,
                                     .memory = false};
const PciModule kIoOnBus0{.name = "IoOnBus0",
                          .host = NAMEBUFFER_PciIoOnBus0,
                          .image = NAMEBUFFER_PciIoOnBus0_IMAGE,
                          .memory = false};
const PciModule kMemoryOneBridge{.name = "MemoryOneBridge",
                                 .host = NAMEBUFFER_PciMemoryOneBridge,
                                 .image = NAMEBUFFER_PciMemoryOneBridge_IMAGE,
                                 .memory = true};
const PciModule kMemoryOnBus0{.name = "MemoryOnBus0",
                              .host = NAMEBUFFER_PciMemoryOnBus0,
                              .image = NAMEBUFFER_PciMemoryOnBus0_IMAGE,
                              .memory = true};

const PciModule kIoHighFunctions{.name = "IoHighFunctions",
                                 .host = NAMEBUFFER_PciIoHighFunctions,
                                 .image = NAMEBUFFER_PciIoHighFunctions_IMAGE,
                                 .memory = false};

PciFunctionSpec Bridge(PciFunction at, uint8_t secondary, uint8_t subordinate, uint16_t command) {
  PciFunctionSpec bridge;
  bridge.address = at;
  // Keys are configuration offsets. The primary bus at 0x18 is taken from the bridge's own
  // address, so Bridge(kRootBridge, 1, 2) stores 0, 1 and 2 at 0x18 to 0x1A.
  bridge.registers = {{0x04, command}, {0x18, at.bus}, {0x19, secondary}, {0x1A, subordinate}};
  return bridge;
}

// Changes the caller's spec in place and returns the same object, so a call works as a plain
// statement or as a return expression that copies the spec out.
PciFunctionSpec& WithIoWindow(PciFunctionSpec& bridge, uint8_t base, uint8_t limit,
                              uint16_t base_upper, uint16_t limit_upper) {
  bridge.registers[0x1C] = base;
  bridge.registers[0x1D] = limit;
  bridge.registers[0x30] = base_upper;
  bridge.registers[0x32] = limit_upper;
  return bridge;
}

PciFunctionSpec& WithMemoryWindow(PciFunctionSpec& bridge, uint16_t base, uint16_t limit) {
  bridge.registers[0x20] = base;
  bridge.registers[0x22] = limit;
  return bridge;
}

PciFunctionSpec& WithPowerState(PciFunctionSpec& function, uint16_t pmcsr, uint8_t state) {
  // This is the offset of the power register, not its content; the state goes in separately, with
  // 3 for D3hot.
  function.power_management = pmcsr;
  function.power_state = state;
  return function;
}

PciFunctionSpec Uart(PciFunction at, std::vector<PciBarSpec> bars, unsigned uart,
                     const PciModule& module) {
  PciFunctionSpec function;
  function.address = at;
  function.bars = std::move(bars);
  function.uart = uart;
  function.uart_stride = module.memory ? 4 : 1;
  return function;
}

Scenario ReportingScenario(const PciModule& module, std::vector<PciFunctionSpec> functions) {
  Scenario scenario = ReportedAllocationFailure(module.host, module.image);
  scenario.pci = std::move(functions);
  return scenario;
}

void PrintTo(const ConfigStep& step, std::ostream* out) {
  char text[48];
  // Undoes the packing of ConfigOffset: an 8-bit read at offset 0xE0019 prints as "r8
  // 0:1C.0+0x19".
  std::snprintf(
      text, sizeof text, "%c%u %X:%02X.%X+0x%02X", step.op, step.width,
      static_cast<unsigned>(step.offset >> 20), static_cast<unsigned>((step.offset >> 15) & 0x1F),
      static_cast<unsigned>((step.offset >> 12) & 0x7), static_cast<unsigned>(step.offset & 0xFFF));
  *out << text;
}

std::vector<ConfigStep> Modify16(const PciFunction& at, uint16_t reg) {
  return {Read(16, at, reg), Write(16, at, reg)};
}

std::vector<ConfigStep> Concat(std::initializer_list<std::vector<ConfigStep>> parts) {
  std::vector<ConfigStep> steps;
  for (const std::vector<ConfigStep>& part : parts)
    steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

std::vector<ConfigStep> FirstSearchSteps(const BootReport& report) {
  const uint64_t window = BOARD_DEFAULT_PCIE_WINDOW;
  std::vector<ConfigStep> steps;
  for (const Access& access : report.trace) {
    if (access.space == Space::kIo && access.write && access.address == kCmosIndexPort) break;
    if (access.space != Space::kMmio || access.address < window ||
        access.address - window >= PciExpressConfigSpace::kWindowSize) {
      continue;
    }
    steps.push_back({access.write ? 'w' : 'r', access.width, access.address - window});
  }
  return steps;
}

std::string BytesWrittenAt(const BootReport& report, Space space, uint64_t address) {
  std::string bytes;
  for (const Access& access : report.trace) {
    if (access.space == space && access.write && access.address == address) {
      // One character per write whatever its width: only the low byte of the value is kept.
      bytes.push_back(static_cast<char>(access.value));
    }
  }
  return bytes;
}

const PciFunctionState* FunctionIn(const BootReport& report, const PciFunction& at) {
  for (const PciFunctionState& function : report.pci) {
    if (function.bus == at.bus && function.device == at.device &&
        function.function == at.function) {
      // Points into the report, so it is valid only while the report lives.
      return &function;
    }
  }
  // ADD_FAILURE records the failure without ending the test, so callers must check for null before
  // using the result.
  ADD_FAILURE() << "no PCI function " << int{at.bus} << ":" << int{at.device} << "."
                << int{at.function} << " in the report";
  return nullptr;
}

}  // namespace emu::testing::pci
