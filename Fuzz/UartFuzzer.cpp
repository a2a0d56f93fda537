// Fuzz target: what each console UART reads back. The part and the state earlier firmware left
// come from the input, and so do the answers of LSR, IIR, MSR and LCR read by read (a clone, a
// glitching line); when a register's answers run out, the model answers.
// Input: the options byte (FuzzBoot.h); for COM1 and then COM2 four bytes: bits 1:0 the state
// (reset, absent, left programmed, stuck), bits 3:2 the part (16550, 16450, early 16550), bit 4
// CTS, bit 5 DSR; the divisor left in the latch (two bytes, little-endian; 0 reads as 1); the line
// control left; then the marker's byte (bit 0: strict FIFO handling); then (selector, value) pairs:
// selector bit 0 the port, bits 2:1 the register (LSR, IIR, MSR, LCR) whose next answer is value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "Emulator/Devices/Uart16550.h"
#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"

namespace {

using emu::Uart16550;
using emu::UartPreset;

constexpr std::array<unsigned, 4> kAnsweredRegisters = {UART_LSR, UART_IIR, UART_MSR, UART_LCR};
constexpr uint8_t kStrictFifoMarker = 4;

// The answers still to give, by port and register.
using Answers = std::array<std::array<std::deque<uint8_t>, kAnsweredRegisters.size()>, 2>;

struct Modem {
  bool cts;
  bool dsr;
};

Modem ReadPort(fuzz::InputBytes& input, UartPreset& preset) {
  const uint8_t bits = input.Byte();
  static constexpr UartPreset::Kind kKinds[] = {UartPreset::Kind::kReset, UartPreset::Kind::kAbsent,
                                                UartPreset::Kind::kProgrammed,
                                                UartPreset::Kind::kStuck};
  static constexpr UartPreset::Model kModels[] = {
      UartPreset::Model::k16550, UartPreset::Model::k16450, UartPreset::Model::k16550Early,
      UartPreset::Model::k16550};
  preset.kind = kKinds[bits & 3];
  preset.model = kModels[(bits >> 2) & 3];
  const auto divisor = static_cast<uint32_t>(input.Little(2));
  preset.baud = UART_BAUD_AT_DIVISOR_ONE / (divisor == 0 ? 1 : divisor);
  preset.lcr = input.Byte();
  return {(bits & 0x10) != 0, (bits & 0x20) != 0};
}

void AnswerFrom(const std::shared_ptr<Answers>& answers, size_t port, Uart16550* uart) {
  if (uart == nullptr) return;
  uart->SetReadAnswer(
      [answers, port](unsigned reg, uint8_t) -> std::optional<uint8_t> {
        for (size_t i = 0; i < kAnsweredRegisters.size(); ++i) {
          std::deque<uint8_t>& queue = (*answers)[port][i];
          if (kAnsweredRegisters[i] != reg || queue.empty()) continue;
          const uint8_t answer = queue.front();
          queue.pop_front();
          return answer;
        }
        return std::nullopt;
      },
      [answers, port](unsigned reg) {
        // Once a register's answers run out the model answers, and its polls may be leaped again.
        for (size_t i = 0; i < kAnsweredRegisters.size(); ++i) {
          if (kAnsweredRegisters[i] == reg) return !(*answers)[port][i].empty();
        }
        return false;
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes input(data, size);
  if (input.empty()) return 0;
  fuzz::Plan plan = fuzz::BasePlan(input.Byte(), fuzz::Thorough(data, size));
  const Modem com1 = ReadPort(input, plan.scenario.com1);
  const Modem com2 = ReadPort(input, plan.scenario.com2);
  if (input.Byte() & 1) plan.scenario.platform_marker = kStrictFifoMarker;
  auto answers = std::make_shared<Answers>();
  while (input.remaining() >= 2) {
    const uint8_t selector = input.Byte();
    (*answers)[selector & 1][(selector >> 1) & 3].push_back(input.Byte());
  }
  fuzz::BootAndCheck(plan, [&](emu::Platform& platform) {
    if (platform.com1()) platform.com1()->SetModemStatus(com1.cts, com1.dsr);
    if (platform.com2()) platform.com2()->SetModemStatus(com2.cts, com2.dsr);
    AnswerFrom(answers, 0, platform.com1());
    AnswerFrom(answers, 1, platform.com2());
  });
  return 0;
}
