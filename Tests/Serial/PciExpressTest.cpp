// PCI Express configuration access: the address added to the patchable window base, the check of
// bits 29 to 63 with its report, the access width of each operation, and PciLib forwarding each
// call unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Serial/ConsoleRig.h"
#include "Tests/Serial/UartSteps.h"

// Firmware headers after the standard ones.
#include <Library/PciExpressLib.h>
#include <Library/PciLib.h>
#include <Library/SerialPortLib.h>

// Checks configuration accesses by what they leave in the emulated machine: the access log, the
// console text, the progress codes and the breakpoint event. A shared fixture installs two known
// functions, initialises the serial port for assertion reports and then marks the log, so a test
// sees just its own accesses. Valid addresses are compared step by step, invalid ones by their
// report and its order, and a table runs the same operations through both libraries. The window
// base is a global that outlives each test, so the fixture puts it back.
extern "C" UINT64 _gPcd_BinaryPatch_PcdPciExpressBaseAddress;

namespace serial_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr uint64_t kWindowBase = BOARD_DEFAULT_PCIE_WINDOW;
// Read back at offset 0xFC of the first function. The relocated window below uses the next value,
// 0x5D, so a read shows which window answered.
constexpr uint8_t kMarker = 0x5C;
// A function at bus 0, device 2 with a known ID and command register.
constexpr emu::PciFunction kDevice{0, 2, 0, 0};
// Device 2 contributes 0x10000 to the address, so with the window at 0x80000000 this register is
// seen at 0x80010000 and the command register at 0x80010004.
constexpr UINTN kDeviceVendorId = PCI_LIB_ADDRESS(0, 2, 0, 0x00);
constexpr UINTN kDeviceCommand = PCI_LIB_ADDRESS(0, 2, 0, 0x04);
// Bit 1 is clear and bit 0 set, so both masks used below show a change: OR with 0x02 gives 0x07,
// AND with 0xFFFE gives 0x04.
constexpr uint16_t kCommandBefore = 0x0005;  // I/O space and bus master on
constexpr uint16_t kVendorId = 0x1234;
constexpr uint16_t kDeviceId = 0x5678;
constexpr uint16_t kSecondSegmentVendorId = 0x4321;

emu::PciFunctionConfig Endpoint(uint16_t vendor_id, uint16_t device_id, uint16_t command) {
  emu::PciFunctionConfig config;
  config.vendor_id = vendor_id;
  config.device_id = device_id;
  config.command = command;
  return config;
}

// Each test gets a new fixture and with it a new rig, so a command register written by one case
// does not carry over into the next.
class PciExpressAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.pci().SetPlatformMarker(kMarker);
    rig_.pci().AddFunction(kDevice, Endpoint(kVendorId, kDeviceId, kCommandBefore));
    // The last number selects the second segment, whose configuration space begins at address
    // 0x10000000, directly after the first segment's 256 MiB.
    rig_.pci().AddFunction({0, 0, 0, 1}, Endpoint(kSecondSegmentVendorId, 1, 0));
    // Assertion reports go out on the consoles.
    ASSERT_EQ(SerialPortInitialize(), 0u);
    // Taken last, so that the accesses of the serial port initialisation stay out of the steps a
    // test compares.
    mark_ = rig_.Mark();
  }
  // Runs even when a test stops at a failed ASSERT, so a changed base does not reach the next
  // test.
  void TearDown() override { _gPcd_BinaryPatch_PcdPciExpressBaseAddress = saved_base_; }

  std::vector<std::string> StepsSinceSetUp() const {
    return Steps(rig_.Since(mark_), rig_.layout());
  }

  // Initialised when the fixture is constructed, before SetUp and the test body, so it holds the
  // base from before the test changed anything.
  const UINT64 saved_base_ = _gPcd_BinaryPatch_PcdPciExpressBaseAddress;
  ConsoleRig rig_;
  size_t mark_ = 0;
};

TEST_F(PciExpressAccess, AddsTheAddressToTheWindowBase) {
  struct Row {
    UINTN address;
    uint64_t memory;
    uint8_t value;
  };
  // The rows cover both ends of the allowed range and both segments. For device 2, offset 2, the
  // address is 0x10002, the access goes to 0x80010002 and the result is 0x78, the low byte of the
  // device ID.
  const Row rows[] = {
      {0x0, kWindowBase, 0x5A},  // the host bridge's vendor ID
      {0xFC, kWindowBase + 0xFC, kMarker},
      {PCI_LIB_ADDRESS(0, 2, 0, 0x02), kWindowBase + 0x10002, kDeviceId & 0xFF},
      // Bit 28 is allowed and reaches the 256 MiB directly above the first window.
      {0x10000000, 0x90000000, kSecondSegmentVendorId & 0xFF},
      {0x1FFFFFFF, 0x9FFFFFFF, 0xFF},  // the last byte allowed: no function there
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("address " + Hex(row.address));
    // A mark per row keeps the earlier rows' reads out of the comparison, which expects exactly
    // one 8-bit read.
    const size_t mark = rig_.Mark();
    EXPECT_EQ(PciExpressRead8(row.address), row.value);
    EXPECT_THAT(Steps(rig_.Since(mark), rig_.layout()),
                ElementsAre("mmio r8 " + Hex(row.memory) + " =" + Hex(row.value)));
  }
  // A rejected address writes a progress code, so an empty list proves that even 0x1FFFFFFF passed
  // the check.
  EXPECT_THAT(rig_.machine().post_codes().bytes(), IsEmpty()) << "no address was reported";
}

TEST_F(PciExpressAccess, ChangedBaseTakesEffectOnTheNextAccess) {
  // A second window on the same bus, beside the rig's own. Both stay mapped, and the base variable
  // alone decides which one the library reaches.
  emu::PciExpressConfigSpace relocated(0xC0000000);
  relocated.SetPlatformMarker(kMarker + 1);
  relocated.MapOnto(rig_.machine().mmio());
  // Mapping the second window must not redirect anything by itself: until the base changes, the
  // old marker is still read.
  ASSERT_EQ(PciExpressRead8(0xFC), kMarker);

  _gPcd_BinaryPatch_PcdPciExpressBaseAddress = 0xC0000000;
  // Marked again so that the read through the old base is not among the steps compared below.
  mark_ = rig_.Mark();

  EXPECT_EQ(PciExpressRead8(0xFC), kMarker + 1);
  // PciLib has to follow the new base as well, which it would not if it kept an address of its
  // own.
  EXPECT_EQ(PciRead8(0xFC), kMarker + 1);
  EXPECT_THAT(StepsSinceSetUp(), ElementsAre("mmio r8 0xC00000FC =" + Hex(kMarker + 1),
                                             "mmio r8 0xC00000FC =" + Hex(kMarker + 1)));
}

TEST_F(PciExpressAccess, WritesReturnTheValueGivenNotAValueReadBack) {
  // The vendor ID is read-only: the register keeps its value whatever is written.
  EXPECT_EQ(PciExpressWrite16(kDeviceVendorId, 0xBEEF), 0xBEEF);
  // This write covers the vendor and the device ID together, and the read that follows shows that
  // neither changed.
  EXPECT_EQ(PciExpressWrite32(kDeviceVendorId, 0x89ABCDEF), 0x89ABCDEFu);
  // The device ID fills the upper half of the 32-bit register: 0x5678 << 16 | 0x1234 is
  // 0x56781234.
  EXPECT_EQ(PciExpressRead32(kDeviceVendorId), uint32_t{kDeviceId} << 16 | kVendorId);
  EXPECT_THAT(StepsSinceSetUp(),
              ElementsAre("mmio w16 0x80010000 0xBEEF", "mmio w32 0x80010000 0x89ABCDEF",
                          "mmio r32 0x80010000 =0x56781234"));
}

// Every operation with an address above bit 28: the report line on the consoles (the print
// library ends it with CR LF), progress code 0xD2 and a breakpoint, in that order.
struct BadAddressCase {
  const char* name;
  UINTN address;
  // A plain function pointer, which the lambdas in the table convert to because they capture
  // nothing. The operation's result is dropped, since these cases check only the report.
  void (*call)(UINTN address);
};

void PrintTo(const BadAddressCase& row, std::ostream* os) {
  *os << row.name << " at " << Hex(row.address);
}

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PciExpressBadAddress : public PciExpressAccess,
                             public ::testing::WithParamInterface<BadAddressCase> {};

TEST_P(PciExpressBadAddress, IsReportedByTheAddressAssertion) {
  GetParam().call(GetParam().address);

  // The consoles' text is complete only once the bytes still waiting in the UARTs have gone out,
  // so time must run on before it is read.
  rig_.Drain();
  const std::string report = rig_.console_a()->text();
  EXPECT_THAT(report, StartsWith(std::string("ASSERT [") + kCallerBaseName +
                                 "] Library/BasePciExpressMultiSegLib/PciExpressLib.cpp("));
  // The report quotes the checked expression with its mask. The source line number in front of it
  // is left unchecked, so edits to the library that move the line do not break the test.
  EXPECT_THAT(report, EndsWith("): ((Address) & ~0x1fffffff) == 0\r\n"));
  // Or8, Or16 and And16 both read and write, yet must check the address once and not once per
  // access.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << "one report per call";
  EXPECT_EQ(rig_.console_b()->text(), report);
  EXPECT_THAT(rig_.machine().post_codes().bytes(), ElementsAre(0xD2));

  const std::vector<emu::Event>& events = rig_.machine().log().events();
  // Must stop the test on failure, because events[0] is read below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "breakpoint");
  const std::vector<emu::Access> accesses = rig_.Since(mark_);
  // The search starts at the fixture's mark, so accesses from the initialisation cannot be
  // mistaken for the progress code.
  const auto post_code = std::find_if(accesses.begin(), accesses.end(), [](const emu::Access& a) {
    return a.space == emu::Space::kIo && a.write && a.address == PROGRESS_CODE_PORT;
  });
  ASSERT_NE(post_code, accesses.end());
  // Searching backwards finds the last report byte sent to the second console. The address is a
  // port number, which fits the rig's default I/O layout used here.
  const auto last_byte_out =
      std::find_if(accesses.rbegin(), accesses.rend(), [](const emu::Access& a) {
        return a.space == emu::Space::kIo && a.write && a.address == kConsoleBBase + UART_THR;
      });
  ASSERT_NE(last_byte_out, accesses.rend());
  EXPECT_LT(last_byte_out->time_ps, post_code->time_ps) << "the report line comes first";
  // Equal times are accepted here, unlike for the report line: the breakpoint may carry the same
  // time as the progress code write.
  EXPECT_LE(post_code->time_ps, events[0].time_ps);
}

// 0x20000000 is the first address past the allowed 0x1FFFFFFF, with only bit 29 set. Bits 30 and
// 63 are tried with one operation, and a PciLib call shows that the check is reached through the
// forwarding library too.
INSTANTIATE_TEST_SUITE_P(
    Operations, PciExpressBadAddress,
    ::testing::Values(
        BadAddressCase{"Read8", 0x20000000, [](UINTN a) { PciExpressRead8(a); }},
        BadAddressCase{"Or8", 0x20000000, [](UINTN a) { PciExpressOr8(a, 0x01); }},
        BadAddressCase{"Read16", 0x20000000, [](UINTN a) { PciExpressRead16(a); }},
        BadAddressCase{"Write16", 0x20000000, [](UINTN a) { PciExpressWrite16(a, 0x0001); }},
        BadAddressCase{"Or16", 0x20000000, [](UINTN a) { PciExpressOr16(a, 0x0001); }},
        BadAddressCase{"And16", 0x20000000, [](UINTN a) { PciExpressAnd16(a, 0xFFFE); }},
        BadAddressCase{"Read32", 0x20000000, [](UINTN a) { PciExpressRead32(a); }},
        BadAddressCase{"Write32", 0x20000000, [](UINTN a) { PciExpressWrite32(a, 0x1); }},
        BadAddressCase{"Read8Bit30", 0x40000000, [](UINTN a) { PciExpressRead8(a); }},
        BadAddressCase{"Read8Bit63", UINTN{1} << 63, [](UINTN a) { PciExpressRead8(a); }},
        BadAddressCase{"PciLibRead8", 0x20000000, [](UINTN a) { PciRead8(a); }}),
    [](const ::testing::TestParamInfo<BadAddressCase>& info) {
      return std::string(info.param.name);
    });

// One operation, called through PciExpressLib or through PciLib: the same memory accesses (by
// width, address and value) and the same result.
struct OperationCase {
  const char* name;
  // Both calls of a row must pass the same register and operand, since they are held to one list
  // of steps and one result.
  uint64_t (*express)();
  uint64_t (*lib)();
  // Reads are written with "=" before the value, writes without it. Values are not padded to the
  // access width, so a 32-bit read of 5 appears as "=0x05".
  std::vector<std::string> steps;
  // Widened to 64 bits so that one table serves all three widths. For the OR and AND operations it
  // is the value written back, not the one read first.
  uint64_t result;
};

void PrintTo(const OperationCase& row, std::ostream* os) { *os << row.name; }

enum class Caller { kPciExpressLib, kPciLib };

void PrintTo(Caller caller, std::ostream* os) {
  *os << (caller == Caller::kPciLib ? "through PciLib" : "PciExpressLib");
}

class ConfigOperation : public PciExpressAccess,
                        public ::testing::WithParamInterface<std::tuple<OperationCase, Caller>> {};

TEST_P(ConfigOperation, MakesAccessesOfItsWidthAndReturnsItsResult) {
  const auto& [row, caller] = GetParam();
  // Only the selected function is called; running both would double the steps and let the first
  // call change the register for the second.
  const uint64_t result = caller == Caller::kPciLib ? row.lib() : row.express();
  EXPECT_EQ(result, row.result);
  EXPECT_THAT(StepsSinceSetUp(), ElementsAreArray(row.steps));
}

// The command register reads 0x0005 at the start of every case.
const OperationCase kOperations[] = {
    {"Read8",
     [] { return uint64_t{PciExpressRead8(kDeviceCommand)}; },
     [] { return uint64_t{PciRead8(kDeviceCommand)}; },
     {"mmio r8 0x80010004 =0x05"},
     0x05},
    {"Or8",
     [] { return uint64_t{PciExpressOr8(kDeviceCommand, 0x02)}; },
     [] { return uint64_t{PciOr8(kDeviceCommand, 0x02)}; },
     {"mmio r8 0x80010004 =0x05", "mmio w8 0x80010004 0x07"},
     0x07},
    {"Read16",
     [] { return uint64_t{PciExpressRead16(kDeviceCommand)}; },
     [] { return uint64_t{PciRead16(kDeviceCommand)}; },
     {"mmio r16 0x80010004 =0x05"},
     0x0005},
    {"Write16",
     [] { return uint64_t{PciExpressWrite16(kDeviceCommand, 0x0003)}; },
     [] { return uint64_t{PciWrite16(kDeviceCommand, 0x0003)}; },
     {"mmio w16 0x80010004 0x03"},
     0x0003},
    // A mask that changes nothing still writes back the value just read.
    {"Or16MaskZero",
     [] { return uint64_t{PciExpressOr16(kDeviceCommand, 0x0000)}; },
     [] { return uint64_t{PciOr16(kDeviceCommand, 0x0000)}; },
     {"mmio r16 0x80010004 =0x05", "mmio w16 0x80010004 0x05"},
     0x0005},
    {"Or16",
     [] { return uint64_t{PciExpressOr16(kDeviceCommand, 0x0002)}; },
     [] { return uint64_t{PciOr16(kDeviceCommand, 0x0002)}; },
     {"mmio r16 0x80010004 =0x05", "mmio w16 0x80010004 0x07"},
     0x0007},
    {"And16MaskAllOnes",
     [] { return uint64_t{PciExpressAnd16(kDeviceCommand, 0xFFFF)}; },
     [] { return uint64_t{PciAnd16(kDeviceCommand, 0xFFFF)}; },
     {"mmio r16 0x80010004 =0x05", "mmio w16 0x80010004 0x05"},
     0x0005},
    {"And16",
     [] { return uint64_t{PciExpressAnd16(kDeviceCommand, 0xFFFE)}; },
     [] { return uint64_t{PciAnd16(kDeviceCommand, 0xFFFE)}; },
     {"mmio r16 0x80010004 =0x05", "mmio w16 0x80010004 0x04"},
     0x0004},
    {"Read32",
     [] { return uint64_t{PciExpressRead32(kDeviceCommand)}; },
     [] { return uint64_t{PciRead32(kDeviceCommand)}; },
     {"mmio r32 0x80010004 =0x05"},
     0x00000005},
    {"Write32",
     [] { return uint64_t{PciExpressWrite32(kDeviceCommand, 0x00000006)}; },
     [] { return uint64_t{PciWrite32(kDeviceCommand, 0x00000006)}; },
     {"mmio w32 0x80010004 0x06"},
     0x00000006},
};

// Ten operations with two callers each give twenty tests.
INSTANTIATE_TEST_SUITE_P(Operations, ConfigOperation,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::Values(Caller::kPciExpressLib,
                                                              Caller::kPciLib)),
                         [](const auto& info) {
                           // The suffix keeps the names distinct, as GoogleTest requires within a
                           // suite: "Read8" calls PciExpressLib directly, "Read8ThroughPciLib"
                           // goes by way of PciLib.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Caller::kPciLib ? "ThroughPciLib"
                                                                              : "");
                         });

}  // namespace
}  // namespace serial_test
