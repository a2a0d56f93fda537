// The serial console's test machine and its watchdog.
#include "Tests/Serial/ConsoleRig.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// Declared with C linkage first, so that the definition below takes that linkage too.
extern "C" CONST CHAR8* gEfiCallerBaseName;
CONST CHAR8* gEfiCallerBaseName = serial_test::kCallerBaseName;

namespace serial_test {
namespace {

bool g_rig_alive = false;

// The UART of one console, mapped where the layout puts its registers; none when absent.
std::unique_ptr<emu::Uart16550> MakeConsole(emu::Machine& machine,
                                            std::optional<emu::Uart16550Settings> settings,
                                            uint64_t base, const RegisterLayout& layout) {
  if (!settings) return nullptr;
  // Replaces whatever base and stride the caller set, so the device always matches the layout the
  // library was built for.
  settings->base = base;
  settings->stride = layout.stride;
  auto uart = std::make_unique<emu::Uart16550>(machine.clock(), *settings);
  emu::Bus& bus = layout.space == emu::Space::kMmio ? machine.mmio() : machine.io();
  // The bus is given the UART itself, which lives on the heap, so its address holds when the
  // unique_ptr is moved to the caller.
  bus.Map(base, uart->window_size(), *uart);
  return uart;
}

}  // namespace

ConsoleRig::ConsoleRig(ConsoleRigSettings settings) : settings_(std::move(settings)) {
  // Throws before the flag is touched; the destructor doesn't run for the failed rig, so the
  // living one keeps its claim.
  if (g_rig_alive) throw std::logic_error("the firmware code can drive one machine at a time");
  g_rig_alive = true;
  cmos_.MapOnto(machine_.io());
  super_io_.MapOnto(machine_.io());
  pci_.SetPlatformMarker(settings_.platform_marker);
  pci_.MapOnto(machine_.mmio());
  console_a_ = MakeConsole(machine_, settings_.console_a, kConsoleABase, settings_.layout);
  console_b_ = MakeConsole(machine_, settings_.console_b, kConsoleBBase, settings_.layout);

  // The machine's own link, with a count of accesses in between.
  link_.Context = this;
  // The callbacks capture nothing and find their rig through the context. Each lets the machine
  // serve the access first, so AfterAccess() sees it as the newest log entry.
  link_.IoRead = [](VOID* context, UINTN port, UINT8 width) -> UINT64 {
    auto* rig = static_cast<ConsoleRig*>(context);
    const uint64_t value = rig->machine_.IoRead(port, width);
    rig->AfterAccess();
    return value;
  };
  link_.IoWrite = [](VOID* context, UINTN port, UINT8 width, UINT64 value) {
    auto* rig = static_cast<ConsoleRig*>(context);
    rig->machine_.IoWrite(port, width, value);
    rig->AfterAccess();
  };
  link_.MmioRead = [](VOID* context, UINTN address, UINT8 width) -> UINT64 {
    auto* rig = static_cast<ConsoleRig*>(context);
    const uint64_t value = rig->machine_.MmioRead(address, width);
    rig->AfterAccess();
    return value;
  };
  link_.MmioWrite = [](VOID* context, UINTN address, UINT8 width, UINT64 value) {
    auto* rig = static_cast<ConsoleRig*>(context);
    rig->machine_.MmioWrite(address, width, value);
    rig->AfterAccess();
  };
  // Time-stamp reads bypass AfterAccess(): they neither use up the access budget nor run the hook.
  link_.ReadTsc = [](VOID* context) -> UINT64 {
    return static_cast<ConsoleRig*>(context)->machine_.ReadTsc();
  };
  link_.Breakpoint = [](VOID* context) {
    static_cast<ConsoleRig*>(context)->machine_.Breakpoint();
  };
  // Attached last, once the devices are mapped and every callback is set.
  HostMachineAttach(&link_);
}

ConsoleRig::~ConsoleRig() {
  // Detached before the members, link_ among them, are destroyed.
  HostMachineAttach(nullptr);
  g_rig_alive = false;
}

// Expects a mark taken from this rig's log; 0 gives every access so far. The result is a copy,
// unaffected by later accesses.
std::vector<emu::Access> ConsoleRig::Since(size_t mark) const {
  const std::vector<emu::Access>& all = machine_.log().accesses();
  return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
}

void ConsoleRig::Drain() {
  for (const emu::Uart16550* uart : {console_a_.get(), console_b_.get()}) {
    if (uart != nullptr) machine_.clock().AdvanceTo(uart->drained_at_ps());
  }
}

void ConsoleRig::AfterAccess() {
  // A budget of 3 lets three accesses pass and aborts on the fourth.
  if (++accesses_ > settings_.access_budget) {
    // The firmware waits without a time-out; nothing else can end the wait, so end the program
    // and with it this test.
    std::fprintf(stderr,
                 "ConsoleRig watchdog: %llu accesses and still waiting; the awaited state never "
                 "came\n",
                 static_cast<unsigned long long>(accesses_));
    std::abort();
  }
  // Accesses the hook makes directly on the machine don't pass through the link, so they aren't
  // counted and don't run the hook again.
  if (hook_) hook_(machine_.log().accesses().back());
}

}  // namespace serial_test
