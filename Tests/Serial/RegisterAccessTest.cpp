// The UART register access of one build of the serial library (I/O or memory space, 8- or 32-bit
// accesses, register stride): the same register-level programming and output as every build, with
// each access in the build's form. The build settings arrive as SERIAL_TEST_* definitions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Serial/ConsoleRig.h"
#include "Tests/Serial/SerialCalls.h"
#include "Tests/Serial/UartSteps.h"

#if !defined(SERIAL_TEST_USE_MMIO) || !defined(SERIAL_TEST_ACCESS_WIDTH) || \
    !defined(SERIAL_TEST_REGISTER_STRIDE)
#error "the build names the register layout of the library under test"
#endif

namespace serial_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr RegisterLayout kBuiltLayout{SERIAL_TEST_USE_MMIO ? emu::Space::kMmio : emu::Space::kIo,
                                      SERIAL_TEST_ACCESS_WIDTH, SERIAL_TEST_REGISTER_STRIDE};

ConsoleRigSettings InBuiltLayout() {
  ConsoleRigSettings settings;
  settings.layout = kBuiltLayout;
  return settings;
}

// Every access at a console is a register access of the built width in the built space.
void ExpectEveryConsoleAccessInTheBuiltForm(const std::vector<emu::Access>& accesses,
                                            ConsoleRig& rig) {
  for (const emu::Access& access : accesses) {
    if (!ConsoleAt(access.address, kBuiltLayout)) continue;
    SCOPED_TRACE("access at " + Hex(access.address));
    EXPECT_EQ(access.space, kBuiltLayout.space);
    EXPECT_EQ(access.width, kBuiltLayout.width);
    EXPECT_TRUE(DecodeUartAccess(access, kBuiltLayout).has_value()) << "between registers";
    EXPECT_TRUE(access.claimed);
    if (access.write) {
      EXPECT_LE(access.value, 0xFFu) << "a byte, zero-extended";
    }
  }
  EXPECT_THAT(rig.console_a()->odd_accesses(), IsEmpty());
  EXPECT_THAT(rig.console_b()->odd_accesses(), IsEmpty());
}

std::vector<std::string> ProgrammingAtReset(char console) {
  const std::vector<std::string> steps = {
      "r LCR =0x00", "r LCR =0x00",    "w LCR 0x80", "r DLM =0x00", "r DLL =0x00", "r LCR =0x80",
      "w LCR 0x00",  "poll LSR =0x60", "w LCR 0x80", "w DLM 0x00",  "w DLL 0x01",  "w LCR 0x03",
      "w FCR 0x00",  "w FCR 0x01",     "w IER 0x00", "w MCR 0x00"};
  std::vector<std::string> named;
  for (const std::string& step : steps) named.push_back(std::string(1, console) + " " + step);
  return named;
}

TEST(RegisterAccess, InitialisationProgramsBothConsolesInTheBuiltForm) {
  ConsoleRig rig(InBuiltLayout());

  ASSERT_EQ(SerialPortInitialize(), 0u);

  const std::vector<std::string> expected =
      Concat(ProgrammingAtReset('A'), ProgrammingAtReset('B'));
  const std::vector<emu::Access> accesses = rig.Since(0);
  EXPECT_THAT(UartStepsOnly(Steps(accesses, kBuiltLayout)), ElementsAreArray(expected));
  ExpectEveryConsoleAccessInTheBuiltForm(accesses, rig);
  for (emu::Uart16550* uart : {rig.console_a(), rig.console_b()}) {
    EXPECT_EQ(uart->divisor(), 1u);
    EXPECT_EQ(uart->lcr(), UART_LCR_8N1);
    EXPECT_TRUE(uart->fifo_enabled());
  }
}

TEST(RegisterAccess, WriteSendsEachByteToBothConsolesInTheBuiltForm) {
  ConsoleRig rig(InBuiltLayout());
  ASSERT_EQ(SerialPortInitialize(), 0u);
  const size_t mark = rig.Mark();

  ASSERT_EQ(Write("ok"), 2u);
  // The strict FIFO reset goes to the register base setting, through the same access; it would
  // discard bytes still queued, so the first write drains first.
  rig.Drain();
  rig.pci().SetPlatformMarker(4);
  ASSERT_EQ(Write("!"), 1u);

  const std::vector<std::string> expected =
      Concat(Concat({MarkerReadStep(0)}, BurstSteps("ok", 16, kIirFifosOn)),
             Concat({MarkerReadStep(4), "A w FCR 0x07"}, BurstSteps("!", 16, kIirFifosOn)));
  const std::vector<emu::Access> accesses = rig.Since(mark);
  EXPECT_THAT(Steps(accesses, kBuiltLayout), ElementsAreArray(expected));
  ExpectEveryConsoleAccessInTheBuiltForm(accesses, rig);
  rig.Drain();
  EXPECT_EQ(rig.console_a()->text(), "ok!");
  EXPECT_EQ(rig.console_b()->text(), "ok!");
}

}  // namespace
}  // namespace serial_test
