// SetJump and LongJump: the second return with LongJump's value, and the jump buffer checks.
#include <gtest/gtest.h>

#include <string>

#include "Tests/Kit/ConsoleMachine.h"

extern "C" {
#include <Library/BaseLib.h>
}

namespace {

class JumpBufferTest : public emu::testing::ConsoleMachineTest {
 protected:
  JumpBufferTest() : ConsoleMachineTest("JumpBufferTest") {}
};

// Called through a pointer so that the compiler cannot see that it never returns normally.
void (*volatile g_long_jump)(BASE_LIBRARY_JUMP_BUFFER*, UINTN) =
    [](BASE_LIBRARY_JUMP_BUFFER* buffer, UINTN value) { LongJump(buffer, value); };

class JumpBufferValueTest : public JumpBufferTest, public ::testing::WithParamInterface<UINTN> {};

TEST_P(JumpBufferValueTest, SetJumpReturnsAgainWithTheValueOfLongJump) {
  const UINTN value = GetParam();
  alignas(8) BASE_LIBRARY_JUMP_BUFFER buffer;
  // Volatile, because a plain local changed between SetJump and LongJump may hold a stale value
  // after the jump.
  volatile int returns = 0;
  volatile UINTN kept = 0x5A5A5A5A;  // a local the jump must not disturb
  const UINTN result = SetJump(&buffer);
  returns = returns + 1;
  // The first pass jumps back to SetJump; the second falls through to the checks.
  if (returns == 1) {
    EXPECT_EQ(result, 0u);
    g_long_jump(&buffer, value);
    FAIL() << "LongJump returned";
  }
  EXPECT_EQ(returns, 2);
  EXPECT_EQ(result, value);
  EXPECT_EQ(kept, 0x5A5A5A5Au);
  EXPECT_EQ(buffer.Ssp, 0u) << "no shadow stack on the emulated processor";
  EXPECT_EQ(Breakpoints(), 0u);
  EXPECT_TRUE(machine_.post_codes().bytes().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, JumpBufferValueTest,
                         ::testing::Values(UINTN{1}, UINTN{0x1234}, ~UINTN{0}));

TEST_F(JumpBufferTest, AMisalignedBufferIsReported) {
  alignas(16) UINT8 storage[sizeof(BASE_LIBRARY_JUMP_BUFFER) + 8];
  // The storage is 16-aligned, so adding 4 breaks the 8-byte alignment, and the 8 spare bytes keep
  // the buffer inside the storage.
  auto* misaligned = reinterpret_cast<BASE_LIBRARY_JUMP_BUFFER*>(storage + 4);
  volatile int returns = 0;
  SetJump(misaligned);
  returns = returns + 1;
  // No jump is made here: SetJump still returns once after its report.
  EXPECT_EQ(returns, 1);
  EXPECT_NE(Console().find("): ((UINTN)JumpBuffer & (8 - 1)) == 0\r\n"), std::string::npos)
      << Console();
  EXPECT_EQ(Breakpoints(), 1u);
}

TEST_F(JumpBufferTest, LongJumpWithZeroIsReported) {
  alignas(8) BASE_LIBRARY_JUMP_BUFFER buffer;
  volatile int returns = 0;
  SetJump(&buffer);
  returns = returns + 1;
  // The guard stops a second jump. Reaching two returns shows that LongJump reports the zero and
  // then jumps all the same.
  if (returns == 1) g_long_jump(&buffer, 0);
  EXPECT_EQ(returns, 2);
  EXPECT_NE(Console().find("): Value != 0\r\n"), std::string::npos) << Console();
  EXPECT_EQ(machine_.post_codes().bytes(), std::vector<uint8_t>{0xD2});
}

}  // namespace
