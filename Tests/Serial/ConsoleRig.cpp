// The serial console's test machine: its devices in the layout of the build under test.
#include "Tests/Serial/ConsoleRig.h"

// Assembles the emulated machine that the serial libraries run against: the board devices are
// mapped first, then each configured UART is built and placed at its console's base. Tests read
// back the access log from a mark and move the clock forward to let the transmitters empty.
extern "C" CONST CHAR8* gEfiCallerBaseName;
CONST CHAR8* gEfiCallerBaseName = serial_test::kCallerBaseName;

namespace serial_test {
namespace {

// The UART of one console, mapped where the layout puts its registers; none when absent.
std::unique_ptr<emu::Uart16550> MakeConsole(emu::Machine& machine,
                                            std::optional<emu::Uart16550Settings> settings,
                                            uint64_t base, const RegisterLayout& layout) {
  if (!settings) return nullptr;
  settings->base = base;
  settings->stride = layout.stride;
  auto uart = std::make_unique<emu::Uart16550>(machine.clock(), *settings);
  // The layout decides which bus decodes the base, so the same number serves as a memory address
  // in one build and as an I/O port in another.
  emu::Bus& bus = layout.space == emu::Space::kMmio ? machine.mmio() : machine.io();
  bus.Map(base, uart->window_size(), *uart);
  return uart;
}

}  // namespace

ConsoleRig::ConsoleRig(ConsoleRigSettings settings)
    : settings_(std::move(settings)),
      link_(machine_, {.rig = "ConsoleRig", .access_budget = settings_.access_budget}) {
  cmos_.MapOnto(machine_.io());
  super_io_.MapOnto(machine_.io());
  pci_.SetPlatformMarker(settings_.platform_marker);
  pci_.MapOnto(machine_.mmio());
  console_a_ = MakeConsole(machine_, settings_.console_a, kConsoleABase, settings_.layout);
  console_b_ = MakeConsole(machine_, settings_.console_b, kConsoleBBase, settings_.layout);
}

std::vector<emu::Access> ConsoleRig::Since(size_t mark) const {
  const std::vector<emu::Access>& all = machine_.log().accesses();
  // A mark equal to the log's size gives an empty list. A larger one would start past the end, so
  // a mark must come from this rig's own log.
  return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
}

void ConsoleRig::Drain() {
  for (const emu::Uart16550* uart : {console_a_.get(), console_b_.get()}) {
    if (uart != nullptr) machine_.clock().AdvanceTo(uart->drained_at_ps());
  }
}

}  // namespace serial_test
