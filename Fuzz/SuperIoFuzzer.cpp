// Fuzz target: the Super I/O registers that earlier firmware left (which logical devices are
// active, and where they decode), as the module's platform hook finds them.
// Input: the options byte (FuzzBoot.h), then (logical device, register, value) triples; the
// logical device wraps at 16.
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
  while (input.remaining() >= 3) fuzz::ReadSuperIoRegister(input, plan.scenario);
  fuzz::BootAndCheck(plan);
  return 0;
}
