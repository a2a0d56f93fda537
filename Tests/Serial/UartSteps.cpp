// Readable steps from the access log.
#include "Tests/Serial/UartSteps.h"

#include <array>
#include <cstdio>

namespace serial_test {
namespace {

constexpr unsigned kLcr = 3;
constexpr unsigned kLsr = 5;
constexpr uint8_t kDlab = 0x80;

// Register names of the 16550 data sheet, by number, for reads and for writes, with DLAB clear
// and set (only offsets 0 and 1 differ).
std::string RegisterName(unsigned reg, bool write, bool dlab) {
  static constexpr std::array<const char*, 8> kRead = {"RBR", "IER", "IIR", "LCR",
                                                       "MCR", "LSR", "MSR", "SCR"};
  static constexpr std::array<const char*, 8> kWrite = {"THR", "IER", "FCR", "LCR",
                                                        "MCR", "LSR", "MSR", "SCR"};
  if (dlab && reg == 0) return "DLL";
  if (dlab && reg == 1) return "DLM";
  if (reg >= kRead.size()) return "reg" + std::to_string(reg);
  return write ? kWrite[reg] : kRead[reg];
}

std::string OtherStep(const emu::Access& access) {
  return std::string(access.space == emu::Space::kIo ? "io " : "mmio ") +
         (access.write ? "w" : "r") + std::to_string(access.width) + " " + Hex(access.address) +
         (access.write ? " " : " =") + Hex(access.value);
}

}  // namespace

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), value < 0x100 ? "0x%02llX" : "0x%llX",
                static_cast<unsigned long long>(value));
  return text;
}

std::optional<UartAccess> DecodeUartAccess(const emu::Access& access,
                                           const RegisterLayout& layout) {
  if (access.space != layout.space) return std::nullopt;
  for (const auto& [console, base] :
       {std::pair{'A', kConsoleABase}, std::pair{'B', kConsoleBBase}}) {
    const uint64_t window = uint64_t{8} * layout.stride;
    if (access.address < base || access.address - base >= window) continue;
    if ((access.address - base) % layout.stride != 0) return std::nullopt;
    return UartAccess{console, static_cast<unsigned>((access.address - base) / layout.stride),
                      access.write, static_cast<uint8_t>(access.value)};
  }
  return std::nullopt;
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
    const std::string name = RegisterName(uart->reg, uart->write, console_dlab);
    if (!uart->write && uart->reg == kLsr) {
      const std::string step = std::string(1, uart->console) + " poll LSR =" + Hex(uart->value);
      if (polling == uart->console) {
        steps.back() = step;
      } else {
        steps.push_back(step);
      }
      polling = uart->console;
      continue;
    }
    polling = 0;
    steps.push_back(std::string(1, uart->console) + (uart->write ? " w " : " r ") + name +
                    (uart->write ? " " : " =") + Hex(uart->value));
    if (uart->write && uart->reg == kLcr) console_dlab = (uart->value & kDlab) != 0;
  }
  return steps;
}

std::vector<std::string> ConsoleSteps(const std::vector<emu::Access>& accesses,
                                      const RegisterLayout& layout, char console) {
  std::vector<emu::Access> own;
  for (const emu::Access& access : accesses) {
    const std::optional<UartAccess> uart = DecodeUartAccess(access, layout);
    if (uart && uart->console == console) own.push_back(access);
  }
  return Steps(own, layout);
}

std::string MarkerReadStep(uint8_t marker) {
  return "mmio r8 " +
         Hex(emu::PciExpressConfigSpace::kDefaultBase +
             emu::PciExpressConfigSpace::kPlatformMarkerRegister) +
         " =" + Hex(marker);
}

std::vector<std::string> BurstSteps(std::string_view bytes, size_t burst_size, uint8_t iir) {
  std::vector<std::string> steps;
  for (size_t start = 0; start < bytes.size(); start += burst_size) {
    steps.push_back("A r IIR =" + Hex(iir));
    steps.push_back("A poll LSR =0x60");
    steps.push_back("B poll LSR =0x60");
    for (size_t i = start; i < bytes.size() && i < start + burst_size; ++i) {
      const std::string byte = Hex(static_cast<uint8_t>(bytes[i]));
      steps.push_back("A w THR " + byte);
      steps.push_back("B w THR " + byte);
    }
  }
  return steps;
}

}  // namespace serial_test
