// Fuzz target: the CMOS bytes that earlier firmware left (the baud rate select, the print level).
// Input: the options byte (FuzzBoot.h), then (index, value) pairs; an index wraps at 128.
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
  while (input.remaining() >= 2) fuzz::ReadCmosByte(input, plan.scenario);
  fuzz::BootAndCheck(plan);
  return 0;
}
