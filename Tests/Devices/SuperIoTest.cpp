// The Super I/O's Plug and Play ISA configuration registers through ports 0x4E/0x4F, and the
// decoding of a logical device's ports that follows from them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "Emulator/Devices/SuperIo.h"
#include "Emulator/Machine/Machine.h"

namespace emu {
namespace {

// Checks a SuperIo both from the port side, through an index and data register pair, and from the
// side of a device whose ports it gates. Register 0x07 selects a logical device, and registers
// 0x30 (activate), 0x60/0x61 (base, high and low byte) and 0x70 (interrupt) then address that
// device's own copy, so the selection has to come first. SetRegister names the logical device
// itself and needs no selection. DecodedBySuperIo stands between the bus and a fake device and
// passes accesses on only where the registers say so; a port that nobody claims reads 0xFF.
class SuperIoTest : public ::testing::Test {
 protected:
  void SetUp() override { super_io_.MapOnto(machine_.io()); }

  // The data port acts on the register last written to the index port, so the two writes must stay
  // in this order. For registers from 0x30 up, the effect also depends on the logical device
  // selected through 0x07.
  void WriteRegister(uint8_t reg, uint8_t value) {
    machine_.IoWrite(0x4E, 8, reg);
    machine_.IoWrite(0x4F, 8, value);
  }
  uint8_t ReadRegister(uint8_t reg) {
    machine_.IoWrite(0x4E, 8, reg);
    return static_cast<uint8_t>(machine_.IoRead(0x4F, 8));
  }

  Machine machine_;
  SuperIo super_io_;
};

TEST_F(SuperIoTest, ResetLeavesEveryLogicalDeviceInactiveAtBaseZero) {
  for (uint8_t ld = 0; ld < SUPER_IO_LOGICAL_DEVICES; ++ld) {
    EXPECT_FALSE(super_io_.active(ld));
    EXPECT_EQ(super_io_.base(ld), 0);
    EXPECT_EQ(super_io_.irq(ld), 0);
  }
  WriteRegister(0x07, 3);
  EXPECT_EQ(ReadRegister(0x30), 0x00);
}

// Two devices get different values in the same registers. The direct getters show that neither
// overwrote the other, and the port reads show that the selection decides which copy is seen. The
// base is joined from two bytes: 0x03 and 0xF8 make 0x3F8.
TEST_F(SuperIoTest, LogicalDeviceNumberSelectsWhichDeviceRegistersAddress) {
  WriteRegister(0x07, 3);
  WriteRegister(0x60, 0x03);
  WriteRegister(0x61, 0xF8);
  WriteRegister(0x70, 0x04);
  WriteRegister(0x07, 2);
  WriteRegister(0x60, 0x02);
  WriteRegister(0x61, 0xF8);
  WriteRegister(0x70, 0x03);

  EXPECT_EQ(super_io_.base(3), 0x3F8);
  EXPECT_EQ(super_io_.irq(3), 4);
  EXPECT_EQ(super_io_.base(2), 0x2F8);
  EXPECT_EQ(super_io_.irq(2), 3);
  EXPECT_EQ(ReadRegister(0x60), 0x02);  // logical device 2 still selected
  WriteRegister(0x07, 3);
  EXPECT_EQ(ReadRegister(0x60), 0x03);
  EXPECT_EQ(ReadRegister(0x07), 3);
}

// Register 0x22 exists once for the whole chip: written while device 1 is selected, it reads the
// same with device 4 selected.
TEST_F(SuperIoTest, GlobalRegistersAreSharedByAllLogicalDevices) {
  WriteRegister(0x07, 1);
  WriteRegister(0x22, 0x5A);
  WriteRegister(0x07, 4);
  EXPECT_EQ(ReadRegister(0x22), 0x5A);
}

// Activation depends on bit 0 alone, though the register keeps its other bits: 0x81 is active,
// 0x02 is not.
TEST_F(SuperIoTest, PresetsReadBackWholeAndActivateOnBitZero) {
  super_io_.SetRegister(3, 0x30, 0x81);
  super_io_.SetRegister(2, 0x30, 0x02);

  WriteRegister(0x07, 3);
  EXPECT_EQ(ReadRegister(0x30), 0x81);
  WriteRegister(0x07, 2);
  EXPECT_EQ(ReadRegister(0x30), 0x02);
  EXPECT_TRUE(super_io_.active(3));
  EXPECT_FALSE(super_io_.active(2));
}

TEST_F(SuperIoTest, IndexPortReadsBackTheSelectedRegister) {
  WriteRegister(0x07, 2);
  machine_.IoWrite(0x4E, 8, 0x30);
  EXPECT_EQ(machine_.IoRead(0x4E, 8), 0x30u);
  EXPECT_EQ(super_io_.index(), 0x30);
}

// Through the ports, a logical device that does not exist swallows writes and reads all ones, as
// software would see it. SetRegister throws for the same number, while Decodes just answers false.
TEST_F(SuperIoTest, NonexistentLogicalDeviceFloats) {
  WriteRegister(0x07, 0x20);
  WriteRegister(0x30, 0x01);
  EXPECT_EQ(ReadRegister(0x30), 0xFF);
  EXPECT_THROW(super_io_.SetRegister(0x20, 0x30, 1), std::out_of_range);
  EXPECT_FALSE(super_io_.Decodes(0, 0x20));
}

// Eight ports that answer with their offset and remember what was written.
class FakeEightPortDevice : public BusDevice {
 public:
  explicit FakeEightPortDevice(uint16_t base) : base_(base) {}
  // The answer tells which register was reached: 0x3FB on a device based at 0x3F8 gives 0x43. It
  // is right only if the address was translated to the device's own base first.
  uint64_t Read(uint64_t address, unsigned) override { return 0x40 + (address - base_); }
  void Write(uint64_t address, unsigned, uint64_t value) override {
    writes.emplace_back(address, value);
  }
  // Addresses as the device received them, after any translation by the gate.
  std::vector<std::pair<uint64_t, uint64_t>> writes;

 private:
  uint16_t base_;
};

struct DecodeCase {
  const char* name;
  uint8_t activate;
  uint16_t base;
  bool decodes_at_0x3f8;
  bool decodes_at_its_base;  // the base its registers 0x60/0x61 hold
};

class SuperIoDecodeTest : public SuperIoTest, public ::testing::WithParamInterface<DecodeCase> {};

// The device answers, on its own eight registers, wherever its logical device is active: at the
// base that logical device is programmed to, and nowhere else.
TEST_P(SuperIoDecodeTest, DeviceAnswersWhileActiveAtTheBaseItsLogicalDeviceHolds) {
  // The device's own base stays 0x3F8 in every row; only the base in the logical device's
  // registers varies.
  FakeEightPortDevice uart(0x3F8);
  DecodedBySuperIo gated(super_io_, 3, 0x3F8, uart);
  // Mapped before the registers are set, so the gate has to follow later changes.
  gated.MapOnto(machine_.io());
  const uint16_t base = GetParam().base;
  super_io_.SetRegister(3, 0x30, GetParam().activate);
  super_io_.SetRegister(3, 0x60, static_cast<uint8_t>(base >> 8));
  super_io_.SetRegister(3, 0x61, static_cast<uint8_t>(base));

  EXPECT_EQ(super_io_.Decodes(0x3F8, 3), GetParam().decodes_at_0x3f8);
  // The expected rule: eight ports from the programmed base, and none while inactive.
  auto answers = [&](uint16_t port) {
    return GetParam().decodes_at_its_base && port >= base && port < base + 8;
  };
  // Sixteen ports around 0x3F8 and sixteen from the programmed base, so the ports next to the
  // eight are checked too. With base 0x3F9, port 0x3F8 must float, 0x3F9 gives 0x40 and 0x400
  // gives 0x47.
  for (const uint16_t start : {uint16_t{0x3F0}, base}) {
    for (uint16_t port = start; port < start + 16; ++port) {
      const uint64_t expected = answers(port) ? 0x40 + (port - base) : 0xFF;
      EXPECT_EQ(machine_.IoRead(port, 8), expected) << "port " << port;
    }
  }
  // Offset 3 must reach the device as 0x3FB whatever the base: with base 0x3E8 the write goes to
  // port 0x3EB. In inactive rows nothing may arrive.
  machine_.IoWrite(base + 3, 8, 0x03);
  ASSERT_EQ(uart.writes.size(), GetParam().decodes_at_its_base ? 1u : 0u);
  if (!uart.writes.empty()) {
    EXPECT_EQ(uart.writes[0].first, 0x3FBu) << "its line control";
  }
}

// The last row has a base that is no multiple of 8: it is used as it stands, not rounded down to
// 0x3F8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuperIoDecodeTest,
    ::testing::Values(DecodeCase{"Reset", 0x00, 0x0000, false, false},
                      DecodeCase{"InactiveAtItsBase", 0x00, 0x3F8, false, false},
                      DecodeCase{"Active", 0x01, 0x3F8, true, true},
                      DecodeCase{"ActiveWithOtherBitsSet", 0x81, 0x3F8, true, true},
                      DecodeCase{"BitZeroClear", 0x02, 0x3F8, false, false},
                      DecodeCase{"ActiveAtAnotherBase", 0x01, 0x3E8, false, true},
                      DecodeCase{"ActiveOneAbove", 0x01, 0x3F9, false, true}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST_F(SuperIoTest, DecodingFollowsProgrammingThroughThePorts) {
  FakeEightPortDevice com2(0x2F8);
  DecodedBySuperIo gated(super_io_, 2, 0x2F8, com2);
  gated.MapOnto(machine_.io());

  WriteRegister(0x07, 2);
  WriteRegister(0x60, 0x02);
  WriteRegister(0x61, 0xF8);
  // The base is complete, but the device stays silent until activate is set.
  EXPECT_EQ(machine_.IoRead(0x2F8, 8), 0xFFu);
  WriteRegister(0x30, 0x01);
  EXPECT_EQ(machine_.IoRead(0x2F8, 8), 0x40u);
  WriteRegister(0x30, 0x00);
  EXPECT_EQ(machine_.IoRead(0x2F8, 8), 0xFFu);
}

// Moving the base moves the device: it leaves the old ports and answers at the new ones, the
// last of the port space included (a base 4 below the top decodes the four ports left).
TEST_F(SuperIoTest, DecodingMovesWithTheBase) {
  FakeEightPortDevice uart(0x3F8);
  DecodedBySuperIo gated(super_io_, 3, 0x3F8, uart);
  super_io_.SetRegister(3, 0x30, 0x01);
  super_io_.SetRegister(3, 0x60, 0x03);
  super_io_.SetRegister(3, 0x61, 0xF8);
  gated.MapOnto(machine_.io());
  EXPECT_EQ(machine_.IoRead(0x3F8, 8), 0x40u) << "programmed before it was mapped";

  WriteRegister(0x07, 3);
  // The bytes are written one at a time, so the base is 0x2F8 for a moment before it becomes
  // 0x2E8.
  WriteRegister(0x60, 0x02);
  WriteRegister(0x61, 0xE8);
  EXPECT_EQ(machine_.IoRead(0x3F8, 8), 0xFFu);
  EXPECT_EQ(machine_.IoRead(0x2E8, 8), 0x40u);
  EXPECT_EQ(machine_.IoRead(0x2EF, 8), 0x47u);
  EXPECT_EQ(machine_.IoRead(0x2F0, 8), 0xFFu);

  super_io_.SetRegister(3, 0x60, 0xFF);
  // The base is now 0xFFFC: 0xFFFB lies just below it, and 0xFFFF is offset 3, hence 0x43.
  super_io_.SetRegister(3, 0x61, 0xFC);
  EXPECT_EQ(machine_.IoRead(0x2E8, 8), 0xFFu);
  EXPECT_EQ(machine_.IoRead(0xFFFB, 8), 0xFFu);
  EXPECT_EQ(machine_.IoRead(0xFFFC, 8), 0x40u);
  EXPECT_EQ(machine_.IoRead(0xFFFF, 8), 0x43u);
}

// The gate is tied to logical device 3. Device 2, active at the very same ports, must not open it.
TEST_F(SuperIoTest, AnotherLogicalDeviceAtTheSameBaseDoesNotEnableIt) {
  FakeEightPortDevice uart(0x3F8);
  DecodedBySuperIo gated(super_io_, 3, 0x3F8, uart);
  gated.MapOnto(machine_.io());
  super_io_.SetRegister(2, 0x30, 0x01);
  super_io_.SetRegister(2, 0x60, 0x03);
  super_io_.SetRegister(2, 0x61, 0xF8);

  EXPECT_EQ(machine_.IoRead(0x3F8, 8), 0xFFu);
}

}  // namespace
}  // namespace emu
