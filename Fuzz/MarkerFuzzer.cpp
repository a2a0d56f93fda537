// Fuzz target: the platform marker (PCI 0:0.0 register 0xFC), which decides the console's FIFO
// handling, on each kind of console part.
// Input: the options byte (FuzzBoot.h), the marker, then the parts: bits 1:0 COM1's, bits 3:2
// COM2's (16550, 16450, early 16550; 3 is a 16550 too).
#include <cstddef>
#include <cstdint>

#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"
#include "Fuzz/ScenarioDecoders.h"

// The module loaded before the first input, for AFL++'s fork server to map its edges (FuzzBoot.h).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::LoadModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes input(data, size);
  if (input.empty()) return 0;
  fuzz::Plan plan = fuzz::BasePlan(input.Byte(), fuzz::Thorough(data, size));
  plan.scenario.platform_marker = input.Byte();
  const uint8_t parts = input.Byte();
  plan.scenario.com1.model = fuzz::UartModelOf(parts);
  plan.scenario.com2.model = fuzz::UartModelOf(parts >> 2);
  fuzz::BootAndCheck(plan);
  return 0;
}
