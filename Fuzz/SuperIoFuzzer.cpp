// Fuzz target: the Super I/O registers that earlier firmware left (which logical devices are
// active, and where they decode), as the module's platform hook finds them.
// Input: the options byte (FuzzBoot.h), then (logical device, register, value) triples; the
// logical device wraps at 16.
#include <cstddef>
#include <cstdint>

#include "Emulator/Devices/SuperIo.h"
#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes input(data, size);
  if (input.empty()) return 0;
  fuzz::Plan plan = fuzz::BasePlan(input.Byte(), fuzz::Thorough(data, size));
  while (input.remaining() >= 3) {
    const uint8_t logical_device = input.Byte() % SUPER_IO_LOGICAL_DEVICES;
    const uint8_t reg = input.Byte();
    plan.scenario.superio.push_back({logical_device, reg, input.Byte()});
  }
  fuzz::BootAndCheck(plan);
  return 0;
}
