// The serial library built for 64-byte FIFOs (FIFO control 0x27, extended FIFO size 64): the FCR
// value of the initialisation, without the reset bits, and bursts of 64 bytes.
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

// Both consoles are parts whose FCR bit 5 selects 64-byte FIFOs.
ConsoleRigSettings With64ByteParts() {
  ConsoleRigSettings settings;
  settings.console_a->has_64_byte_fifo = true;
  settings.console_b->has_64_byte_fifo = true;
  return settings;
}

TEST(Fifo64, InitialisationSelectsThe64ByteFifosWithoutResettingThem) {
  ConsoleRig rig(With64ByteParts());

  ASSERT_EQ(SerialPortInitialize(), 0u);

  const std::vector<emu::Access> accesses = rig.Since(0);
  EXPECT_THAT(FcrWrites(ConsoleSteps(accesses, rig.layout(), 'A')),
              ElementsAre("A w FCR 0x00", "A w FCR 0x21"));
  EXPECT_THAT(FcrWrites(ConsoleSteps(accesses, rig.layout(), 'B')),
              ElementsAre("B w FCR 0x00", "B w FCR 0x21"));
  EXPECT_EQ(rig.console_a()->fifo_depth(), 64u);
  EXPECT_EQ(rig.console_b()->fifo_depth(), 64u);
}

TEST(Fifo64, WriteGoesInBurstsOf64Bytes) {
  ConsoleRig rig(With64ByteParts());
  ASSERT_EQ(SerialPortInitialize(), 0u);
  std::string text;
  for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>('!' + i % 90));
  const size_t mark = rig.Mark();

  EXPECT_EQ(Write(text), 100u);

  EXPECT_THAT(Steps(rig.Since(mark), rig.layout()),
              ElementsAreArray(Concat({MarkerReadStep(0)}, BurstSteps(text, 64, kIirFifos64On))));
  rig.Drain();
  EXPECT_EQ(rig.console_a()->text(), text);
  EXPECT_EQ(rig.console_b()->text(), text);
  EXPECT_THAT(rig.console_a()->lost_bytes(), IsEmpty()) << "a burst fits the FIFO";
  EXPECT_THAT(rig.console_b()->lost_bytes(), IsEmpty());
}

}  // namespace
}  // namespace serial_test
