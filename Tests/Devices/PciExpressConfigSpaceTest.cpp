// PCI Express configuration space through the ECAM window, against PCI Local Bus 3.0, PCI-to-PCI
// Bridge 1.2, PCI Power Management 1.2 and PCI Express Base.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Machine/Machine.h"

namespace emu {
namespace {

// Exercises an emulated PCI Express configuration space through a machine's memory accesses and
// through the device's direct accessors, checking one against the other. A test adds functions
// from a configuration and then reaches their registers at base + segment * 0x10000000 + bus *
// 0x100000 + device * 0x8000 + function * 0x1000 + register. Functions have to be added before
// they are accessed, since an absent one reads as all ones; the host bridge at 0:0.0 is there from
// the start. The groups cover address decoding, read-only fields, BAR sizing, bridge registers,
// power management, device-specific storage and refused configurations.
constexpr uint64_t kBase = 0x80000000;

// A valid baseline that tests alter one field at a time. With the default device ID, the 32-bit
// register 0 reads 0xBEEF1234, the device ID in the upper half.
PciFunctionConfig Endpoint(uint16_t device_id = 0xBEEF) {
  PciFunctionConfig config;
  config.vendor_id = 0x1234;
  config.device_id = device_id;
  config.class_code = 0x070002;  // serial controller, 16550-compatible
  return config;
}

// An endpoint turned into a PCI-to-PCI bridge: the header kind and the class code 06/04/00 are set
// together so that the two agree.
PciFunctionConfig Bridge() {
  PciFunctionConfig config = Endpoint(0xB00B);
  config.header = PciFunctionConfig::Header::kBridge;
  config.class_code = 0x060400;
  return config;
}

// The window is mapped at the space's default base, which has to equal kBase for the address
// arithmetic in Read and Write to hold.
class PciExpressConfigSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override { space_.MapOnto(machine_.mmio()); }

  // Register `reg` of the function whose window offset is `function_offset`.
  uint64_t Read(uint64_t function_offset, uint16_t reg, unsigned width) {
    return machine_.MmioRead(kBase + function_offset + reg, width);
  }
  // The width counts bits, whereas both offsets count bytes.
  void Write(uint64_t function_offset, uint16_t reg, unsigned width, uint64_t value) {
    machine_.MmioWrite(kBase + function_offset + reg, width, value);
  }

  Machine machine_;
  PciExpressConfigSpace space_;
};

// The offset is written out as a number instead of being computed from the function, so a decoding
// mistake cannot be repeated in the expectation.
struct EcamCase {
  const char* name;
  PciFunction function;
  uint16_t reg;
  uint64_t offset;  // from the window's base
};

class EcamDecodingTest : public PciExpressConfigSpaceTest,
                         public ::testing::WithParamInterface<EcamCase> {};

TEST_P(EcamDecodingTest, AddressReachesItsFunctionAndRegister) {
  const EcamCase& c = GetParam();
  space_.AddFunction(c.function, Endpoint(0x0C0D));

  // The cases use registers from 0x40 up, which a function without capabilities keeps as plain
  // storage, so the value survives to be read back directly. The last check steps back to the
  // function's first byte and reads the ID given to this function, 0x0C0D.
  machine_.MmioWrite(kBase + c.offset, 32, 0xA1B2C3D4);
  EXPECT_EQ(space_.ConfigRead(c.function, c.reg, 32), 0xA1B2C3D4u);
  EXPECT_EQ(machine_.MmioRead(kBase + c.offset - c.reg + 2, 16), 0x0C0Du);  // device ID
}

// The last case adds up as 0x10000000 for segment 1, 0x01200000 for bus 0x12, 0x18000 for device
// 3, 0x5000 for function 5 and 0x80 for the register: 0x1121D080.
INSTANTIATE_TEST_SUITE_P(
    Table, EcamDecodingTest,
    ::testing::Values(
        EcamCase{"Function1", {.bus = 0, .device = 0, .function = 1}, 0x40, 0x0000'1040},
        EcamCase{"Device1", {.bus = 0, .device = 1, .function = 0}, 0x44, 0x0000'8044},
        EcamCase{"LastOfBus0", {.bus = 0, .device = 31, .function = 7}, 0xFFC, 0x000F'FFFC},
        EcamCase{"Bus1", {.bus = 1, .device = 0, .function = 0}, 0x100, 0x0010'0100},
        EcamCase{"LastOfSegment0", {.bus = 255, .device = 31, .function = 7}, 0xFFC, 0x0FFF'FFFC},
        EcamCase{"Segment1", {.segment = 1}, 0x40, 0x1000'0040},
        EcamCase{"Segment1Bus12Device3Function5",
                 {.bus = 0x12, .device = 3, .function = 5, .segment = 1},
                 0x80,
                 0x1121'D080}),
    [](const ::testing::TestParamInfo<EcamCase>& info) { return info.param.name; });

TEST_F(PciExpressConfigSpaceTest, SecondSegmentDoesNotAliasTheFirst) {
  space_.AddFunction({.bus = 1}, Endpoint());
  EXPECT_EQ(Read(0x0010'0000, 0x00, 32), 0xBEEF1234u);
  // This address differs from the one above only in bit 28, the segment; a decoder that dropped
  // the bit would return the endpoint again.
  EXPECT_EQ(Read(0x1010'0000, 0x00, 32), 0xFFFFFFFFu);
  EXPECT_EQ(Read(0x1000'0000, 0x00, 32), 0xFFFFFFFFu);  // no host bridge in segment 1
}

TEST_F(PciExpressConfigSpaceTest, WindowEndsAfterTwoSegments) {
  // The first byte past the window and, below, the last one before it. An absent function inside
  // the window reads as all ones too, so the claimed flag is checked as well as the value.
  EXPECT_EQ(machine_.MmioRead(kBase + PciExpressConfigSpace::kWindowSize, 8), 0xFFu);
  EXPECT_FALSE(machine_.log().accesses().back().claimed);
  EXPECT_EQ(machine_.MmioRead(kBase - 1, 8), 0xFFu);
  EXPECT_FALSE(machine_.log().accesses().back().claimed);
}

TEST(PciExpressWindow, BaseIsASetting) {
  Machine machine;
  PciExpressConfigSpace space(0xE0000000);
  space.MapOnto(machine.mmio());

  EXPECT_EQ(space.base(), 0xE0000000u);
  EXPECT_EQ(machine.MmioRead(0xE0000000, 16), PciExpressConfigSpace::kHostBridgeVendorId);
  EXPECT_EQ(machine.MmioRead(kBase, 16), 0xFFFFu);
  EXPECT_FALSE(machine.log().accesses().back().claimed);
  // A base aligned to 1 MiB is not enough: the constructor refuses this one.
  EXPECT_THROW(PciExpressConfigSpace(0x80100000), std::invalid_argument);
}

TEST_F(PciExpressConfigSpaceTest, AbsentFunctionReadsAllOnesAndIgnoresWrites) {
  constexpr uint64_t kAbsent = 0x0001'8000;  // bus 0, device 3
  for (unsigned width : {8u, 16u, 32u}) {
    for (uint16_t reg : {0x00, 0x04, 0x10, 0x40, 0xFFC}) {
      // Writing before reading shows that a write neither stores a value nor brings the function
      // into being.
      Write(kAbsent, reg, width, 0);
      EXPECT_EQ(Read(kAbsent, reg, width), AllOnes(width)) << "width " << width << " reg " << reg;
    }
  }
  EXPECT_FALSE(space_.HasFunction({.device = 3}));
  EXPECT_EQ(space_.ConfigRead({.device = 3}, 0x00, 32), 0xFFFFFFFFu);
}

struct ReadOnlyCase {
  const char* name;
  uint16_t reg;
  unsigned width;
};

class ReadOnlyFieldTest : public PciExpressConfigSpaceTest,
                          public ::testing::WithParamInterface<ReadOnlyCase> {};

// The configuration gives status, revision and capability fields set bits that a write of zero
// could clear, while the write of all ones would expose clear bits that can be set. The capability
// is placed at 0x50 because the last two cases address its registers there.
TEST_P(ReadOnlyFieldTest, IgnoresWrites) {
  constexpr PciFunction kUart{.device = 2};
  PciFunctionConfig config = Endpoint();
  config.revision_id = 0x07;
  config.status = 0x0010;
  config.power_management = PciPowerManagement{.offset = 0x50};
  space_.AddFunction(kUart, config);
  const uint64_t before = space_.ConfigRead(kUart, GetParam().reg, GetParam().width);

  for (uint64_t value : {AllOnes(GetParam().width), uint64_t{0}}) {
    // Device 2 starts at 2 * 0x8000 = 0x10000.
    Write(0x0001'0000, GetParam().reg, GetParam().width, value);
    EXPECT_EQ(space_.ConfigRead(kUart, GetParam().reg, GetParam().width), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Header, ReadOnlyFieldTest,
                         ::testing::Values(ReadOnlyCase{"VendorAndDeviceId", 0x00, 32},
                                           ReadOnlyCase{"Status", 0x06, 16},
                                           ReadOnlyCase{"RevisionAndClassCode", 0x08, 32},
                                           ReadOnlyCase{"HeaderType", 0x0E, 8},
                                           ReadOnlyCase{"CapabilitiesPointer", 0x34, 8},
                                           ReadOnlyCase{"CapabilityIdAndNext", 0x50, 16},
                                           ReadOnlyCase{"PowerManagementCapabilities", 0x52, 16}),
                         [](const ::testing::TestParamInfo<ReadOnlyCase>& info) {
                           return info.param.name;
                         });

TEST_F(PciExpressConfigSpaceTest, HeaderFieldsReadAsConfigured) {
  PciFunctionConfig config = Endpoint();
  config.revision_id = 0x07;
  space_.AddFunction({.device = 2}, config);
  EXPECT_EQ(Read(0x0001'0000, 0x00, 32), 0xBEEF1234u);
  EXPECT_EQ(Read(0x0001'0000, 0x08, 32), 0x07000207u);  // class 07/00/02, revision 7
  EXPECT_EQ(Read(0x0001'0000, 0x0E, 8), 0x00u);
}

// The three bits that stay, 0x0007, are I/O decode, memory decode and bus mastering. The byte
// write to 0x05 reaches just the upper half, so the 0x0002 stored before must remain.
TEST_F(PciExpressConfigSpaceTest, CommandRegisterKeepsOnlyDecodeAndBusMasterEnables) {
  constexpr PciFunction kUart{.device = 2};
  space_.AddFunction(kUart, Endpoint());

  Write(0x0001'0000, 0x04, 16, 0xFFFF);
  EXPECT_EQ(space_.command(kUart), 0x0007);
  Write(0x0001'0000, 0x04, 16, 0x0002);
  EXPECT_EQ(Read(0x0001'0000, 0x04, 16), 0x0002u);
  Write(0x0001'0000, 0x05, 8, 0xFF);
  EXPECT_EQ(space_.command(kUart), 0x0002);
  Write(0x0001'0000, 0x04, 8, 0x01);  // byte write of the low half
  EXPECT_EQ(space_.command(kUart), 0x0001);
}

// Each programmed value is the address with the bits below the BAR's size cleared and the type
// bits put back.
struct BarCase {
  const char* name;
  PciBar bar;
  uint32_t probed;   // read back after writing all ones
  uint32_t address;  // then written
  uint32_t programmed;
};

class BarProbingTest : public PciExpressConfigSpaceTest,
                       public ::testing::WithParamInterface<BarCase> {};

TEST_P(BarProbingTest, AllOnesReadBackTheSizeAndAddressesKeepTheTypeBits) {
  constexpr PciFunction kUart{.device = 2};
  PciFunctionConfig config = Endpoint();
  // BAR 2 is the register at 0x10 + 2 * 4 = 0x18.
  config.bars[2] = GetParam().bar;
  space_.AddFunction(kUart, config);

  Write(0x0001'0000, 0x18, 32, 0xFFFFFFFF);
  EXPECT_EQ(Read(0x0001'0000, 0x18, 32), GetParam().probed);
  Write(0x0001'0000, 0x18, 32, GetParam().address);
  EXPECT_EQ(space_.bar(kUart, 2), GetParam().programmed);

  // A BAR that still reads zero after all ones were written tells sizing code that nothing is
  // implemented there.
  Write(0x0001'0000, 0x10, 32, 0xFFFFFFFF);  // unimplemented BAR 0
  EXPECT_EQ(space_.bar(kUart, 0), 0u);
}

// For Io8, clearing the low three bits of all ones leaves 0xFFFFFFF8, and the I/O bit makes it
// 0xFFFFFFF9; 0x3FC becomes 0x3F8 and then 0x3F9. Bit 2 marks a 64-bit memory BAR and bit 3 a
// prefetchable one, hence the endings 4 and 8.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BarProbingTest,
    ::testing::Values(
        BarCase{"Io8", {PciBar::Kind::kIo, 8}, 0xFFFFFFF9, 0x3FC, 0x3F9},
        BarCase{"Io256", {PciBar::Kind::kIo, 256}, 0xFFFFFF01, 0xE123, 0xE101},
        BarCase{"Memory16", {PciBar::Kind::kMemory32, 16}, 0xFFFFFFF0, 0xFED0001F, 0xFED00010},
        BarCase{"Memory4K", {PciBar::Kind::kMemory32, 4096}, 0xFFFFF000, 0xC0001234, 0xC0001000},
        BarCase{"Memory64", {PciBar::Kind::kMemory64, 4096}, 0xFFFFF004, 0xC0001234, 0xC0001004},
        BarCase{"Prefetchable1M",
                {PciBar::Kind::kMemory32, 1 << 20, true},
                0xFFF00008,
                0xD0080000,
                0xD0000008}),
    [](const ::testing::TestParamInfo<BarCase>& info) { return info.param.name; });

TEST_F(PciExpressConfigSpaceTest, BarLeftByEarlierFirmwareIsMaskedToItsSize) {
  PciFunctionConfig config = Endpoint();
  // The last value is the BAR's initial content: 0x2FF loses its low three bits, giving 0x2F8, and
  // the I/O bit makes 0x2F9.
  config.bars[0] = {PciBar::Kind::kIo, 8, false, 0x2FF};
  space_.AddFunction({.device = 2}, config);
  EXPECT_EQ(space_.bar({.device = 2}, 0), 0x2F9u);
}

TEST_F(PciExpressConfigSpaceTest, BridgeBusNumbersAndWindows) {
  constexpr PciFunction kBridge{.device = 1};
  constexpr uint64_t kAt = 0x0000'8000;
  PciFunctionConfig config = Bridge();
  config.bridge = {.primary_bus = 0,
                   .secondary_bus = 1,
                   .subordinate_bus = 4,
                   .io_base = 0x20,
                   .io_limit = 0x2F,
                   .memory_base = 0xC000,
                   .memory_limit = 0xC0FF};
  space_.AddFunction(kBridge, config);

  EXPECT_EQ(Read(kAt, 0x0E, 8), 0x01u);
  // From the low byte up these are primary bus 0, secondary bus 1 and subordinate bus 4. The mask
  // drops the fourth byte, the secondary latency timer.
  EXPECT_EQ(Read(kAt, 0x18, 32) & 0xFFFFFF, 0x040100u);
  EXPECT_EQ(Read(kAt, 0x1C, 16), 0x2121u);  // 32-bit I/O decode in the low nibbles
  // The low four bits of the memory base and limit are not address bits and read as zero, so the
  // configured limit 0xC0FF appears as 0xC0F0.
  EXPECT_EQ(Read(kAt, 0x20, 32), 0xC0F0C000u);

  Write(kAt, 0x19, 8, 0x05);
  Write(kAt, 0x1A, 8, 0x07);
  EXPECT_EQ(Read(kAt, 0x19, 16), 0x0705u);

  Write(kAt, 0x1C, 8, 0xFF);
  Write(kAt, 0x1D, 8, 0x00);
  // The upper nibbles take the written values and the lower ones keep the decode type: 0xFF is
  // stored as 0xF1 and 0x00 as 0x01.
  EXPECT_EQ(Read(kAt, 0x1C, 16), 0x01F1u);

  Write(kAt, 0x20, 16, 0xFFFF);
  Write(kAt, 0x22, 16, 0x0000);
  EXPECT_EQ(Read(kAt, 0x20, 32), 0x0000FFF0u);

  Write(kAt, 0x30, 32, 0x00120034);  // I/O base and limit, upper 16 bits
  EXPECT_EQ(Read(kAt, 0x30, 16), 0x0034u);
  EXPECT_EQ(Read(kAt, 0x32, 16), 0x0012u);

  Write(kAt, 0x24, 32, 0xFFFFFFFF);  // no prefetchable window
  EXPECT_EQ(Read(kAt, 0x24, 32), 0u);
}

TEST_F(PciExpressConfigSpaceTest, BridgeBarsAreTheFirstTwo) {
  PciFunctionConfig config = Bridge();
  config.bars[1] = {PciBar::Kind::kMemory32, 4096};
  // A known secondary bus number lets the last check recognise the byte at 0x19 as a bus number,
  // unchanged by the BAR probe next to it.
  config.bridge.secondary_bus = 1;
  space_.AddFunction({.device = 1}, config);
  Write(0x0000'8000, 0x14, 32, 0xFFFFFFFF);
  EXPECT_EQ(Read(0x0000'8000, 0x14, 32), 0xFFFFF000u);
  EXPECT_EQ(Read(0x0000'8000, 0x19, 8), 0x01u);  // BAR 2's place holds bus numbers
}

class PowerManagementTest : public PciExpressConfigSpaceTest {
 protected:
  static constexpr PciFunction kUart{.device = 2};
  static constexpr uint64_t kAt = 0x0001'0000;

  // Adding the same function a second time replaces it, which lets one test try two sets of
  // capabilities.
  void Add(uint16_t capabilities, uint8_t state) {
    PciFunctionConfig config = Endpoint();
    config.power_management = PciPowerManagement{0x60, capabilities, state};
    space_.AddFunction(kUart, config);
  }
};

TEST_F(PowerManagementTest, CapabilityIsListedAtItsOffset) {
  Add(0x0003, 3);
  EXPECT_NE(Read(kAt, 0x06, 16) & 0x0010, 0u);  // capabilities list
  EXPECT_EQ(Read(kAt, 0x34, 8), 0x60u);
  // The low byte is the capability ID, the next byte the zero link that ends the list, and the
  // upper half the capabilities word passed to Add.
  EXPECT_EQ(Read(kAt, 0x60, 32), 0x00030001u);  // PMC, no next capability, ID 01
  EXPECT_EQ(Read(kAt, 0x64, 16), 0x0003u);
  EXPECT_EQ(space_.pmcsr(kUart), 0x0003);
}

TEST_F(PowerManagementTest, PowerStateBitsAreTheOnlyWritableOnes) {
  Add(0x0003, 3);
  // The value has every bit set except the two state bits, so a result of zero shows both that the
  // state moved from D3 to D0 and that the other bits were not stored.
  Write(kAt, 0x64, 16, 0xFFFC);  // what a driver writes to force D0
  EXPECT_EQ(space_.pmcsr(kUart), 0x0000);
  Write(kAt, 0x64, 16, 0x0003);
  EXPECT_EQ(space_.pmcsr(kUart), 0x0003);
}

// Bit 9 of the capabilities word (0x0200) announces D1 and bit 10 (0x0400) announces D2. With
// 0x0003 neither is set and the state stays D0; with 0x0603 both are, and the same writes take
// effect.
TEST_F(PowerManagementTest, UnsupportedStateWriteChangesNothing) {
  Add(0x0003, 0);  // D1 and D2 not supported
  Write(kAt, 0x64, 16, 0x0001);
  EXPECT_EQ(space_.pmcsr(kUart), 0x0000);
  Write(kAt, 0x64, 16, 0x0002);
  EXPECT_EQ(space_.pmcsr(kUart), 0x0000);

  Add(0x0603, 0);  // both supported
  Write(kAt, 0x64, 16, 0x0001);
  EXPECT_EQ(space_.pmcsr(kUart), 0x0001);
  Write(kAt, 0x64, 16, 0x0002);
  EXPECT_EQ(space_.pmcsr(kUart), 0x0002);
}

TEST_F(PciExpressConfigSpaceTest, FunctionWithoutCapabilitiesSaysSo) {
  PciFunctionConfig config = Endpoint();
  config.status = 0x0010;  // cannot claim a list it does not have
  space_.AddFunction({.device = 2}, config);
  EXPECT_EQ(Read(0x0001'0000, 0x06, 16), 0u);
  EXPECT_EQ(Read(0x0001'0000, 0x34, 8), 0u);
  // A returned zero would look like a function in D0, so asking for a power state that does not
  // exist throws instead.
  EXPECT_THROW(space_.pmcsr({.device = 2}), std::out_of_range);
}

TEST_F(PciExpressConfigSpaceTest, DeviceSpecificRegistersAreStorage) {
  space_.AddFunction({.device = 2}, Endpoint());
  EXPECT_EQ(Read(0x0001'0000, 0xFFC, 32), 0u) << "the extended space before anything is written";
  Write(0x0001'0000, 0x40, 32, 0x11223344);
  // 0xFFF is the last byte of the function's 4 KiB.
  Write(0x0001'0000, 0xFFF, 8, 0x55);
  EXPECT_EQ(Read(0x0001'0000, 0x40, 32), 0x11223344u);
  EXPECT_EQ(Read(0x0001'0000, 0xFFF, 8), 0x55u);
  // A word across the end of the capabilities space and the start of the extended one.
  Write(0x0001'0000, 0xFE, 32, 0xA1B2C3D4);
  // Bytes are stored low first: 0xD4 at 0xFE, 0xC3 at 0xFF, 0xB2 at 0x100 and 0xA1 at 0x101, so
  // the word at 0x100 reads 0xA1B2.
  EXPECT_EQ(Read(0x0001'0000, 0xFE, 32), 0xA1B2C3D4u);
  EXPECT_EQ(Read(0x0001'0000, 0x100, 16), 0xA1B2u);
  // A read-only byte in the extended space of a function whose extended space is untouched.
  space_.AddFunction({.device = 3}, Endpoint());
  space_.Function({.device = 3}).SetReadOnlyByte(0x200, 0x07);
  // One write covers the read-only byte and three ordinary ones: the lowest keeps 0x07 and the
  // others take 0xFF.
  Write(0x0001'8000, 0x200, 32, 0xFFFFFFFF);
  EXPECT_EQ(Read(0x0001'8000, 0x200, 32), 0xFFFFFF07u);
}

TEST_F(PciExpressConfigSpaceTest, HostBridgeIsThereByDefault) {
  EXPECT_TRUE(space_.HasFunction(PciExpressConfigSpace::kHostBridge));
  EXPECT_EQ(Read(0, 0x00, 16), PciExpressConfigSpace::kHostBridgeVendorId);
  // Reading from 0x09 puts the three class code bytes lowest; the mask removes the fourth byte,
  // which belongs to register 0x0C.
  EXPECT_EQ(Read(0, 0x09, 32) & 0xFFFFFF, 0x060000u);
}

TEST_F(PciExpressConfigSpaceTest, PlatformMarkerIsAReadOnlyByteAt0xFC) {
  EXPECT_EQ(Read(0, 0xFC, 8), 0u);
  space_.SetPlatformMarker(4);
  EXPECT_EQ(machine_.MmioRead(0x800000FC, 8), 4u);
  EXPECT_EQ(Read(0, 0xFC, 32) & 0xFF, 4u);
  Write(0, 0xFC, 8, 0x00);
  EXPECT_EQ(Read(0, 0xFC, 8), 4u);

  // The replacement configuration says nothing of the marker, so the 4 read afterwards shows that
  // the space carries it over to the new host bridge.
  PciFunctionConfig replacement = Endpoint();
  replacement.class_code = 0x060000;
  space_.AddFunction(PciExpressConfigSpace::kHostBridge, replacement);
  EXPECT_EQ(Read(0, 0xFC, 8), 4u);
  EXPECT_EQ(space_.platform_marker(), 4);
}

TEST_F(PciExpressConfigSpaceTest, MisalignedAccessIsServedByteWise) {
  PciFunctionConfig config = Endpoint();
  config.command = 0x0006;
  space_.AddFunction({.device = 2}, config);

  EXPECT_EQ(Read(0x0001'0000, 0x02, 32), 0x0006BEEFu);  // device ID and command
  EXPECT_TRUE(machine_.log().accesses().back().misaligned);

  // Across the end of 0:0.0 into the absent 0:0.1.
  Write(0, 0xFFF, 8, 0x77);
  // The low byte is the 0x77 just stored, and the high byte is the 0xFF that the absent neighbour
  // returns.
  EXPECT_EQ(Read(0, 0xFFF, 16), 0xFF77u);
}

TEST_F(PciExpressConfigSpaceTest, HeaderTypeFlagsMultiFunctionDevices) {
  // Function 0 is added while it is still alone, so its multi-function bit, 0x80, has to appear
  // once function 1 joins it. The bridge stays the sole function of device 4 and shows just header
  // type 1.
  space_.AddFunction({.device = 3, .function = 0}, Endpoint());
  space_.AddFunction({.device = 3, .function = 1}, Endpoint());
  space_.AddFunction({.device = 4, .function = 0}, Bridge());

  EXPECT_EQ(Read(0x0001'8000, 0x0E, 8), 0x80u);
  EXPECT_EQ(Read(0x0001'9000, 0x0E, 8), 0x80u);
  EXPECT_EQ(Read(0x0002'0000, 0x0E, 8), 0x01u);
}

// Each configuration breaks one rule. A BAR size must be a power of two, at most 256 bytes for I/O
// and at least 16 for memory, and a bridge has no BAR 2. A capability must be 4-byte aligned and
// start after the 64-byte header. Vendor ID 0xFFFF means an absent function, device numbers end at
// 31 and segments at 1.
TEST(PciExpressFunctions, ImpossibleConfigurationsAreRefused) {
  PciExpressConfigSpace space;
  auto with_bar = [](unsigned index, PciBar bar) {
    PciFunctionConfig config = Endpoint();
    config.bars[index] = bar;
    return config;
  };
  auto with_pm = [](uint8_t offset) {
    PciFunctionConfig config = Endpoint();
    config.power_management = PciPowerManagement{.offset = offset};
    return config;
  };
  PciFunctionConfig bridge_with_bar2 = Bridge();
  bridge_with_bar2.bars[2] = {PciBar::Kind::kIo, 8};
  PciFunctionConfig no_vendor = Endpoint();
  no_vendor.vendor_id = 0xFFFF;
  constexpr PciFunction kAt{.device = 2};

  EXPECT_THROW(space.AddFunction(kAt, with_bar(0, {PciBar::Kind::kIo, 12})), std::invalid_argument);
  EXPECT_THROW(space.AddFunction(kAt, with_bar(0, {PciBar::Kind::kIo, 512})),
               std::invalid_argument);
  EXPECT_THROW(space.AddFunction(kAt, with_bar(0, {PciBar::Kind::kMemory32, 8})),
               std::invalid_argument);
  EXPECT_THROW(space.AddFunction(kAt, bridge_with_bar2), std::invalid_argument);
  EXPECT_THROW(space.AddFunction(kAt, with_pm(0x42)), std::invalid_argument);
  EXPECT_THROW(space.AddFunction(kAt, with_pm(0x3C)), std::invalid_argument);
  EXPECT_THROW(space.AddFunction(kAt, no_vendor), std::invalid_argument);
  EXPECT_THROW(space.AddFunction({.device = 32}, Endpoint()), std::invalid_argument);
  EXPECT_THROW(space.AddFunction({.segment = 2}, Endpoint()), std::invalid_argument);
  // A power management capability is 8 bytes long, so at 0xF8 it would cover the host bridge's
  // marker byte at 0xFC.
  EXPECT_THROW(space.AddFunction(PciExpressConfigSpace::kHostBridge, with_pm(0xF8)),
               std::invalid_argument);
  // A refused configuration leaves no function behind, not even a partly built one.
  EXPECT_FALSE(space.HasFunction(kAt));
}

}  // namespace
}  // namespace emu
