// Readable steps from the access log.
#include "Tests/Serial/UartSteps.h"

#include <array>
#include <utility>

#include "Emulator/Services/HexText.h"

namespace serial_test {
namespace {

using emu::Uart16550;

// Register names of the 16550 data sheet, by number, for reads and for writes, with DLAB clear
// and set (only offsets 0 and 1 differ).
std::string RegisterName(unsigned reg, bool write, bool dlab) {
  static constexpr std::array<const char*, UART_REGISTER_COUNT> kRead = {
      "RBR", "IER", "IIR", "LCR", "MCR", "LSR", "MSR", "SCR"};
  static constexpr std::array<const char*, UART_REGISTER_COUNT> kWrite = {
      "THR", "IER", "FCR", "LCR", "MCR", "LSR", "MSR", "SCR"};
  if (dlab && reg == UART_DLL) return "DLL";
  if (dlab && reg == UART_DLM) return "DLM";
  if (reg >= kRead.size()) return "reg" + std::to_string(reg);
  return write ? kWrite[reg] : kRead[reg];
}

std::string OtherStep(const emu::Access& access) {
  return std::string(access.space == emu::Space::kIo ? "io " : "mmio ") +
         (access.write ? "w" : "r") + std::to_string(access.width) + " " + Hex(access.address) +
         (access.write ? " " : " =") + Hex(access.value);
}

// UartStep and PollStep begin with the console letter and a space, so neither prefix can match
// them.
bool IsOtherStep(const std::string& step) {
  return step.starts_with("io ") || step.starts_with("mmio ");
}

}  // namespace

std::string Hex(uint64_t value) { return emu::ShortHexText(value, 2); }

std::string UartStep(char console, bool write, std::string_view reg, uint8_t value) {
  return std::string(1, console) + (write ? " w " : " r ") + std::string(reg) +
         (write ? " " : " =") + Hex(value);
}

std::string PollStep(char console, uint8_t lsr) {
  return std::string(1, console) + " poll LSR =" + Hex(lsr);
}

std::optional<char> ConsoleAt(uint64_t address, const RegisterLayout& layout) {
  const uint64_t window = uint64_t{UART_REGISTER_COUNT} * layout.stride;
  for (const auto& [console, base] :
       {std::pair{'A', kConsoleABase}, std::pair{'B', kConsoleBBase}}) {
    if (address >= base && address - base < window) return console;
  }
  return std::nullopt;
}

std::optional<UartAccess> DecodeUartAccess(const emu::Access& access,
                                           const RegisterLayout& layout) {
  // ConsoleAt ignores the bus, so an access on the other bus at a matching address has to be
  // turned away here.
  if (access.space != layout.space) return std::nullopt;
  const std::optional<char> console = ConsoleAt(access.address, layout);
  if (!console) return std::nullopt;
  const uint64_t offset = access.address - (*console == 'A' ? kConsoleABase : kConsoleBBase);
  // With stride 4, offset 12 is register 3, but offset 13 lies between registers and so becomes an
  // ordinary bus step.
  if (offset % layout.stride != 0) return std::nullopt;
  // Only the low byte of the value is kept, whatever the width of the access.
  return UartAccess{*console, static_cast<unsigned>(offset / layout.stride), access.write,
                    static_cast<uint8_t>(access.value)};
}

std::vector<std::string> Steps(const std::vector<emu::Access>& accesses,
                               const RegisterLayout& layout) {
  std::vector<std::string> steps;
  std::array<bool, 2> dlab{};
  char polling = 0;  // the console whose LSR the last step read; 0: none
  for (const emu::Access& access : accesses) {
    const std::optional<UartAccess> uart = DecodeUartAccess(access, layout);
    if (!uart) {
      steps.push_back(OtherStep(access));
      polling = 0;
      continue;
    }
    bool& console_dlab = dlab[uart->console == 'A' ? 0 : 1];
    if (!uart->write && uart->reg == UART_LSR) {
      const std::string step = PollStep(uart->console, uart->value);
      if (polling == uart->console) {
        steps.back() = step;
      } else {
        steps.push_back(step);
      }
      polling = uart->console;
      continue;
    }
    polling = 0;
    steps.push_back(UartStep(uart->console, uart->write,
                             RegisterName(uart->reg, uart->write, console_dlab), uart->value));
    if (uart->write && uart->reg == UART_LCR) {
      console_dlab = (uart->value & UART_LCR_DLAB) != 0;
    }
  }
  return steps;
}

std::vector<std::string> ConsoleSteps(const std::vector<emu::Access>& accesses,
                                      const RegisterLayout& layout, char console) {
  // Filtering comes before folding: LSR reads at A, B, A give one step for A here, where
  // UartStepsOnly on the full steps would keep two.
  std::vector<emu::Access> own;
  for (const emu::Access& access : accesses) {
    const std::optional<UartAccess> uart = DecodeUartAccess(access, layout);
    if (uart && uart->console == console) own.push_back(access);
  }
  return Steps(own, layout);
}

std::vector<std::string> UartStepsOnly(std::vector<std::string> steps) {
  std::erase_if(steps, IsOtherStep);
  return steps;
}

std::vector<std::string> FcrWrites(const std::vector<std::string>& steps) {
  std::vector<std::string> writes;
  for (const std::string& step : steps) {
    if (step.find(" w FCR ") != std::string::npos) writes.push_back(step);
  }
  return writes;
}

std::string MarkerReadStep(uint8_t marker) {
  return "mmio r8 " +
         Hex(BOARD_DEFAULT_PCIE_WINDOW + emu::PciExpressConfigSpace::kPlatformMarkerRegister) +
         " =" + Hex(marker);
}

std::vector<std::string> Concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<std::string> TransmittersEmptySteps() {
  constexpr uint8_t kEmpty = UART_LSR_THRE | UART_LSR_TEMT;
  return {PollStep('A', kEmpty), PollStep('B', kEmpty)};
}

std::vector<std::string> BurstSteps(std::string_view bytes, size_t burst_size, uint8_t iir) {
  std::vector<std::string> steps;
  // The burst size must be above zero for the loop to advance. With 20 bytes and bursts of 16, the
  // second burst holds 4 bytes; empty input gives no steps.
  for (size_t start = 0; start < bytes.size(); start += burst_size) {
    steps.push_back(UartStep('A', false, "IIR", iir));
    steps = Concat(std::move(steps), TransmittersEmptySteps());
    for (size_t i = start; i < bytes.size() && i < start + burst_size; ++i) {
      const auto byte = static_cast<uint8_t>(bytes[i]);
      steps.push_back(UartStep('A', true, "THR", byte));
      steps.push_back(UartStep('B', true, "THR", byte));
    }
  }
  return steps;
}

}  // namespace serial_test
