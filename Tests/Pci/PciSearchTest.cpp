// The PCI serial device search booted on both targets: each topology's result (the console
// initialised and sending, or EFI_DEVICE_ERROR reported through the start-up sequence's status
// check and nothing sent), the search's configuration accesses step by step, and the functions'
// registers after the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Tests/Pci/PciBoard.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing::pci {
namespace {

using ::testing::ElementsAreArray;

constexpr uint8_t kAssertionPostCode = 0xD2;
constexpr uint8_t kStrictFifoMarker = 4;
constexpr uint16_t kCommand = 0x04;
constexpr uint16_t kBar0 = 0x10;
constexpr uint16_t kSecondaryBus = 0x19;
constexpr uint16_t kSubordinateBus = 0x1A;
constexpr uint16_t kIoBase = 0x1C;
constexpr uint16_t kIoLimit = 0x1D;
constexpr uint16_t kMemoryBase = 0x20;
constexpr uint16_t kMemoryLimit = 0x22;
constexpr uint16_t kIoBaseUpper = 0x30;
constexpr uint16_t kIoLimitUpper = 0x32;
constexpr uint16_t kUartPmcsr = 0x40;
constexpr uint16_t kBridgePmcsr = 0x80;
constexpr uint16_t kBus0UartPmcsr = 0x44;

constexpr PciFunction kUartBehindOne{.bus = 1, .device = 0};
constexpr PciFunction kSecondBridge{.bus = 1, .device = 0};
constexpr PciFunction kUartBehindTwo{.bus = 2, .device = 0};

constexpr uint16_t Bar(unsigned index) { return static_cast<uint16_t>(kBar0 + 4 * index); }

PciBarSpec IoBar(unsigned index, uint64_t value = 0) {
  return {.index = index, .kind = PciBarSpec::Kind::kIo, .size = 8, .value = value};
}
PciBarSpec MemoryBar(unsigned index, uint64_t value = 0) {
  return {.index = index, .kind = PciBarSpec::Kind::kMemory, .size = 4096, .value = value};
}
PciBarSpec Memory64Bar(unsigned index, uint64_t value = 0) {
  return {.index = index, .kind = PciBarSpec::Kind::kMemory64, .size = 4096, .value = value};
}

// The root bridge forwarding I/O 0xE000-0xEFFF (32-bit decode) to bus 1.
PciFunctionSpec IoRootBridge(uint16_t command = 0x0003) {
  PciFunctionSpec bridge = Bridge(kRootBridge, 1, 1, command);
  return WithIoWindow(bridge, 0xE1, 0xE1);
}
// ... forwarding memory 0xD0000000-0xD0FFFFFF.
PciFunctionSpec MemoryRootBridge() {
  PciFunctionSpec bridge = Bridge(kRootBridge, 1, 1);
  return WithMemoryWindow(bridge, 0xD000, 0xD000);
}
PciFunctionSpec InState(PciFunctionSpec function, uint16_t pmcsr, uint8_t state) {
  return WithPowerState(function, pmcsr, state);
}

// The reads of a bridge's bus numbers and of its I/O or memory window.
std::vector<ConfigStep> BusNumbers(const PciFunction& bridge) {
  return {Read(8, bridge, kSecondaryBus), Read(8, bridge, kSubordinateBus)};
}
std::vector<ConfigStep> IoWindow32(const PciFunction& bridge) {
  return {Read(8, bridge, kIoLimit), Read(16, bridge, kIoLimitUpper), Read(8, bridge, kIoBase),
          Read(16, bridge, kIoBaseUpper)};
}
std::vector<ConfigStep> MemoryWindow(const PciFunction& bridge) {
  return {Read(16, bridge, kMemoryLimit), Read(16, bridge, kMemoryBase)};
}
// A BAR found empty and programmed: the search's read, the update's read and its write, and the
// read that tells whether the BAR kept the address.
std::vector<ConfigStep> EmptyBar(const PciFunction& uart, unsigned index) {
  return {Read(32, uart, Bar(index)), Read(32, uart, Bar(index)), Write(32, uart, Bar(index)),
          Read(32, uart, Bar(index))};
}
std::vector<ConfigStep> ProgrammedBar(const PciFunction& uart, unsigned index) {
  return {Read(32, uart, Bar(index)), Read(32, uart, Bar(index))};
}
std::vector<ConfigStep> PowerInD0(const PciFunction& function, uint16_t pmcsr) {
  return {Read(16, function, pmcsr)};
}
std::vector<ConfigStep> PowerToD0(const PciFunction& function, uint16_t pmcsr) {
  return Concat({{Read(16, function, pmcsr)}, Modify16(function, pmcsr)});
}
// A UART brought out of D3hot whose BAR kept its address (No_Soft_Reset set): the BAR is read
// again, and the command register written again.
std::vector<ConfigStep> UartToD0(const PciFunction& uart, uint16_t pmcsr, unsigned bar) {
  return Concat({PowerToD0(uart, pmcsr), {Read(32, uart, Bar(bar))}, Modify16(uart, kCommand)});
}
// The second pass over one bridge without a power register.
std::vector<ConfigStep> Enabled(const PciFunction& bridge) {
  return Concat({Modify16(bridge, kCommand), {Read(8, bridge, kSecondaryBus)}});
}

enum class Result {
  kSends,         // initialised; the report goes out on both consoles
  kSendsNothing,  // initialised; every write answers 0, the FIFO status test failing
  kDeviceError,   // EFI_DEVICE_ERROR from the initialisation; no register base for any write
};

// A row names what it sets; left out: no platform marker, and a UART after the run that decodes
// nothing, in D0, whose FCR was never written.
struct SearchRow {
  const char* name;
  const PciModule* module;
  std::vector<PciFunctionSpec> functions;
  uint8_t marker = 0;
  Result result;
  std::vector<ConfigStep> steps;  // of the first search
  // The UART function after the run.
  PciFunction uart;
  uint16_t uart_command = 0;
  std::array<uint32_t, 6> uart_bars;
  uint8_t uart_power_state = 0;
  std::optional<uint8_t> uart_fcr = std::nullopt;
  std::vector<uint16_t> bridge_commands;  // of the scenario's bridges, in order, after the run
};

void PrintTo(const SearchRow& row, std::ostream* out) {
  *out << row.module->name << " " << row.name;
}

class PciSearch : public RowsOnBothTargets<SearchRow> {};

TEST_P(PciSearch, FindsTheUartOrReportsADeviceError) {
  const SearchRow& r = row();
  if (target() == Scenario::Target::kImage && !ImageAvailable(r.module->image)) {
    GTEST_SKIP() << "no image of the variant at " << r.module->image;
  }
  Scenario scenario = ReportingScenario(*r.module, r.functions);
  scenario.platform_marker = r.marker;
  const BootReport report = Boot(scenario);

  EXPECT_EQ(report.status, kOutOfResources);
  EXPECT_THAT(FirstSearchSteps(report), ElementsAreArray(r.steps));

  // The start-up sequence checks the console constructor's status: a failure is one more
  // assertion, ahead of the allocation's.
  const std::vector<uint8_t> allocation_only{kAssertionPostCode};
  const std::vector<uint8_t> both{kAssertionPostCode, kAssertionPostCode};
  EXPECT_EQ(report.post_codes, r.result == Result::kDeviceError ? both : allocation_only);

  // The data goes to the two fixed consoles, in the build's space.
  const std::string sent = r.result == Result::kSends ? ReportedAllocationFailureText() : "";
  ASSERT_TRUE(report.com1 && report.com2);
  if (r.module->memory) {
    const bool initialised = r.result != Result::kDeviceError;
    // The consoles' first register also takes the divisor's low byte when they are programmed.
    const std::string divisor_low = initialised ? std::string(1, '\x01') : "";
    EXPECT_EQ(BytesWrittenAt(report, Space::kMmio, gBoardLegacyConsoles[BOARD_COM1].Base),
              divisor_low + sent);
    EXPECT_EQ(BytesWrittenAt(report, Space::kMmio, gBoardLegacyConsoles[BOARD_COM2].Base),
              divisor_low + sent);
    EXPECT_EQ(report.com1->divisor, 0u) << "the I/O console is not the build's";
  } else {
    const uint16_t divisor = r.result == Result::kDeviceError ? 0 : 1;
    EXPECT_EQ(report.com1->divisor, divisor);
    EXPECT_EQ(report.com2->divisor, divisor);
    EXPECT_EQ(report.com1->text, sent);
    EXPECT_EQ(report.com2->text, sent);
  }

  const PciFunctionState* uart = FunctionIn(report, r.uart);
  ASSERT_NE(uart, nullptr);
  EXPECT_EQ(uart->command, r.uart_command);
  EXPECT_EQ(uart->bars, r.uart_bars);
  EXPECT_EQ(uart->power_state, r.uart_power_state);
  EXPECT_EQ(uart->fcr, r.uart_fcr);
  std::vector<uint16_t> bridge_commands;
  for (const PciFunctionSpec& function : r.functions) {
    if (function.uart) continue;
    const PciFunctionState* bridge = FunctionIn(report, function.address);
    if (bridge) bridge_commands.push_back(bridge->command);
  }
  EXPECT_EQ(bridge_commands, r.bridge_commands);
}

const PciFunction& kB = kRootBridge;
const PciFunction& kU = kUartBehindOne;

std::vector<SearchRow> IoOneBridgeRows() {
  const PciModule& m = kIoOneBridge;
  auto uart_at_reset = [&](std::vector<PciBarSpec> bars, unsigned bar, uint8_t state = 0) {
    return InState(Uart(kU, std::move(bars), bar, m), kUartPmcsr, state);
  };
  PciFunctionSpec secondary_zero = IoRootBridge();
  secondary_zero.registers[kSecondaryBus] = 0;
  PciFunctionSpec secondary_above = IoRootBridge();
  secondary_above.registers[kSecondaryBus] = 2;
  PciFunctionSpec closed = IoRootBridge();
  WithIoWindow(closed, 0xE1, 0xD1);
  PciFunctionSpec above_64k = IoRootBridge();
  WithIoWindow(above_64k, 0x01, 0x01, 0x0001, 0x0001);  // 0x10000-0x10FFF
  constexpr PciFunction kB4{.bus = 0, .device = 0x1C, .function = 4};
  constexpr PciFunction kU6{.bus = 1, .device = 0, .function = 6};
  PciFunctionSpec high_bridge = Bridge(kB4, 1, 1);
  WithIoWindow(high_bridge, 0xE1, 0xE1);
  PciFunctionSpec limit_above_64k = IoRootBridge();
  WithIoWindow(limit_above_64k, 0xE1, 0xE1, 0x0000, 0x0001);  // 0xE000-0x1EFFF
  // Address bits 15:12 alone: no upper registers to read.
  PciFunctionSpec sixteen_bit = Bridge(kRootBridge, 1, 1);
  sixteen_bit.registers[kIoBase] = 0xE0;
  sixteen_bit.registers[kIoLimit] = 0xE0;
  sixteen_bit.io_decode = 16;
  const std::vector<ConfigStep> bridge_walk = Concat({BusNumbers(kB), IoWindow32(kB)});
  const std::array<uint32_t, 6> untouched{0x1, 0, 0, 0, 0, 0};  // an empty I/O BAR
  auto uart_leaves = [&](const char* name, uint8_t state) {
    return SearchRow{.name = name,
                     .module = &m,
                     .functions = {IoRootBridge(), uart_at_reset({IoBar(0)}, 0, state)},
                     .result = Result::kSends,
                     .steps = Concat({bridge_walk, EmptyBar(kU, 0), Modify16(kU, kCommand),
                                      UartToD0(kU, kUartPmcsr, 0), Enabled(kB)}),
                     .uart = kU,
                     .uart_command = 0x0001,
                     .uart_bars = {0xE001, 0, 0, 0, 0, 0},
                     .uart_fcr = 0x01,
                     .bridge_commands = {0x0003}};
  };
  return {
      {.name = "SecondaryBus0ReadsNothingOfTheUart",
       .module = &m,
       .functions = {secondary_zero, uart_at_reset({IoBar(0)}, 0)},
       .result = Result::kDeviceError,
       .steps = BusNumbers(kB),
       .uart = kU,
       .uart_bars = untouched,
       .bridge_commands = {0x0003}},
      {.name = "SecondaryAboveSubordinate",
       .module = &m,
       .functions = {secondary_above, uart_at_reset({IoBar(0)}, 0)},
       .result = Result::kDeviceError,
       .steps = BusNumbers(kB),
       .uart = kU,
       .uart_bars = untouched,
       .bridge_commands = {0x0003}},
      {.name = "ClosedWindow",
       .module = &m,
       .functions = {closed, uart_at_reset({IoBar(0)}, 0)},
       .result = Result::kDeviceError,
       .steps = bridge_walk,
       .uart = kU,
       .uart_bars = untouched,
       .bridge_commands = {0x0003}},
      {.name = "WindowOutsideTheParents",
       .module = &m,
       .functions = {above_64k, uart_at_reset({IoBar(0)}, 0)},
       .result = Result::kDeviceError,
       .steps = bridge_walk,
       .uart = kU,
       .uart_bars = untouched,
       .bridge_commands = {0x0003}},
      // The upper 16 bits of the limit count: 0x1EFFF lies beyond the 64 KiB of bus 0.
      {.name = "LimitAbove64KiB",
       .module = &m,
       .functions = {limit_above_64k, uart_at_reset({IoBar(0)}, 0)},
       .result = Result::kDeviceError,
       .steps = bridge_walk,
       .uart = kU,
       .uart_bars = untouched,
       .bridge_commands = {0x0003}},
      {.name = "BridgeDecodingSixteenBitIo",
       .module = &m,
       .functions = {sixteen_bit, uart_at_reset({IoBar(0)}, 0)},
       .result = Result::kSends,
       .steps = Concat({BusNumbers(kB),
                        {Read(8, kB, kIoLimit), Read(8, kB, kIoBase)},
                        EmptyBar(kU, 0),
                        Modify16(kU, kCommand),
                        PowerInD0(kU, kUartPmcsr),
                        Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003}},
      // A UART at reset in D0, its FIFOs off (IIR bits 7:6 clear): the search turns them on.
      {.name = "EmptyBarProgrammedFromTheRegisterBase",
       .module = &m,
       .functions = {IoRootBridge(), uart_at_reset({IoBar(0)}, 0)},
       .result = Result::kSends,
       .steps = Concat({bridge_walk, EmptyBar(kU, 0), Modify16(kU, kCommand),
                        PowerInD0(kU, kUartPmcsr), Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003}},
      // Strict FIFO handling resets the FIFOs before each write, and its FCR write is the last.
      {.name = "EmptyBarStrictFifo",
       .module = &m,
       .functions = {IoRootBridge(), uart_at_reset({IoBar(0)}, 0)},
       .marker = kStrictFifoMarker,
       .result = Result::kSends,
       .steps = Concat({bridge_walk, EmptyBar(kU, 0), Modify16(kU, kCommand),
                        PowerInD0(kU, kUartPmcsr), Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x07,
       .bridge_commands = {0x0003}},
      {.name = "BarAlreadyProgrammedIsLeftAlone",
       .module = &m,
       .functions = {IoRootBridge(), uart_at_reset({IoBar(0, 0xE100)}, 0)},
       .marker = kStrictFifoMarker,
       .result = Result::kSends,
       .steps = Concat({bridge_walk, ProgrammedBar(kU, 0), Modify16(kU, kCommand),
                        PowerInD0(kU, kUartPmcsr), Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xE101, 0, 0, 0, 0, 0},
       .uart_fcr = 0x07,
       .bridge_commands = {0x0003}},
      {.name = "Bar2TheFirstIoBarAfterA64BitMemoryBar",
       .module = &m,
       .functions = {IoRootBridge(), uart_at_reset({Memory64Bar(0, 0xD0000000), IoBar(2)}, 2)},
       .marker = kStrictFifoMarker,
       .result = Result::kSends,
       .steps = Concat({bridge_walk,
                        {Read(32, kU, Bar(0)), Read(32, kU, Bar(1))},
                        EmptyBar(kU, 2),
                        Modify16(kU, kCommand),
                        PowerInD0(kU, kUartPmcsr),
                        Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xD0000004, 0, 0xE001, 0, 0, 0},
       .uart_fcr = 0x07,
       .bridge_commands = {0x0003}},
      // The upper half of a 64-bit BAR above 4 GiB may have bit 0 set: it is no I/O BAR, and the
      // memory BAR it belongs to keeps its address.
      {.name = "UpperHalfOfA64BitBarIsNoIoBar",
       .module = &m,
       .functions = {IoRootBridge(), uart_at_reset({Memory64Bar(0, 0x1'D0000000), IoBar(2)}, 2)},
       .marker = kStrictFifoMarker,
       .result = Result::kSends,
       .steps = Concat({bridge_walk,
                        {Read(32, kU, Bar(0)), Read(32, kU, Bar(1))},
                        EmptyBar(kU, 2),
                        Modify16(kU, kCommand),
                        PowerInD0(kU, kUartPmcsr),
                        Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xD0000004, 0x1, 0xE001, 0, 0, 0},
       .uart_fcr = 0x07,
       .bridge_commands = {0x0003}},
      {.name = "NoIoBar",
       .module = &m,
       .functions = {IoRootBridge(), uart_at_reset({MemoryBar(0, 0xD0000000)}, 0)},
       .result = Result::kDeviceError,
       .steps = Concat({bridge_walk,
                        {Read(32, kU, Bar(0)), Read(32, kU, Bar(1)), Read(32, kU, Bar(2)),
                         Read(32, kU, Bar(3)), Read(32, kU, Bar(4)), Read(32, kU, Bar(5))}}),
       .uart = kU,
       .uart_bars = {0xD0000000, 0, 0, 0, 0, 0},
       .bridge_commands = {0x0003}},
      {.name = "BarOutsideTheLastWindow",
       .module = &m,
       .functions = {IoRootBridge(), uart_at_reset({IoBar(0, 0xD000)}, 0)},
       .result = Result::kDeviceError,
       .steps = Concat({bridge_walk, ProgrammedBar(kU, 0)}),
       .uart = kU,
       .uart_bars = {0xD001, 0, 0, 0, 0, 0},
       .bridge_commands = {0x0003}},
      // Out of D3hot: written back to D0, and the FIFOs enabled with the FIFO control setting.
      {.name = "UartInD3",
       .module = &m,
       .functions = {IoRootBridge(), uart_at_reset({IoBar(0)}, 0, 3)},
       .result = Result::kSends,
       .steps = Concat({bridge_walk, EmptyBar(kU, 0), Modify16(kU, kCommand),
                        UartToD0(kU, kUartPmcsr, 0), Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003}},
      // Function numbers take three bits: the bridge at 0:1C.4, the UART at 1:00.6.
      {.name = "FunctionsAbove3",
       .module = &kIoHighFunctions,
       .functions = {high_bridge,
                     InState(Uart(kU6, {IoBar(0)}, 0, kIoHighFunctions), kUartPmcsr, 0)},
       .result = Result::kSends,
       .steps = Concat({BusNumbers(kB4), IoWindow32(kB4), EmptyBar(kU6, 0), Modify16(kU6, kCommand),
                        PowerInD0(kU6, kUartPmcsr), Enabled(kB4)}),
       .uart = kU6,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003}},
      // D1 and D2 have one bit of the power state each: both are left for D0 as D3hot is.
      uart_leaves("UartInD1", 1),
      uart_leaves("UartInD2", 2),
      // Without No_Soft_Reset the change to D0 resets the UART: after its recovery time the BAR is
      // found empty and programmed again, the command register written again, and the FCR write
      // reaches it (a missing wait would lose all three, the UART answering nothing yet).
      {.name = "UartInD3WithoutNoSoftReset",
       .module = &m,
       .functions = {IoRootBridge(),
                     [&] {
                       PciFunctionSpec uart = uart_at_reset({IoBar(0)}, 0, 3);
                       uart.no_soft_reset = false;
                       return uart;
                     }()},
       .result = Result::kSends,
       .steps = Concat({bridge_walk,
                        EmptyBar(kU, 0),
                        Modify16(kU, kCommand),
                        PowerToD0(kU, kUartPmcsr),
                        {Read(32, kU, Bar(0)), Write(32, kU, Bar(0))},
                        Modify16(kU, kCommand),
                        Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003}},
      // Bridges that do not decode at reset: the FCR write waits for the second pass, after which
      // it reaches the UART.
      {.name = "UartInD3BehindABridgeThatDoesNotDecodeAtReset",
       .module = &m,
       .functions = {IoRootBridge(0x0000), uart_at_reset({IoBar(0)}, 0, 3)},
       .result = Result::kSends,
       .steps = Concat({bridge_walk, EmptyBar(kU, 0), Modify16(kU, kCommand),
                        UartToD0(kU, kUartPmcsr, 0), Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0001}},
  };
}

std::vector<SearchRow> IoTwoBridgeRows() {
  const PciModule& m = kIoTwoBridges;
  const PciFunction& kB2 = kSecondBridge;
  const PciFunction& kU2 = kUartBehindTwo;
  PciFunctionSpec root = Bridge(kRootBridge, 1, 2);
  WithIoWindow(root, 0xE1, 0xE1);
  auto second = [&](uint8_t base, uint8_t limit, uint8_t state) {
    PciFunctionSpec bridge = Bridge(kB2, 2, 2);
    WithIoWindow(bridge, base, limit);
    return InState(bridge, kBridgePmcsr, state);
  };
  const PciFunctionSpec uart = InState(Uart(kU2, {IoBar(0)}, 0, m), kUartPmcsr, 3);
  const std::vector<ConfigStep> walk =
      Concat({BusNumbers(kRootBridge), IoWindow32(kRootBridge), BusNumbers(kB2), IoWindow32(kB2)});
  auto bridge_asleep = [&](const char* name, uint8_t state) {
    return SearchRow{.name = name,
                     .module = &m,
                     .functions = {root, second(0xE1, 0xE1, state), uart},
                     .result = Result::kSends,
                     .steps = Concat({walk,
                                      {Read(32, kU2, Bar(0)), Read(8, kRootBridge, kSecondaryBus)},
                                      PowerToD0(kB2, kBridgePmcsr),
                                      {Read(8, kB2, kSecondaryBus)},
                                      EmptyBar(kU2, 0),
                                      Modify16(kU2, kCommand),
                                      UartToD0(kU2, kUartPmcsr, 0),
                                      Enabled(kRootBridge),
                                      Modify16(kB2, kCommand),
                                      PowerInD0(kB2, kBridgePmcsr),
                                      {Read(8, kB2, kSecondaryBus)}}),
                     .uart = kU2,
                     .uart_command = 0x0001,
                     .uart_bars = {0xE001, 0, 0, 0, 0, 0},
                     .uart_fcr = 0x01,
                     .bridge_commands = {0x0003, 0x0003}};
  };
  return {
      {.name = "NestedWindows",
       .module = &m,
       .functions = {root, second(0xE1, 0xE1, 0), uart},
       .result = Result::kSends,
       .steps = Concat({walk,
                        EmptyBar(kU2, 0),
                        Modify16(kU2, kCommand),
                        UartToD0(kU2, kUartPmcsr, 0),
                        Enabled(kRootBridge),
                        Modify16(kB2, kCommand),
                        PowerInD0(kB2, kBridgePmcsr),
                        {Read(8, kB2, kSecondaryBus)}}),
       .uart = kU2,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003, 0x0003}},
      {.name = "SecondWindowOutsideTheFirst",
       .module = &m,
       .functions = {root, second(0xF1, 0xF1, 0), uart},
       .result = Result::kDeviceError,
       .steps = walk,
       .uart = kU2,
       .uart_bars = {0x1, 0, 0, 0, 0, 0},
       .uart_power_state = 3,
       .bridge_commands = {0x0003, 0x0003}},
      {.name = "SecondWindowBelowTheFirst",
       .module = &m,
       .functions = {root, second(0xD1, 0xD1, 0), uart},
       .result = Result::kDeviceError,
       .steps = walk,
       .uart = kU2,
       .uart_bars = {0x1, 0, 0, 0, 0, 0},
       .uart_power_state = 3,
       .bridge_commands = {0x0003, 0x0003}},
      // A bridge out of D0 (D3hot; D2, bit 1 alone) forwards no configuration request: the UART's
      // BAR reads all ones, which no BAR does, so the bridges above it are walked again and
      // brought to D0, and after their recovery the BAR is read again.
      bridge_asleep("SecondBridgeInD3IsBroughtToD0", 3),
      bridge_asleep("SecondBridgeInD2IsBroughtToD0", 2),
  };
}

// The root bridge in D3hot forwards nothing to bus 1: the second bridge's bus number reads all
// ones, so the root bridge is brought to D0 before the walk goes on.
std::vector<SearchRow> IoTwoPoweredBridgeRows() {
  const PciModule& m = kIoTwoPoweredBridges;
  const PciFunction& kB2 = kSecondBridge;
  const PciFunction& kU2 = kUartBehindTwo;
  PciFunctionSpec root = Bridge(kRootBridge, 1, 2);
  WithIoWindow(root, 0xE1, 0xE1);
  PciFunctionSpec second = Bridge(kB2, 2, 2);
  WithIoWindow(second, 0xE1, 0xE1);
  const PciFunctionSpec uart = InState(Uart(kU2, {IoBar(0)}, 0, m), kUartPmcsr, 3);
  return {
      {.name = "RootBridgeInD3IsBroughtToD0",
       .module = &m,
       .functions = {InState(root, kBridgePmcsr, 3), InState(second, kBridgePmcsr, 0), uart},
       .result = Result::kSends,
       .steps = Concat({BusNumbers(kRootBridge),
                        IoWindow32(kRootBridge),
                        {Read(8, kB2, kSecondaryBus)},
                        PowerToD0(kRootBridge, kBridgePmcsr),
                        {Read(8, kRootBridge, kSecondaryBus), Read(8, kB2, kSecondaryBus),
                         Read(8, kB2, kSubordinateBus)},
                        IoWindow32(kB2),
                        EmptyBar(kU2, 0),
                        Modify16(kU2, kCommand),
                        UartToD0(kU2, kUartPmcsr, 0),
                        Modify16(kRootBridge, kCommand),
                        PowerInD0(kRootBridge, kBridgePmcsr),
                        {Read(8, kRootBridge, kSecondaryBus)},
                        Modify16(kB2, kCommand),
                        PowerInD0(kB2, kBridgePmcsr),
                        {Read(8, kB2, kSecondaryBus)}}),
       .uart = kU2,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003, 0x0003}},
  };
}

std::vector<SearchRow> IoOnBus0Rows() {
  const PciModule& m = kIoOnBus0;
  const PciFunction& kU0 = kBus0Uart;
  return {
      // The whole I/O space is the window: 0xF000 is inside it.
      {.name = "UartAloneOnBus0",
       .module = &m,
       .functions = {Uart(kU0, {IoBar(0, 0xF000)}, 0, m)},
       .marker = kStrictFifoMarker,
       .result = Result::kSends,
       .steps = Concat({ProgrammedBar(kU0, 0), Modify16(kU0, kCommand)}),
       .uart = kU0,
       .uart_command = 0x0001,
       .uart_bars = {0xF001, 0, 0, 0, 0, 0},
       .uart_fcr = 0x07,
       .bridge_commands = {}},
      // Power register 0 in the list: the UART's power state is neither read nor written, no FCR
      // goes out, and a UART left in D3hot decodes nothing: its IIR reads all ones, which pass
      // the FIFO status test, and the data goes to the consoles.
      {.name = "PowerRegister0",
       .module = &m,
       .functions = {InState(Uart(kU0, {IoBar(0)}, 0, m), kUartPmcsr, 3)},
       .result = Result::kSends,
       .steps = Concat({EmptyBar(kU0, 0), Modify16(kU0, kCommand)}),
       .uart = kU0,
       .uart_command = 0x0001,
       .uart_bars = {0xE001, 0, 0, 0, 0, 0},
       .uart_power_state = 3,
       .bridge_commands = {}},
  };
}

std::vector<SearchRow> MemoryRows() {
  const PciModule& m = kMemoryOneBridge;
  auto uart = [&](std::vector<PciBarSpec> bars, uint8_t state) {
    return InState(Uart(kU, std::move(bars), 0, m), kUartPmcsr, state);
  };
  const std::vector<ConfigStep> walk = Concat({BusNumbers(kB), MemoryWindow(kB)});
  const PciModule& m0 = kMemoryOnBus0;
  const PciFunction& kU0 = kBus0Uart;
  return {
      {.name = "MemoryEmptyBar",
       .module = &m,
       .functions = {MemoryRootBridge(), uart({MemoryBar(0)}, 3)},
       .result = Result::kSends,
       .steps = Concat({walk, EmptyBar(kU, 0), Modify16(kU, kCommand), UartToD0(kU, kUartPmcsr, 0),
                        Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0002,
       .uart_bars = {0xD0000000, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003}},
      // The upper half of a chosen 64-bit BAR is read too.
      {.name = "Memory64BitBarBelow4GiB",
       .module = &m,
       .functions = {MemoryRootBridge(), uart({Memory64Bar(0)}, 3)},
       .result = Result::kSends,
       .steps = Concat({walk,
                        {Read(32, kU, Bar(0)), Read(32, kU, Bar(1))},
                        {Read(32, kU, Bar(0)), Write(32, kU, Bar(0)), Read(32, kU, Bar(0))},
                        Modify16(kU, kCommand),
                        UartToD0(kU, kUartPmcsr, 0),
                        Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0002,
       .uart_bars = {0xD0000004, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003}},
      // Above 4 GiB the low half alone names another address: no register base, nothing written.
      {.name = "Memory64BitBarAbove4GiB",
       .module = &m,
       .functions = {MemoryRootBridge(), uart({Memory64Bar(0, 0x1'D0000000)}, 3)},
       .result = Result::kDeviceError,
       .steps = Concat({walk, {Read(32, kU, Bar(0)), Read(32, kU, Bar(1))}}),
       .uart = kU,
       .uart_bars = {0xD0000004, 0x1, 0, 0, 0, 0},
       .uart_power_state = 3,
       .bridge_commands = {0x0003}},
      // The last 4 KiB of the window's only MiB: inside it.
      {.name = "MemoryBarInTheLastMiBOfTheWindow",
       .module = &m,
       .functions = {MemoryRootBridge(), uart({MemoryBar(0, 0xD00FF000)}, 0)},
       .result = Result::kSends,
       .steps = Concat({walk, ProgrammedBar(kU, 0), Modify16(kU, kCommand),
                        PowerInD0(kU, kUartPmcsr), Enabled(kB)}),
       .uart = kU,
       .uart_command = 0x0002,
       .uart_bars = {0xD00FF000, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {0x0003}},
      {.name = "MemoryBarOutsideTheLastWindow",
       .module = &m,
       .functions = {MemoryRootBridge(), uart({MemoryBar(0, 0xD1000000)}, 0)},
       .result = Result::kDeviceError,
       .steps = Concat({walk, ProgrammedBar(kU, 0)}),
       .uart = kU,
       .uart_bars = {0xD1000000, 0, 0, 0, 0, 0},
       .bridge_commands = {0x0003}},
      // An unimplemented BAR reads 0, which looks like an empty memory BAR; programmed, it still
      // reads 0 and is passed over. With no memory BAR left there is no register base.
      {.name = "MemoryModeSkipsUnimplementedBars",
       .module = &m,
       .functions = {MemoryRootBridge(), uart({IoBar(0)}, 0)},
       .result = Result::kDeviceError,
       .steps = Concat({walk,
                        {Read(32, kU, Bar(0))},
                        EmptyBar(kU, 1),
                        EmptyBar(kU, 2),
                        EmptyBar(kU, 3),
                        EmptyBar(kU, 4),
                        EmptyBar(kU, 5)}),
       .uart = kU,
       .uart_bars = {0x1, 0, 0, 0, 0, 0},
       .bridge_commands = {0x0003}},
      // The whole memory space below 4 GiB is the window on bus 0.
      {.name = "MemoryUartAloneOnBus0",
       .module = &m0,
       .functions = {InState(Uart(kU0, {MemoryBar(0)}, 0, m0), kBus0UartPmcsr, 3)},
       .result = Result::kSends,
       .steps =
           Concat({EmptyBar(kU0, 0), Modify16(kU0, kCommand), UartToD0(kU0, kBus0UartPmcsr, 0)}),
       .uart = kU0,
       .uart_command = 0x0002,
       .uart_bars = {0xD0000000, 0, 0, 0, 0, 0},
       .uart_fcr = 0x01,
       .bridge_commands = {}},
  };
}

std::string SearchRowName(const SearchRow& row) {
  return std::string(row.module->name) + "_" + row.name;
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(IoOneBridge, PciSearch, ::testing::ValuesIn(IoOneBridgeRows()),
                                 SearchRowName);
INSTANTIATE_ROWS_ON_BOTH_TARGETS(IoTwoBridges, PciSearch, ::testing::ValuesIn(IoTwoBridgeRows()),
                                 SearchRowName);
INSTANTIATE_ROWS_ON_BOTH_TARGETS(IoTwoPoweredBridges, PciSearch,
                                 ::testing::ValuesIn(IoTwoPoweredBridgeRows()), SearchRowName);
INSTANTIATE_ROWS_ON_BOTH_TARGETS(IoOnBus0, PciSearch, ::testing::ValuesIn(IoOnBus0Rows()),
                                 SearchRowName);
INSTANTIATE_ROWS_ON_BOTH_TARGETS(Memory, PciSearch, ::testing::ValuesIn(MemoryRows()),
                                 SearchRowName);

// Behind a bridge that does not decode at reset, the FCR write for a UART leaving D3hot goes out
// after the second pass has told the bridge to forward I/O: it reaches the UART (claimed), where
// before the second pass it would reach nothing and leave the UART's FIFOs off, so that every
// later write's FIFO status test would fail.
class FifoControlWrite : public BothTargets {};

TEST_P(FifoControlWrite, ReachesTheUartOnceTheBridgeForwards) {
  if (target() == Scenario::Target::kImage && !ImageAvailable(kIoOneBridge.image)) {
    GTEST_SKIP() << "no image of the variant at " << kIoOneBridge.image;
  }
  const BootReport report = Boot(ReportingScenario(
      kIoOneBridge,
      {IoRootBridge(0x0000), InState(Uart(kU, {IoBar(0)}, 0, kIoOneBridge), kUartPmcsr, 3)}));

  const uint64_t bridge_command = BOARD_DEFAULT_PCIE_WINDOW + ConfigOffset(kB, kCommand);
  std::optional<size_t> bridge_enabled;
  std::optional<size_t> fcr_write;
  for (size_t i = 0; i < report.trace.size(); ++i) {
    const Access& access = report.trace[i];
    if (access.space == Space::kMmio && access.write && access.address == bridge_command &&
        !bridge_enabled) {
      bridge_enabled = i;
    }
    if (access.space == Space::kIo && access.write && access.address == kIoRegisterBase + 2 &&
        !fcr_write) {
      fcr_write = i;
      EXPECT_EQ(access.value, 0x01u);
      EXPECT_TRUE(access.claimed) << "the FIFO control write reaches the UART";
    }
  }
  ASSERT_TRUE(bridge_enabled && fcr_write);
  EXPECT_LT(*bridge_enabled, *fcr_write);
  ASSERT_TRUE(report.com1);
  EXPECT_EQ(report.com1->text, ReportedAllocationFailureText());
}

// A UART found in D0 with its FIFOs off gets one FCR write: every later search finds them on
// (IIR bits 7:6) and leaves them as they are.
TEST_P(FifoControlWrite, GoesOutOnceForAUartFoundWithItsFifosOff) {
  if (target() == Scenario::Target::kImage && !ImageAvailable(kIoOneBridge.image)) {
    GTEST_SKIP() << "no image of the variant at " << kIoOneBridge.image;
  }
  const BootReport report = Boot(ReportingScenario(
      kIoOneBridge,
      {IoRootBridge(), InState(Uart(kU, {IoBar(0)}, 0, kIoOneBridge), kUartPmcsr, 0)}));

  EXPECT_EQ(BytesWrittenAt(report, Space::kIo, kIoRegisterBase + 2), std::string("\x01"));
  ASSERT_TRUE(report.com1);
  EXPECT_EQ(report.com1->text, ReportedAllocationFailureText());
}

INSTANTIATE_ON_BOTH_TARGETS(FifoControlWrite);

}  // namespace
}  // namespace emu::testing::pci
