// PCI requests routed as PCI-to-PCI Bridge 1.2 routes them: configuration requests by bus number
// through bridges, I/O and memory requests to a BAR only through bridges whose command, power
// state and windows pass them; 64-bit BARs (PCI Local Bus 3.0, 6.2.5.1), power registers
// (PCI Power Management 1.2, 3.2.4), and a 16550 behind a BAR.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Emulator/Devices/BehindPciBar.h"
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"

namespace emu {
namespace {

// Programs a bridge on bus 0 and a UART function behind it on bus 1, then checks which
// configuration, I/O and memory requests get through. The fixture maps the configuration space
// onto the machine's MMIO, so Read and Write are routed like software's accesses, while calls such
// as command, bar, pmcsr and Decodes ask the model directly and show what a request really
// changed. Most tests start from the same working pair and change one thing. Calling AddFunction
// again for the same function replaces its configuration, and recovery time after D3hot exists
// only once set_clock has been called.
constexpr uint64_t kBase = BOARD_DEFAULT_PCIE_WINDOW;
constexpr PciFunction kBridge{.bus = 0, .device = 0x1C};
constexpr PciFunction kUart{.bus = 1, .device = 0};
// PMCSR sits 4 bytes into the power management capability, so this has to follow the offset 0x40
// given in Uart(); the bridge's, with its capability at 0x80, is at 0x84.
constexpr uint16_t kPmcsr = 0x44;

// An I/O BAR of 8 ports and a 64-bit memory BAR, both inside the windows of Bridge(). Command
// 0x0003 sets I/O enable (bit 0) and memory enable (bit 1), so both decode from the start.
PciFunctionConfig Uart() {
  PciFunctionConfig config;
  config.vendor_id = 0x1234;
  config.class_code = 0x070002;
  config.bars[0] = {PciBar::Kind::kIo, 8, false, 0xE000};
  // A 64-bit BAR occupies two slots: slot 3 holds address bits 63:32 and must stay unconfigured.
  config.bars[2] = {PciBar::Kind::kMemory64, 4096, false, 0xD0000000};
  config.command = 0x0003;
  config.power_management = PciPowerManagement{.offset = 0x40};
  return config;
}

// Bus 1 behind the bridge, I/O 0xE000-0xEFFF and memory 0xD0000000-0xD00FFFFF forwarded.
PciFunctionConfig Bridge() {
  PciFunctionConfig config;
  config.vendor_id = 0x1234;
  config.header = PciFunctionConfig::Header::kBridge;
  config.command = 0x0003;
  // The registers hold only the upper address bits: the high nibble of 0xE0 is bits 15:12 of a
  // port, and 0xD000 is bits 31:16 of an address. A limit equal to its base still covers one whole
  // granule, 4 KiB of ports or 1 MiB of memory.
  config.bridge = {.secondary_bus = 1,
                   .subordinate_bus = 1,
                   .io_base = 0xE0,
                   .io_limit = 0xE0,
                   .memory_base = 0xD000,
                   .memory_limit = 0xD000};
  // The bridge has to keep its bus numbers and windows across D3hot, since the tests that wake it
  // expect bus 1 to be reachable again without reprogramming.
  config.power_management = PciPowerManagement{.offset = 0x80, .no_soft_reset = true};
  return config;
}

// ECAM layout: bus from bit 20, device from bit 15, function from bit 12. Register 0x19 of kBridge
// is at kBase + 0xE0019, register 0x04 of kUart at kBase + 0x100004. A reg of 0x1000 or more would
// spill into the function number.
uint64_t At(const PciFunction& function, uint16_t reg) {
  return kBase + (uint64_t{function.bus} << 20 | uint64_t{function.device} << 15 |
                  uint64_t{function.function} << 12 | reg);
}

class PciRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space_.set_bus_routing(PciExpressConfigSpace::BusRouting::kThroughBridges);
    space_.MapOnto(machine_.mmio());
    space_.AddFunction(kBridge, Bridge());
    space_.AddFunction(kUart, Uart());
  }
  uint64_t Read(const PciFunction& function, uint16_t reg, unsigned width) {
    return machine_.MmioRead(At(function, reg), width);
  }
  void Write(const PciFunction& function, uint16_t reg, unsigned width, uint64_t value) {
    machine_.MmioWrite(At(function, reg), width, value);
  }

  Machine machine_;
  PciExpressConfigSpace space_;
};

struct BusNumbersCase {
  const char* name;
  uint8_t secondary;
  uint8_t subordinate;
  // Whether bus 1 is expected behind the bridge. Lying between the two numbers is not enough: a
  // secondary number of 0 leads nowhere, even with a range of 0 to 3.
  bool reaches_bus1;
};

class ConfigurationRouting : public PciRoutingTest,
                             public ::testing::WithParamInterface<BusNumbersCase> {};

TEST_P(ConfigurationRouting, ReachesABusOnlyThroughABridgeWhoseRangeCoversIt) {
  Write(kBridge, 0x19, 8, GetParam().secondary);
  Write(kBridge, 0x1A, 8, GetParam().subordinate);
  // A configuration read that no function answers returns all ones, here 16 bits of them.
  const uint64_t expected = GetParam().reaches_bus1 ? 0x1234 : 0xFFFF;
  EXPECT_EQ(Read(kUart, 0x00, 16), expected);
  Write(kUart, 0x04, 16, 0);
  // command() does not go through the bridge, so it tells a dropped write (still 0x0003) from one
  // that arrived (0).
  EXPECT_EQ(space_.command(kUart), GetParam().reaches_bus1 ? 0 : 0x0003) << "a write too";
  EXPECT_EQ(Read(kBridge, 0x00, 16), 0x1234u) << "bus 0 is the root bus";
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigurationRouting,
                         ::testing::Values(BusNumbersCase{"Secondary1", 1, 1, true},
                                           BusNumbersCase{"Range0To3", 0, 3, false},
                                           BusNumbersCase{"SecondaryAboveSubordinate", 2, 1, false},
                                           BusNumbersCase{"Range1To4", 1, 4, true},
                                           BusNumbersCase{"Secondary2", 2, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciRoutingTest, BridgeInD3HotForwardsNoConfigurationRequest) {
  Write(kBridge, 0x84, 16, 0x0003);
  EXPECT_EQ(Read(kUart, 0x00, 32), 0xFFFFFFFFu);
  EXPECT_EQ(Read(kBridge, 0x84, 16) & PCI_PMCSR_POWER_STATE, 0x0003u)
      << "the bridge itself still answers";
  // No clock is set in this test, so the return to D0 takes effect at once and the next read
  // already passes.
  Write(kBridge, 0x84, 16, 0x0000);
  EXPECT_EQ(Read(kUart, 0x00, 16), 0x1234u);
  EXPECT_EQ(space_.BridgesAbove(kUart), (std::vector<PciFunction>{kBridge}));
}

// Leaving D3hot: 10 ms in which the function answers nothing, then, with No_Soft_Reset clear,
// the configuration it held is gone (PCI Power Management 1.2, 5.6.1 and PMCSR bit 3).
struct LeavingD3HotCase {
  const char* name;
  bool no_soft_reset;
  uint16_t command_after;  // of the UART, once recovered
  // Bit 0 of an I/O BAR is a fixed type bit: 0xE001 is the address 0xE000 kept, 0x0001 an address
  // that was cleared.
  uint32_t bar0_after;
};

class LeavingD3Hot : public PciRoutingTest, public ::testing::WithParamInterface<LeavingD3HotCase> {
 protected:
  // The base SetUp comes first, because it adds the bridge and a UART in D0; the UART is then
  // replaced by one that starts in D3hot. The clock is what makes the later write of D0 start a
  // recovery period.
  void SetUp() override {
    PciRoutingTest::SetUp();
    PciFunctionConfig uart = Uart();
    uart.power_management->power_state = PCI_POWER_STATE_D3_HOT;
    uart.power_management->no_soft_reset = GetParam().no_soft_reset;
    space_.AddFunction(kUart, uart);
    space_.set_clock(&machine_.clock());
  }
};

TEST_P(LeavingD3Hot, AnswersNothingUntilRecoveredAndKeepsItsConfigurationOnlyWithNoSoftReset) {
  const uint16_t pmcsr = kPmcsr;
  EXPECT_EQ(Read(kUart, pmcsr, 16) & PCI_PMCSR_NO_SOFT_RESET,
            GetParam().no_soft_reset ? PCI_PMCSR_NO_SOFT_RESET : 0u);
  Write(kUart, pmcsr, 16, PCI_POWER_STATE_D0);
  EXPECT_EQ(Read(kUart, 0x00, 16), 0xFFFFu) << "recovering: a read answers all ones";
  // Only the row with No_Soft_Reset can show that this write is lost: its command must still be
  // 0x0003 afterwards, whereas the other row ends at 0 either way.
  Write(kUart, 0x04, 16, 0x0000);
  EXPECT_TRUE(space_.Decodes(kUart, 0, Space::kIo, 0xE000) == false)
      << "and its BARs decode nothing";

  // The time is absolute. The write of D0 came at time 0 or later, so one picosecond before
  // kD3HotRecoveryPs its recovery cannot be over.
  machine_.clock().AdvanceTo(PciConfigFunction::kD3HotRecoveryPs - 1);
  EXPECT_EQ(Read(kUart, 0x00, 16), 0xFFFFu) << "the 10 ms from the write have not passed yet";
  // A whole recovery period more, counted from now, ends the wait whenever the write was made.
  machine_.clock().Advance(PciConfigFunction::kD3HotRecoveryPs);
  EXPECT_EQ(Read(kUart, 0x00, 16), 0x1234u);
  EXPECT_EQ(space_.pmcsr(kUart) & PCI_PMCSR_POWER_STATE, PCI_POWER_STATE_D0);
  EXPECT_EQ(space_.command(kUart), GetParam().command_after)
      << "the write while recovering is lost";
  EXPECT_EQ(space_.bar(kUart, 0), GetParam().bar0_after);
  EXPECT_EQ(space_.Decodes(kUart, 0, Space::kIo, 0xE000), GetParam().no_soft_reset);
}

INSTANTIATE_TEST_SUITE_P(Table, LeavingD3Hot,
                         ::testing::Values(LeavingD3HotCase{"NoSoftReset", true, 0x0003, 0xE001},
                                           LeavingD3HotCase{"SoftReset", false, 0x0000, 0x0001}),
                         [](const auto& info) { return std::string(info.param.name); });

// The UART stays in D0 throughout; it is unreachable only because the recovering bridge passes
// neither configuration nor I/O requests down.
TEST_F(PciRoutingTest, BridgeRecoveringFromD3HotForwardsNothing) {
  space_.set_clock(&machine_.clock());
  Write(kBridge, 0x84, 16, PCI_POWER_STATE_D3_HOT);
  Write(kBridge, 0x84, 16, PCI_POWER_STATE_D0);
  EXPECT_EQ(Read(kUart, 0x00, 16), 0xFFFFu);
  EXPECT_FALSE(space_.Decodes(kUart, 0, Space::kIo, 0xE000));
  machine_.clock().Advance(PciConfigFunction::kD3HotRecoveryPs);
  EXPECT_EQ(Read(kUart, 0x00, 16), 0x1234u);
  EXPECT_TRUE(space_.Decodes(kUart, 0, Space::kIo, 0xE000)) << "its window kept (No_Soft_Reset)";
}

// A bridge decoding 16-bit I/O only: the low nibbles say so, the upper registers read 0 and keep
// nothing written, and the window is the 16-bit one.
TEST_F(PciRoutingTest, BridgeDecodingSixteenBitIo) {
  PciFunctionConfig bridge = Bridge();
  bridge.bridge.io_32bit = false;
  space_.AddFunction(kBridge, bridge);
  EXPECT_EQ(Read(kBridge, 0x1C, 8), 0xE0u);
  EXPECT_EQ(Read(kBridge, 0x1D, 8), 0xE0u);
  // If these upper halves were kept, the window would become 0x1E000-0x1EFFF and the check of port
  // 0xE000 below would fail.
  Write(kBridge, 0x30, 32, 0x00010001);
  EXPECT_EQ(Read(kBridge, 0x30, 32), 0u);
  EXPECT_TRUE(space_.Decodes(kUart, 0, Space::kIo, 0xE000));

  // A configuration that asks for 16-bit decoding and also sets an upper half contradicts itself,
  // and the constructor refuses it.
  PciFunctionConfig upper = Bridge();
  upper.bridge.io_32bit = false;
  upper.bridge.io_limit_upper = 1;
  EXPECT_THROW(PciConfigFunction{upper}, std::invalid_argument);
}

TEST_F(PciRoutingTest, EveryBusAtTheRootNeedsNoBridge) {
  space_.set_bus_routing(PciExpressConfigSpace::BusRouting::kEveryBusAtTheRoot);
  // With routing through bridges, a secondary number of 0 would cut bus 1 off; here it makes no
  // difference and the path above the UART is empty.
  Write(kBridge, 0x19, 8, 0);
  EXPECT_EQ(Read(kUart, 0x00, 16), 0x1234u);
  EXPECT_EQ(space_.BridgesAbove(kUart), std::vector<PciFunction>{});
}

struct DecodeCase {
  const char* name;
  PciFunction function;  // whose register is changed
  uint16_t reg;
  // In bits; 0 means that the row writes nothing and checks the configuration as built.
  unsigned width;
  uint64_t value;
  bool io_reaches;      // I/O 0xE000 reaches BAR 0
  bool memory_reaches;  // memory 0xD0000000 reaches BAR 2
};

class BarDecoding : public PciRoutingTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(BarDecoding, NeedsTheEnableBitD0AndAWindowOnEveryBridgeOfThePath) {
  const DecodeCase& c = GetParam();
  if (c.width != 0) Write(c.function, c.reg, c.width, c.value);
  EXPECT_EQ(space_.Decodes(kUart, 0, Space::kIo, 0xE000), c.io_reaches);
  EXPECT_EQ(space_.Decodes(kUart, 2, Space::kMmio, 0xD0000000), c.memory_reaches);
  EXPECT_FALSE(space_.Decodes(kUart, 0, Space::kIo, 0xE008)) << "past the BAR";
  EXPECT_FALSE(space_.Decodes(kUart, 0, Space::kMmio, 0xE000)) << "the BAR's other space";
  // Slot 3 holds BAR 2's upper address bits, here 0, and must not be taken for a BAR at address 0.
  EXPECT_FALSE(space_.Decodes(kUart, 3, Space::kMmio, 0)) << "the upper half is no BAR";
}

// Each row but the first makes one register write. 0xF0F0 at 0x1C moves the I/O window to
// 0xF000-0xFFFF, 0xD010D010 at 0x20 the memory window to 0xD0100000-0xD01FFFFF, and 0x00010001 at
// 0x30 the I/O window to 0x1E000-0x1EFFF. Register 0x1C of the UART is BAR 3, so writing 1 there
// puts BAR 2 at 0x1'D0000000, outside the bridge's window. A D3 state on either function stops
// both spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, BarDecoding,
    ::testing::Values(DecodeCase{"AsBuilt", kUart, 0, 0, 0, true, true},
                      DecodeCase{"UartIoDisabled", kUart, 0x04, 16, 0x0002, false, true},
                      DecodeCase{"UartMemoryDisabled", kUart, 0x04, 16, 0x0001, true, false},
                      DecodeCase{"UartInD3", kUart, kPmcsr, 16, 0x0003, false, false},
                      DecodeCase{"BridgeIoDisabled", kBridge, 0x04, 16, 0x0002, false, true},
                      DecodeCase{"BridgeMemoryDisabled", kBridge, 0x04, 16, 0x0001, true, false},
                      DecodeCase{"BridgeInD3", kBridge, 0x84, 16, 0x0003, false, false},
                      DecodeCase{"IoWindowElsewhere", kBridge, 0x1C, 16, 0xF0F0, false, true},
                      DecodeCase{"MemoryWindowElsewhere", kBridge, 0x20, 32, 0xD010D010, true,
                                 false},
                      DecodeCase{"IoWindowAbove64KiB", kBridge, 0x30, 32, 0x00010001, false, true},
                      DecodeCase{"BarMoved", kUart, 0x10, 32, 0xE100, false, true},
                      DecodeCase{"UpperHalfAbove4GiB", kUart, 0x1C, 32, 0x1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciRoutingTest, SixtyFourBitBarTakesTheNextAsItsUpperHalf) {
  // The low bits give the type: 0x4 marks a 64-bit memory BAR.
  EXPECT_EQ(Read(kUart, 0x18, 32), 0xD0000004u);
  // Sizing by writing all ones: a 4 KiB BAR fixes address bits only in its lower half, so the
  // upper half reads back whole.
  Write(kUart, 0x1C, 32, 0xFFFFFFFF);
  EXPECT_EQ(Read(kUart, 0x1C, 32), 0xFFFFFFFFu) << "every address bit above 4 GiB";
  Write(kUart, 0x1C, 32, 0x00000002);
  const auto range = space_.BarRangeOf(kUart, 2);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->base, 0x2'D0000000u);
  EXPECT_EQ(range->size, 4096u);
  EXPECT_FALSE(space_.BarRangeOf(kUart, 3).has_value());

  PciFunctionConfig high = Uart();
  high.bars[2].address = 0x1'D0000000;
  space_.AddFunction({.bus = 0, .device = 3}, high);
  EXPECT_EQ(space_.bar({.bus = 0, .device = 3}, 3), 0x1u);
}

TEST(PciBars, SixtyFourBitBarsThatCannotBeAreRefused) {
  PciExpressConfigSpace space;
  PciFunctionConfig last = Uart();
  // Slot 5 is the last one, which leaves no slot for the upper half.
  last.bars[5] = {PciBar::Kind::kMemory64, 4096};
  EXPECT_THROW(space.AddFunction({.device = 2}, last), std::invalid_argument);
  PciFunctionConfig overlapping = Uart();
  // Slot 3 already belongs to the 64-bit BAR in slot 2.
  overlapping.bars[3] = {PciBar::Kind::kIo, 8};
  EXPECT_THROW(space.AddFunction({.device = 2}, overlapping), std::invalid_argument);
  PciFunctionConfig high32 = Uart();
  // 0x1'00000000 needs bit 32, which a 32-bit BAR cannot hold.
  high32.bars[0] = {PciBar::Kind::kMemory32, 4096, false, 0x1'00000000};
  EXPECT_THROW(space.AddFunction({.device = 2}, high32), std::invalid_argument);
}

TEST_F(PciRoutingTest, PowerRegisterWithoutAListedCapability) {
  PciFunctionConfig config = Uart();
  // Offset 0x3C puts PMCSR at 0x40, just past the 64-byte header. As the capability is not listed,
  // the pointer at 0x34 and the capabilities bit (0x0010) of the status register must both read
  // clear, though PMCSR itself works.
  config.power_management =
      PciPowerManagement{.offset = 0x3C, .power_state = 3, .no_soft_reset = true, .listed = false};
  space_.AddFunction(kUart, config);
  EXPECT_EQ(Read(kUart, 0x40, 16), 0x000Bu) << "D3hot, No_Soft_Reset";
  EXPECT_EQ(Read(kUart, 0x34, 8), 0u) << "no capabilities list";
  EXPECT_EQ(Read(kUart, 0x06, 16) & 0x0010, 0u);
  Write(kUart, 0x40, 16, 0x0008);
  EXPECT_EQ(space_.pmcsr(kUart), 0x0008u);
  EXPECT_EQ(space_.Function(kUart).power_state(), 0u);
}

TEST_F(PciRoutingTest, ResetValuesOverrideWhatSoftwareCouldWrite) {
  space_.Function(kBridge).SetResetValue(0x1C, 8, 0xE0);  // 16-bit I/O decoding
  EXPECT_EQ(Read(kBridge, 0x1C, 8), 0xE0u);
  // Four bytes from 0xFFE would run past 0xFFF, the end of a function's 4 KiB.
  EXPECT_THROW(space_.Function(kBridge).SetResetValue(0xFFE, 32, 0), std::invalid_argument);
}

TEST_F(PciRoutingTest, UartBehindABarAnswersWhereAndWhileItDecodes) {
  // The UART is based at 0 because BehindPciBar hands it offsets from the BAR's base.
  Uart16550 uart(machine_.clock(), Uart16550Settings::AtReset(0));
  BehindPciBar io(space_, kUart, 0, Space::kIo, uart);
  // The whole port space is mapped once; what is claimed in it follows the BAR, so a move needs no
  // new mapping.
  machine_.io().Map(0, 0x10000, io);

  EXPECT_FALSE(uart.fcr_written());
  machine_.IoWrite(0xE002, 8, 0x01);  // FCR: FIFOs on
  EXPECT_TRUE(uart.fcr_written());
  EXPECT_EQ(uart.last_fcr(), 0x01);
  EXPECT_EQ(machine_.IoRead(0xE002, 8) & 0xC0, 0xC0u) << "IIR at the BAR's base + 2";

  // 0xE100 is still inside the bridge's window, so only the BAR decides here.
  Write(kUart, 0x10, 32, 0xE100);  // the BAR moves, the UART with it
  EXPECT_EQ(machine_.IoRead(0xE002, 8), 0xFFu);
  EXPECT_FALSE(machine_.log().accesses().back().claimed);
  EXPECT_EQ(machine_.IoRead(0xE102, 8) & 0xC0, 0xC0u);

  Write(kUart, kPmcsr, 16, 0x0003);  // D3hot: nothing decodes
  // Had this write arrived, last_fcr() would be 0x00.
  machine_.IoWrite(0xE102, 8, 0x00);
  EXPECT_EQ(uart.last_fcr(), 0x01);
  EXPECT_FALSE(machine_.log().accesses().back().claimed);
}

}  // namespace
}  // namespace emu
