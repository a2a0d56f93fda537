// The kit tests' machine: the first console already programmed, so that assertion reports can be
// read back, and the breakpoints the reports raised counted.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"
#include "Tests/Support/MachineLink.h"

namespace emu::testing {

class ConsoleMachineTest : public ::testing::Test {
 protected:
  explicit ConsoleMachineTest(const char* rig) : link_{machine_, {.rig = rig}} {
    machine_.io().Map(0x3F8, 8, console_);
  }

  std::string Console() {
    machine_.clock().AdvanceTo(console_.drained_at_ps());
    return console_.text();
  }
  size_t Breakpoints() const {
    size_t count = 0;
    for (const emu::Event& event : machine_.log().events()) count += event.kind == "breakpoint";
    return count;
  }

  emu::Machine machine_;
  MachineLink link_;
  emu::Uart16550 console_{machine_.clock(),
                          emu::Uart16550::Settings::LeftByFirmware(0x3F8, 1, 0x03)};
};

}  // namespace emu::testing
