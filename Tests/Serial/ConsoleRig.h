// A hand-built machine for the serial console's libraries, which the test program links
// statically: CMOS, the Super I/O, the PCI Express window and two 16550s in the layout a build of
// the library uses, reached through the shared machine link and its watchdog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Devices/Cmos.h"
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Devices/SuperIo.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"
#include "Tests/Support/MachineLink.h"

namespace serial_test {

// The library's first console is the board's COM1, its second COM2.
inline constexpr uint64_t kConsoleABase = BOARD_COM1_BASE;
inline constexpr uint64_t kConsoleBBase = BOARD_COM2_BASE;
// The name the debug library puts into assertion reports (gEfiCallerBaseName).
inline constexpr char kCallerBaseName[] = "SerialTest";

// How the library under test reaches a UART's registers: the build settings it was given.
struct RegisterLayout {
  emu::Space space = emu::Space::kIo;
  unsigned width = 8;   // bits per access
  uint32_t stride = 1;  // bytes between registers
};

struct ConsoleRigSettings {
  RegisterLayout layout;
  // Empty: nothing decodes at that console's base. The rig gives each UART its fixed base and
  // the layout's stride.
  std::optional<emu::Uart16550Settings> console_a = emu::Uart16550Settings::AtReset(kConsoleABase);
  std::optional<emu::Uart16550Settings> console_b = emu::Uart16550Settings::AtReset(kConsoleBBase);
  uint8_t platform_marker = 0;
  // Accesses after which the firmware counts as stuck in a wait: the program aborts.
  uint64_t access_budget = 2'000'000;
};

// Owns the machine and its devices and is the firmware code's machine for its lifetime; only one
// may exist at a time.
class ConsoleRig {
 public:
  using AccessHook = emu::testing::MachineLink::AccessHook;

  explicit ConsoleRig(ConsoleRigSettings settings = {});
  ConsoleRig(const ConsoleRig&) = delete;
  ConsoleRig& operator=(const ConsoleRig&) = delete;

  emu::Machine& machine() { return machine_; }
  emu::Cmos& cmos() { return cmos_; }
  emu::SuperIo& super_io() { return super_io_; }
  emu::PciExpressConfigSpace& pci() { return pci_; }
  emu::Uart16550* console_a() { return console_a_.get(); }
  emu::Uart16550* console_b() { return console_b_.get(); }
  const RegisterLayout& layout() const { return settings_.layout; }

  // The position of the next access in the log; Since(mark) gives what a call did.
  size_t Mark() const { return machine_.log().accesses().size(); }
  std::vector<emu::Access> Since(size_t mark) const;

  // Runs after each access of the firmware, once the device has served it: a peer that changes
  // its modem lines, or another agent that reprograms a UART.
  void OnAccess(AccessHook hook) { link_.OnAccess(std::move(hook)); }

  // Lets virtual time run until every byte handed to a UART has gone out on its line.
  void Drain();

 private:
  ConsoleRigSettings settings_;
  emu::Machine machine_;
  emu::Cmos cmos_;
  emu::SuperIo super_io_;
  emu::PciExpressConfigSpace pci_;
  std::unique_ptr<emu::Uart16550> console_a_;
  std::unique_ptr<emu::Uart16550> console_b_;
  emu::testing::MachineLink link_;
};

}  // namespace serial_test
