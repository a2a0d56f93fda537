// The RTC's CMOS memory through index port 0x70 and data port 0x71, as the processor reaches it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Emulator/Devices/Cmos.h"
#include "Emulator/Machine/Machine.h"

namespace emu {
namespace {

// Drives an emulated CMOS device through a machine's I/O space and compares what the ports do with
// what the device's own accessors report. The fixture maps a new device onto a new machine for
// each test, so contents, counters and the index history start afresh. A read is two accesses in a
// fixed order, index then data, because the data port serves the index written last.
class CmosTest : public ::testing::Test {
 protected:
  void SetUp() override { cmos_.MapOnto(machine_.io()); }

  uint8_t ReadByte(uint8_t index_byte) {
    machine_.IoWrite(0x70, 8, index_byte);
    return static_cast<uint8_t>(machine_.IoRead(0x71, 8));
  }

  Machine machine_;
  Cmos cmos_;
};

TEST_F(CmosTest, DataPortReadsTheSelectedByteOfAll128) {
  for (unsigned i = 0; i < CMOS_SIZE; ++i) cmos_.Set(i, static_cast<uint8_t>(i ^ 0xA5));
  for (unsigned i = 0; i < CMOS_SIZE; ++i) {
    EXPECT_EQ(ReadByte(static_cast<uint8_t>(i)), i ^ 0xA5) << "index " << i;
  }
}

TEST_F(CmosTest, NmiMaskBitIsRecordedAndNotPartOfTheIndex) {
  cmos_.Set(0x7A, 0x11);
  cmos_.Set(0x6F, 0x06);

  EXPECT_EQ(ReadByte(0xFA), 0x11);  // 0x7A with NMI masked
  EXPECT_TRUE(cmos_.nmi_masked());
  EXPECT_EQ(cmos_.index(), 0x7A);
  EXPECT_EQ(ReadByte(0x6F), 0x06);
  EXPECT_FALSE(cmos_.nmi_masked());

  // A wrong count ends the test here, before the lines below index entries that might not exist.
  ASSERT_EQ(cmos_.index_writes().size(), 2u);
  EXPECT_EQ(cmos_.index_writes()[0].index, 0x7A);
  EXPECT_TRUE(cmos_.index_writes()[0].nmi_masked);
  EXPECT_EQ(cmos_.index_writes()[1].index, 0x6F);
  EXPECT_FALSE(cmos_.index_writes()[1].nmi_masked);
}

TEST_F(CmosTest, ReadsAreCountedPerIndexWhateverTheNmiBit) {
  ReadByte(0x7A);
  // 0xFB is 0x7B with bit 7 set, so this read and the next both count for 0x7B.
  ReadByte(0xFB);
  ReadByte(0x7B);
  machine_.IoWrite(0x70, 8, 0x7C);  // selected but never read

  EXPECT_EQ(cmos_.reads(0x7A), 1u);
  EXPECT_EQ(cmos_.reads(0x7B), 2u);
  EXPECT_EQ(cmos_.reads(0x7C), 0u);
  EXPECT_EQ(cmos_.writes(0x7A), 0u);
}

TEST_F(CmosTest, TheIndexPortIsWriteOnly) {
  machine_.IoWrite(0x70, 8, 0x6F);
  EXPECT_EQ(machine_.IoRead(0x70, 8), 0xFFu);
  EXPECT_EQ(cmos_.index(), 0x6F) << "the read selected nothing";
}

TEST_F(CmosTest, DataPortWriteStoresAtTheSelectedIndex) {
  machine_.IoWrite(0x70, 8, 0xC0);  // 0x40, NMI masked
  machine_.IoWrite(0x71, 8, 0x5C);

  EXPECT_EQ(cmos_.Get(0x40), 0x5C);
  EXPECT_EQ(cmos_.writes(0x40), 1u);
  EXPECT_EQ(cmos_.Get(0x00), 0x00);
}

// x86 splits a 16-bit port access into byte cycles at ascending ports.
TEST_F(CmosTest, WordWriteToTheIndexPortWritesIndexThenData) {
  // The low byte 0x12 goes to port 0x70 and the high byte 0x99 to 0x71, so the index is already
  // selected when the data arrives.
  machine_.IoWrite(0x70, 16, 0x9912);  // index 0x12, then data 0x99

  EXPECT_EQ(cmos_.Get(0x12), 0x99);
  ASSERT_EQ(cmos_.index_writes().size(), 1u);
  EXPECT_EQ(cmos_.index_writes()[0].index, 0x12);
}

TEST_F(CmosTest, OnlyTheTwoPortsDecode) {
  EXPECT_EQ(machine_.IoRead(0x72, 8), 0xFFu);
  // A device could also answer 0xFF, so the log entry is what proves that none claimed the port.
  EXPECT_FALSE(machine_.log().accesses().back().claimed);
  EXPECT_EQ(machine_.IoRead(0x6F, 8), 0xFFu);
  EXPECT_FALSE(machine_.log().accesses().back().claimed);
}

TEST(CmosStorage, HasExactly128Bytes) {
  Cmos cmos;
  EXPECT_NO_THROW(cmos.Set(127, 1));
  EXPECT_THROW(cmos.Set(128, 1), std::out_of_range);
  // The direct accessors do not strip bit 7 as the index port does: 0xFF is refused, not read as
  // 0x7F.
  EXPECT_THROW(cmos.Get(0xFF), std::out_of_range);
  EXPECT_THROW(cmos.reads(0x80), std::out_of_range);
}

}  // namespace
}  // namespace emu
