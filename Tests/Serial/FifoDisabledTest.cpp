// The serial library built with the FIFO enable bit clear (FIFO control 0x06): FIFOs off after
// initialisation, and bursts of a single byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Serial/ConsoleRig.h"
#include "Tests/Serial/SerialCalls.h"
#include "Tests/Serial/UartSteps.h"

namespace serial_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(FifoDisabled, InitialisationTurnsTheFifosOff) {
  ConsoleRig rig;

  ASSERT_EQ(SerialPortInitialize(), 0u);

  EXPECT_THAT(FcrWrites(Steps(rig.Since(0), rig.layout())),
              ElementsAre("A w FCR 0x00", "A w FCR 0x00", "B w FCR 0x00", "B w FCR 0x00"));
  EXPECT_FALSE(rig.console_a()->fifo_enabled());
  EXPECT_FALSE(rig.console_b()->fifo_enabled());
}

// Documents behaviour others may rely on: with the FIFOs off the FIFO status test fails, so
// outside strict FIFO mode this build's console sends nothing at all.
TEST(FifoDisabled, WriteOutsideStrictModeSendsNothingQuirk) {
  ConsoleRig rig;
  ASSERT_EQ(SerialPortInitialize(), 0u);
  const size_t mark = rig.Mark();

  EXPECT_EQ(Write("lost"), 0u);

  EXPECT_THAT(Steps(rig.Since(mark), rig.layout()),
              ElementsAre(MarkerReadStep(0), "A r IIR =0x01"));
}

TEST(FifoDisabled, StrictModeSendsInBurstsOfOneByte) {
  ConsoleRigSettings settings;
  settings.platform_marker = 4;
  ConsoleRig rig(settings);
  ASSERT_EQ(SerialPortInitialize(), 0u);
  const size_t mark = rig.Mark();

  EXPECT_EQ(Write("abc"), 3u);

  // The strict mode's reset turns the first console's FIFOs on, so its status test passes.
  EXPECT_THAT(Steps(rig.Since(mark), rig.layout()),
              ElementsAreArray(
                  Concat({MarkerReadStep(4), "A w FCR 0x07"}, BurstSteps("abc", 1, kIirFifosOn))));
  rig.Drain();
  EXPECT_EQ(rig.console_a()->text(), "abc");
  EXPECT_EQ(rig.console_b()->text(), "abc");
  EXPECT_THAT(rig.console_b()->lost_bytes(), IsEmpty()) << "one byte per emptied transmitter";
}

}  // namespace
}  // namespace serial_test
