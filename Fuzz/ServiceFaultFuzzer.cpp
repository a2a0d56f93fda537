// Fuzz target: the platform services answering other than they would: which service, which
// status, on which call; with the failures reported on the consoles or to an SMM debug sink.
// Input: the options byte (FuzzBoot.h); the reporting byte: bit 0 CMOS asks for every print
// level, bit 1 an SMM debug sink is there before the image starts, bit 2 one comes right after a
// call (a service byte and a call byte follow), and with either a sink its mask follows (four
// bytes, little-endian); then faults of three bytes: the service (by its place in
// emu::Service, the board's service list, wrapping), the status (by its place in a table of
// statuses, wrapping; 0xFF: eight bytes of a status of its own follow), the call (0: every call,
// else 1 to 8).
#include <cstddef>
#include <cstdint>

#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"
#include "Fuzz/ScenarioDecoders.h"

namespace {

constexpr size_t kMostFaults = 8;

}  // namespace

// The module loaded before the first input, for AFL++'s fork server to map its edges (FuzzBoot.h).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::LoadModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes input(data, size);
  if (input.empty()) return 0;
  fuzz::Plan plan = fuzz::BasePlan(input.Byte(), fuzz::Thorough(data, size));
  emu::Scenario& scenario = plan.scenario;
  fuzz::ReadReporting(input, scenario);
  while (scenario.faults.size() < kMostFaults && input.remaining() >= 3) {
    fuzz::ReadFault(input, scenario);
  }
  plan.expect = fuzz::ExpectationsOf(scenario);
  fuzz::BootAndCheck(plan);
  return 0;
}
