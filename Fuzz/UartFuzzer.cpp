// Fuzz target: what each console UART reads back. The part and the state earlier firmware left
// come from the input, and so do the answers of LSR, IIR, MSR and LCR read by read (a clone, a
// glitching line); when a register's answers run out, the model answers.
// Input: the options byte (FuzzBoot.h); for COM1 and then COM2 four bytes: bits 1:0 the state
// (reset, absent, left programmed, stuck), bits 3:2 the part (16550, 16450, early 16550), bit 4
// CTS, bit 5 DSR; the divisor left in the latch (two bytes, little-endian; 0 reads as 1); the line
// control left; then the marker's byte (bit 0: strict FIFO handling); then (selector, value) pairs:
// selector bit 0 the port, bits 2:1 the register (LSR, IIR, MSR, LCR) whose next answer is value.
#include <cstddef>
#include <cstdint>

#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"
#include "Fuzz/ScenarioDecoders.h"

namespace {

constexpr uint8_t kStrictFifoMarker = 4;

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
  const fuzz::Modem com1 = fuzz::ReadUartPort(input, plan.scenario.com1);
  const fuzz::Modem com2 = fuzz::ReadUartPort(input, plan.scenario.com2);
  if (input.Byte() & 1) plan.scenario.platform_marker = kStrictFifoMarker;
  fuzz::UartAnswers answers;
  while (input.remaining() >= 2) answers.Read(input);
  fuzz::BootAndCheck(plan, [&](emu::Platform& platform) { answers.Install(platform, com1, com2); });
  return 0;
}
