// Fuzz target: the PCI topology that a module with a device list searches for its console UART
// (bridges from bus 0 down, then the UART's function), as earlier firmware left it: bus numbers,
// windows, command registers, power states, BARs, and whether a 16550 answers behind one.
// Input: the options byte (FuzzBoot.h), the build (bits 1:0: one bridge with the UART in I/O
// space, one in memory space, two bridges in I/O space, the UART on bus 0 in memory space), then
// for each function of the build's list from bus 0 down: its bus (a bridge's child lies on the
// bridge's secondary bus when bit 7 of this byte is clear, else on the low bits' bus), its
// command word, its power state (bits 1:0; bit 2: no power-management register), and for a
// bridge its bus numbers and windows, for the UART its BARs and whether a 16550 answers there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/Boot/Scenario.h"
#include "Emulator/Devices/PciConfigFunction.h"
#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"

#ifndef NAMEBUFFER_PCI_FUZZ_MODULES
#error "NAMEBUFFER_PCI_FUZZ_MODULES must name the four device-list builds of the module"
#endif

namespace {

constexpr uint64_t kPicosecondsPerMicrosecond = 1'000'000;

// A device list's entry: device, function, power-management register (0: none).
struct Entry {
  uint8_t device;
  uint8_t function;
  uint16_t power_management;
};

struct Build {
  std::string module;       // where the build lies, found once per process
  std::vector<Entry> list;  // bridges first, the UART last
  bool memory;              // the UART's registers in memory space
};

const std::vector<Build>& Builds() {
  static const char* const kModules[] = {NAMEBUFFER_PCI_FUZZ_MODULES};
  static const std::vector<Build> builds = {
      {fuzz::ModuleBesideTarget(kModules[0]), {{0x1C, 0, 0}, {0, 0, 0x40}}, false},
      {fuzz::ModuleBesideTarget(kModules[1]), {{0x1C, 0, 0}, {0, 0, 0x40}}, true},
      {fuzz::ModuleBesideTarget(kModules[2]), {{0x1C, 0, 0}, {0, 0, 0x80}, {0, 0, 0x40}}, false},
      {fuzz::ModuleBesideTarget(kModules[3]), {{0x1E, 0, 0x44}}, true},
  };
  return builds;
}

emu::PciBarSpec::Kind KindOf(uint8_t bits) {
  switch (bits % 3) {
    case 0:
      return emu::PciBarSpec::Kind::kIo;
    case 1:
      return emu::PciBarSpec::Kind::kMemory;
    default:
      return emu::PciBarSpec::Kind::kMemory64;
  }
}

}  // namespace

// The four builds loaded before the first input, for AFL++'s fork server to map their edges
// (FuzzBoot.h); the default build, which no input boots here, is left out.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<std::string> modules;
  for (const Build& build : Builds()) modules.push_back(build.module);
  fuzz::LoadModules(modules);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes input(data, size);
  if (input.empty()) return 0;
  fuzz::Plan plan = fuzz::BasePlan(input.Byte(), fuzz::Thorough(data, size));
  const Build& build = Builds()[input.Byte() % Builds().size()];
  plan.scenario.module_path = build.module;
  // Bringing a function out of D3hot, the search waits out its recovery time (PCI Power
  // Management 1.2) before it reaches the function again: once for each function of the list.
  plan.scenario.watchdog_us =
      fuzz::kWatchdogUs +
      build.list.size() * (emu::PciConfigFunction::kD3HotRecoveryPs / kPicosecondsPerMicrosecond);
  // Two functions at one address, a BAR over another's index: shapes a board cannot have.
  plan.expect.refusal_allowed = true;

  uint8_t bus = 0;
  for (size_t i = 0; i < build.list.size(); ++i) {
    const Entry& entry = build.list[i];
    const bool uart = i + 1 == build.list.size();
    emu::PciFunctionSpec function;
    function.address = {.bus = bus, .device = entry.device, .function = entry.function};
    function.registers[0x04] = static_cast<uint32_t>(input.Little(2));
    const uint8_t power = input.Byte();
    function.power_state = power & 3;
    if (entry.power_management != 0 && (power & 4) == 0) {
      function.power_management = entry.power_management;
    }
    if (!uart) {
      const uint8_t secondary = input.Byte();
      function.registers[0x19] = secondary;
      function.registers[0x1A] = input.Byte();
      function.registers[0x1C] = input.Byte();
      function.registers[0x1D] = input.Byte();
      function.registers[0x20] = static_cast<uint32_t>(input.Little(2));
      function.registers[0x22] = static_cast<uint32_t>(input.Little(2));
      function.registers[0x30] = static_cast<uint32_t>(input.Little(2));
      function.registers[0x32] = static_cast<uint32_t>(input.Little(2));
      const uint8_t child = input.Byte();
      bus = (child & 0x80) ? (child & 0x7F) : secondary;
    } else {
      const uint8_t bars = input.Byte();
      const unsigned count = bars & 3;
      for (unsigned n = 0; n < count; ++n) {
        emu::PciBarSpec bar;
        const uint8_t shape = input.Byte();
        bar.index = shape % 6;
        bar.kind = KindOf(shape >> 3);
        bar.size = uint32_t{1} << (3 + (input.Byte() % 20));
        bar.value = input.Little(bar.kind == emu::PciBarSpec::Kind::kMemory64 ? 8 : 4);
        function.bars.push_back(bar);
      }
      if ((bars & 4) == 0 && !function.bars.empty()) {
        function.uart = function.bars[(bars >> 3) % function.bars.size()].index;
        function.uart_stride = build.memory ? 4 : 1;
      }
    }
    plan.scenario.pci.push_back(function);
  }
  fuzz::BootAndCheck(plan);
  return 0;
}
