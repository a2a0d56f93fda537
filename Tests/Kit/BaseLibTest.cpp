// BaseLib's string length, NULL included, and the processor helpers with and without a machine.
#include <gtest/gtest.h>

#include <string>

#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"
#include "Tests/Support/MachineLink.h"

extern "C" {
#include <Library/BaseLib.h>
}

namespace {

// A machine whose first console is already programmed, so that assertion reports can be read.
class BaseLibTest : public ::testing::Test {
 protected:
  BaseLibTest() { machine_.io().Map(0x3F8, 8, console_); }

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
  emu::testing::MachineLink link_{machine_, {.rig = "BaseLibTest"}};
  emu::Uart16550 console_{machine_.clock(),
                          emu::Uart16550::Settings::LeftByFirmware(0x3F8, 1, 0x03)};
};

TEST_F(BaseLibTest, AsciiStrLenCountsUpToTheTerminator) {
  EXPECT_EQ(AsciiStrLen(""), 0u);
  EXPECT_EQ(AsciiStrLen("NameBuffer"), 10u);
  const char embedded[] = "ab\0cd";
  EXPECT_EQ(AsciiStrLen(embedded), 2u);
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(Breakpoints(), 0u);
}

TEST_F(BaseLibTest, AsciiStrLenOfNullIsReportedAndGivesZero) {
  EXPECT_EQ(AsciiStrLen(nullptr), 0u);
  EXPECT_NE(Console().find("): String != ((void *) 0)\r\n"), std::string::npos) << Console();
  EXPECT_EQ(Breakpoints(), 1u);
}

TEST_F(BaseLibTest, TheTimeStampCounterIsTheMachines) {
  const UINT64 first = AsmReadTsc();
  machine_.clock().Advance(emu::VirtualClock::kPicosecondsPerMicrosecond);
  const UINT64 second = AsmReadTsc();
  // 2 GHz: one microsecond is 2000 counts, and the read itself takes time of its own.
  EXPECT_GE(second - first, 2000u);
  CpuBreakpoint();
  EXPECT_EQ(Breakpoints(), 1u);
}

// No machine attached: no counter runs and a breakpoint has nowhere to stop.
TEST(BaseLibDetached, TheTimeStampCounterReadsZeroAndABreakpointIsNothing) {
  ASSERT_EQ(HostMachineCurrent(), nullptr);
  EXPECT_EQ(AsmReadTsc(), 0u);
  CpuBreakpoint();
  EXPECT_EQ(AsmReadTsc(), 0u);
}

}  // namespace
