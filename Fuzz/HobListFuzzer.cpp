// Fuzz target: the HOB lists under both configuration tables (the boot-time list and its SMRAM
// copy), well formed or damaged, described HOB by HOB, with End of DXE after the entry or not.
// Input: the options byte (FuzzBoot.h), then the lists as fuzz::ReadHobLists reads them
// (ScenarioDecoders.h).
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
  fuzz::ReadHobLists(input, plan.scenario);
  fuzz::BootAndCheck(plan);
  return 0;
}
