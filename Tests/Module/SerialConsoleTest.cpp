// The serial console at boot: the port sequence of the Super I/O step, the CMOS read and the
// programming of both UARTs; the baud rate table; consoles that earlier firmware already set;
// a Super I/O that is already active; and consoles where nothing decodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;
constexpr uint8_t kBaudSelect = 0x6F;

// One 8-bit port access as the expected tables spell it: "w 0x4E 0x07", "r 0x71 0x00".
struct PortStep {
  uint16_t port;
  char op;
  uint8_t value;
};

std::string Spell(char op, uint64_t port, uint64_t value) {
  char text[40];
  std::snprintf(text, sizeof(text), "%c 0x%03llX 0x%02llX", op,
                static_cast<unsigned long long>(port), static_cast<unsigned long long>(value));
  return text;
}

std::string Spell(const PortStep& step) { return Spell(step.op, step.port, step.value); }

// Anything but an 8-bit port access shows as such, so that it cannot match an expected step.
std::string Spell(const Access& access) {
  if (access.space != Space::kIo || access.width != 8) {
    return "not an 8-bit port access at " + std::to_string(access.address);
  }
  return Spell(access.write ? 'w' : 'r', access.address, access.value);
}

// The activate check: LD 3's and then LD 2's activate register, read without any key sequence.
std::vector<PortStep> SuperIoCheck(uint8_t ld3_activate, uint8_t ld2_activate) {
  return {{0x4E, 'w', 0x07}, {0x4F, 'w', 0x03}, {0x4E, 'w', 0x30}, {0x4F, 'r', ld3_activate},
          {0x4E, 'w', 0x07}, {0x4F, 'w', 0x02}, {0x4E, 'w', 0x30}, {0x4F, 'r', ld2_activate}};
}
// LD 3 at 0x3F8 with IRQ 4, then LD 2 at 0x2F8 with IRQ 3, each activated last.
constexpr PortStep kSuperIoTable[] = {
    {0x4E, 'w', 0x07}, {0x4F, 'w', 0x03}, {0x4E, 'w', 0x60}, {0x4F, 'w', 0x03}, {0x4E, 'w', 0x61},
    {0x4F, 'w', 0xF8}, {0x4E, 'w', 0x70}, {0x4F, 'w', 0x04}, {0x4E, 'w', 0x30}, {0x4F, 'w', 0x01},
    {0x4E, 'w', 0x07}, {0x4F, 'w', 0x02}, {0x4E, 'w', 0x60}, {0x4F, 'w', 0x02}, {0x4E, 'w', 0x61},
    {0x4F, 'w', 0xF8}, {0x4E, 'w', 0x70}, {0x4F, 'w', 0x03}, {0x4E, 'w', 0x30}, {0x4F, 'w', 0x01},
};
constexpr PortStep kBaudSelectRead[] = {{0x70, 'w', kBaudSelect}, {0x71, 'r', 0x00}};
// A UART straight out of reset, programmed for 115200 baud, 8N1, FIFOs on, polled: by register
// offset from its base.
constexpr PortStep kProgramFromReset[] = {
    {3, 'r', 0x00},                                  // line format test
    {3, 'r', 0x00}, {3, 'w', 0x80},                  // DLAB on
    {1, 'r', 0x00}, {0, 'r', 0x00},                  // DLM, DLL: the current divisor
    {3, 'r', 0x80}, {3, 'w', 0x00},                  // DLAB off
    {5, 'r', 0x60},                                  // transmitter empty
    {3, 'w', 0x80}, {1, 'w', 0x00}, {0, 'w', 0x01},  // divisor 1
    {3, 'w', 0x03},                                  // 8N1, DLAB off
    {2, 'w', 0x00}, {2, 'w', 0x01},                  // FIFOs off, then on in 16-byte mode
    {1, 'w', 0x00}, {4, 'w', 0x00},                  // no interrupts, modem control lines off
};

class SerialConsole : public BothTargets {};

TEST_P(SerialConsole, DefaultBootBeginsWithSuperIoCmosAndBothConsolesInOrder) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);

  std::vector<std::string> expected;
  for (const PortStep& step : SuperIoCheck(0x00, 0x00)) expected.push_back(Spell(step));
  for (const PortStep& step : kSuperIoTable) expected.push_back(Spell(step));
  for (const PortStep& step : kBaudSelectRead) expected.push_back(Spell(step));
  for (uint16_t base : {kCom1, kCom2}) {
    for (const PortStep& step : kProgramFromReset) {
      expected.push_back(Spell(step.op, base + step.port, step.value));
    }
  }
  ASSERT_GE(report.trace.size(), expected.size());
  std::vector<std::string> prefix;
  for (size_t i = 0; i < expected.size(); ++i) prefix.push_back(Spell(report.trace[i]));
  EXPECT_THAT(prefix, ElementsAreArray(expected));

  for (const std::optional<SerialPortState>& console : {report.com1, report.com2}) {
    ASSERT_TRUE(console.has_value());
    SCOPED_TRACE("console at " + std::to_string(console->base));
    EXPECT_EQ(console->divisor, 1u) << "115200 baud";
    EXPECT_EQ(console->lcr, 0x03);
    EXPECT_TRUE(console->fifo_enabled);
    EXPECT_EQ(console->fifo_depth, 16u);
    EXPECT_EQ(console->last_fcr, 0x01);
    EXPECT_EQ(console->ier, 0x00);
    EXPECT_EQ(console->mcr, 0x00);
  }
}

TEST_P(SerialConsole, EverySelectionByteGivesTheDivisorOfItsBits2To1) {
  // 115200, 57600, 19200 and 9600 baud from a 1.8432 MHz clock.
  constexpr uint16_t kDivisorByBits[] = {1, 2, 6, 12};
  for (unsigned selection = 0; selection <= 0xFF; ++selection) {
    Scenario scenario;
    scenario.cmos[kBaudSelect] = static_cast<uint8_t>(selection);
    const BootReport report = Boot(scenario);
    const uint16_t expected = kDivisorByBits[(selection >> 1) & 0x3];
    ASSERT_TRUE(report.com1 && report.com2);
    EXPECT_EQ(report.com1->divisor, expected) << "selection byte " << selection;
    EXPECT_EQ(report.com2->divisor, expected) << "selection byte " << selection;
  }
}

struct SuperIoCase {
  const char* name;
  uint8_t ld3_activate;
  uint8_t ld2_activate;
  bool programmed;
};

void PrintTo(const SuperIoCase& row, std::ostream* os) { *os << row.name; }

class SuperIoAlreadyActive : public RowsOnBothTargets<SuperIoCase> {};

// Each logical device starts at a base and IRQ of its own, so that any write to it shows.
TEST_P(SuperIoAlreadyActive, LeavesTheSuperIoAloneOnlyForAnActivateOfExactlyOne) {
  Scenario scenario;
  scenario.superio = {
      {3, 0x30, row().ld3_activate}, {3, 0x60, 0x03}, {3, 0x61, 0xE8}, {3, 0x70, 0x05},
      {2, 0x30, row().ld2_activate}, {2, 0x60, 0x02}, {2, 0x61, 0xE8}, {2, 0x70, 0x07}};
  const BootReport report = Boot(scenario);
  ASSERT_EQ(report.status, 0u);

  std::vector<std::string> superio_steps;
  for (const Access& access : report.trace) {
    if (access.space == Space::kIo && (access.address == 0x4E || access.address == 0x4F)) {
      superio_steps.push_back(Spell(access));
    }
  }
  std::vector<std::string> expected;
  for (const PortStep& step : SuperIoCheck(row().ld3_activate, row().ld2_activate)) {
    expected.push_back(Spell(step));
  }
  if (row().programmed) {
    for (const PortStep& step : kSuperIoTable) expected.push_back(Spell(step));
  }
  EXPECT_THAT(superio_steps, ElementsAreArray(expected));

  if (row().programmed) {
    EXPECT_EQ(report.superio_ld3.activate, 0x01);
    EXPECT_EQ(report.superio_ld3.base, 0x3F8);
    EXPECT_EQ(report.superio_ld3.irq, 4);
    EXPECT_EQ(report.superio_ld2.activate, 0x01);
    EXPECT_EQ(report.superio_ld2.base, 0x2F8);
    EXPECT_EQ(report.superio_ld2.irq, 3);
  } else {
    EXPECT_EQ(report.superio_ld3.activate, row().ld3_activate);
    EXPECT_EQ(report.superio_ld3.base, 0x3E8);
    EXPECT_EQ(report.superio_ld3.irq, 5);
    EXPECT_EQ(report.superio_ld2.activate, row().ld2_activate);
    EXPECT_EQ(report.superio_ld2.base, 0x2E8);
    EXPECT_EQ(report.superio_ld2.irq, 7);
  }
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(Activate, SuperIoAlreadyActive,
                                 ::testing::Values(SuperIoCase{"NeitherActive", 0x00, 0x00, true},
                                                   SuperIoCase{"Ld3Active", 0x01, 0x00, false},
                                                   SuperIoCase{"Ld2Active", 0x00, 0x01, false},
                                                   SuperIoCase{"BothActive", 0x01, 0x01, false},
                                                   SuperIoCase{"Ld3Reads0x81", 0x81, 0x00, true},
                                                   SuperIoCase{"Ld3Reads0x03", 0x03, 0x00, true},
                                                   SuperIoCase{"Ld2Reads0x81", 0x00, 0x81, true},
                                                   SuperIoCase{"Ld2Reads0x03", 0x00, 0x03, true},
                                                   SuperIoCase{"Ld3Reads0x81Ld2Active", 0x81, 0x01,
                                                               false}),
                                 RowName);

// The register writes a boot made to one console, by offset: "w 0x003 0x80".
std::vector<std::string> ConsoleWrites(const BootReport& report, uint16_t base) {
  std::vector<std::string> writes;
  for (const Access& access : report.trace) {
    if (access.space == Space::kIo && access.write && access.address >= base &&
        access.address < base + 8u) {
      writes.push_back(Spell('w', access.address - base, access.value));
    }
  }
  return writes;
}

struct PresetCase {
  const char* name;
  UartPreset com1;
  UartPreset com2;
  uint8_t selection;  // CMOS 0x6F
  bool com1_programmed;
  bool com2_programmed;
  uint16_t divisor;  // what the selection byte asks for
};

void PrintTo(const PresetCase& row, std::ostream* os) { *os << row.name; }

class ConsoleLeftByFirmware : public RowsOnBothTargets<PresetCase> {};

// A console at the selected rate whose LCR bits 5:0 read 0x03 only has DLAB set and cleared;
// any other console is programmed from scratch.
TEST_P(ConsoleLeftByFirmware, IsReprogrammedOnlyWhenRateOrFormatDiffer) {
  Scenario scenario;
  scenario.com1 = row().com1;
  scenario.com2 = row().com2;
  scenario.cmos[kBaudSelect] = row().selection;
  const BootReport report = Boot(scenario);
  ASSERT_EQ(report.status, 0u);

  struct Console {
    const UartPreset& preset;
    const std::optional<SerialPortState>& state;
    uint16_t base;
    bool programmed;
  };
  for (const Console& console : {Console{row().com1, report.com1, kCom1, row().com1_programmed},
                                 Console{row().com2, report.com2, kCom2, row().com2_programmed}}) {
    SCOPED_TRACE("console at " + std::to_string(console.base));
    ASSERT_TRUE(console.state.has_value());
    const uint8_t lcr_before =
        console.preset.kind == UartPreset::Kind::kProgrammed ? console.preset.lcr : uint8_t{0x00};
    std::vector<std::string> expected = {Spell('w', 3, lcr_before | 0x80),
                                         Spell('w', 3, lcr_before & 0x7F)};
    if (console.programmed) {
      expected.insert(expected.end(),
                      {Spell('w', 3, 0x80), Spell('w', 1, 0x00), Spell('w', 0, row().divisor),
                       Spell('w', 3, 0x03), Spell('w', 2, 0x00), Spell('w', 2, 0x01),
                       Spell('w', 1, 0x00), Spell('w', 4, 0x00)});
      EXPECT_EQ(console.state->lcr, 0x03);
    } else {
      EXPECT_EQ(console.state->lcr, console.preset.lcr) << "a break set stays set";
    }
    EXPECT_EQ(console.state->divisor, row().divisor);
    EXPECT_THAT(ConsoleWrites(report, console.base), ElementsAreArray(expected));
  }
}

constexpr UartPreset kAtReset{};
constexpr UartPreset Set(uint32_t baud, uint8_t lcr) {
  return {UartPreset::Kind::kProgrammed, baud, lcr};
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    Presets, ConsoleLeftByFirmware,
    ::testing::Values(
        PresetCase{"BothAtTheSelectedRate", Set(115200, 0x03), Set(115200, 0x03), 0x00, false,
                   false, 1},
        PresetCase{"BreakSetCountsAsThisFormat", Set(115200, 0x43), Set(115200, 0x03), 0x00, false,
                   false, 1},
        PresetCase{"OnlyBits2To1OfTheSelectionCount", Set(9600, 0x03), Set(9600, 0x03), 0xFF, false,
                   false, 12},
        PresetCase{"BothAtAnotherRate", Set(57600, 0x03), Set(57600, 0x03), 0x00, true, true, 1},
        // Divisor 0x101 shares its low byte with the selected divisor 1: the whole latch counts.
        PresetCase{"DivisorDiffersAboveItsLowByte", Set(448, 0x03), Set(115200, 0x03), 0x00, true,
                   false, 1},
        PresetCase{"EvenParity", Set(115200, 0x1B), Set(115200, 0x03), 0x00, true, false, 1},
        PresetCase{"FirstSetSecondAtReset", Set(19200, 0x03), kAtReset, 0x04, false, true, 6},
        PresetCase{"FirstAtResetSecondSet", kAtReset, Set(57600, 0x03), 0x02, true, false, 2}),
    RowName);

TEST_P(SerialConsole, BreakLeftSetKeepsTheFirstConsolesOutputOffTheLine) {
  Scenario scenario = Failing("AllocatePool", kOutOfResources);
  scenario.com1 = Set(115200, 0x43);
  const BootReport report = Boot(scenario);
  ASSERT_EQ(report.status, kOutOfResources);
  ASSERT_TRUE(report.com1 && report.com2);
  ASSERT_THAT(report.com2->text, HasSubstr("ASSERT"));
  EXPECT_EQ(report.com1->text, "");
  EXPECT_EQ(report.com1->bytes_off_line, report.com2->text.size());
}

INSTANTIATE_ON_BOTH_TARGETS(SerialConsole);

struct AbsentCase {
  const char* name;
  bool com1_absent;
  bool com2_absent;
};

void PrintTo(const AbsentCase& row, std::ostream* os) { *os << row.name; }

class ConsoleAbsent : public RowsOnBothTargets<AbsentCase> {};

// Nothing decodes at an absent console, so its registers read all ones: every test and wait of
// the console is met there, and both the start-up and later messages go on.
TEST_P(ConsoleAbsent, LetsTheBootGoOn) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "allocation failing, so messages are written" : "successful boot");
    Scenario scenario = failing ? Failing("AllocatePool", kOutOfResources) : Scenario{};
    if (row().com1_absent) scenario.com1.kind = UartPreset::Kind::kAbsent;
    if (row().com2_absent) scenario.com2.kind = UartPreset::Kind::kAbsent;
    const BootReport report = Boot(scenario);

    EXPECT_EQ(report.status, failing ? kOutOfResources : 0u);
    EXPECT_EQ(report.com1.has_value(), !row().com1_absent);
    EXPECT_EQ(report.com2.has_value(), !row().com2_absent);
    for (const std::optional<SerialPortState>& console : {report.com1, report.com2}) {
      if (!console) continue;
      EXPECT_EQ(console->divisor, 1u);
      EXPECT_EQ(console->lcr, 0x03);
      if (failing) {
        EXPECT_THAT(console->text, HasSubstr("ASSERT"));
      }
    }
    for (const Access& access : report.trace) {
      const bool at_com1 = access.address >= kCom1 && access.address < kCom1 + 8u;
      const bool at_com2 = access.address >= kCom2 && access.address < kCom2 + 8u;
      if (access.space == Space::kIo &&
          ((row().com1_absent && at_com1) || (row().com2_absent && at_com2))) {
        EXPECT_FALSE(access.claimed);
      }
    }
  }
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(Consoles, ConsoleAbsent,
                                 ::testing::Values(AbsentCase{"FirstAbsent", true, false},
                                                   AbsentCase{"SecondAbsent", false, true},
                                                   AbsentCase{"BothAbsent", true, true}),
                                 RowName);

}  // namespace
}  // namespace emu::testing
