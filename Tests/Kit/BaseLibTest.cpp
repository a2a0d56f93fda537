// BaseLib's string length, NULL included, and the processor helpers with and without a machine.
#include <gtest/gtest.h>

#include <string>

#include "Tests/Kit/ConsoleMachine.h"

extern "C" {
#include <Library/BaseLib.h>
}

namespace {

class BaseLibTest : public emu::testing::ConsoleMachineTest {
 protected:
  BaseLibTest() : ConsoleMachineTest("BaseLibTest") {}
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
