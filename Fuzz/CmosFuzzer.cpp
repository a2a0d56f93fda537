// Fuzz target: the CMOS bytes that earlier firmware left (the baud rate select, the print level).
// Input: the options byte (FuzzBoot.h), then (index, value) pairs; an index wraps at 128.
#include <cstddef>
#include <cstdint>

#include "Emulator/Devices/Cmos.h"
#include "Fuzz/FuzzBoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Plan plan = fuzz::BasePlan(data[0], fuzz::Thorough(data, size));
  for (size_t i = 1; i + 1 < size; i += 2) {
    plan.scenario.cmos[data[i] % CMOS_SIZE] = data[i + 1];
  }
  fuzz::BootAndCheck(plan);
  return 0;
}
