// Boots in which a PCI UART's I/O BAR lies over the ACPI PM timer, so that the timer's port reads
// all ones: the recovery wait after a function leaves a low-power state, and the constructor's
// calibration, end instead of waiting for ever, on both targets.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "Emulator/Core/Registers.h"
#include "Tests/Pci/PciBoard.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing::pci {
namespace {

constexpr uint16_t kUartPmcsr = 0x40;
constexpr uint16_t kBridgePmcsr = 0x80;
constexpr PciFunction kSecondBridge{.bus = 1, .device = 0};
constexpr PciFunction kUartBehindTwo{.bus = 2, .device = 0};
constexpr uint16_t kIoDecode = 0x0001;

// How many reads the library lets find the PM timer's count unchanged before it gives the timer
// up, and what one read costs in virtual time.
constexpr uint64_t kStoppedReads = 1024;
constexpr double kMicrosecondsPerAccess =
    double(MachineSettings{}.access_cost_ps) / VirtualClock::kPicosecondsPerMicrosecond;

struct ShadowRow {
  const char* name;
  uint8_t uart_power_state;  // at reset; the UART leaves it for D0 before its registers are used
  uint16_t uart_command;     // at reset: with I/O decode on in D0, the BAR covers the timer at once
  bool frequency_hob;        // false: the constructor calibrates against the PM timer
  // The waits that meet the covered timer: the recovery wait and the calibration.
  unsigned stopped_waits;
};

void PrintTo(const ShadowRow& row, std::ostream* out) { *out << row.name; }

class PmTimerShadowedByAUartBar : public RowsOnBothTargets<ShadowRow> {};

// Both bridges forward I/O 0x0000-0x0FFF, and the UART's BAR holds `bar` from reset; the search
// keeps a BAR that lies inside the windows.
Scenario ShadowScenario(const ShadowRow& row, uint64_t bar) {
  PciFunctionSpec root = Bridge(kRootBridge, 1, 2);
  WithIoWindow(root, 0x01, 0x01);
  PciFunctionSpec second = Bridge(kSecondBridge, 2, 2);
  WithIoWindow(second, 0x01, 0x01);
  WithPowerState(second, kBridgePmcsr, 0);
  PciFunctionSpec uart =
      Uart(kUartBehindTwo, {{.index = 0, .kind = PciBarSpec::Kind::kIo, .size = 8, .value = bar}},
           0, kIoTwoBridges);
  WithPowerState(uart, kUartPmcsr, row.uart_power_state);
  uart.registers[0x04] = row.uart_command;
  Scenario scenario = ReportingScenario(kIoTwoBridges, {root, second, uart});
  if (!row.frequency_hob) scenario.tsc_frequency_hob = std::nullopt;
  return scenario;
}

// A port of the second bridge's window that no fixed device of the board takes.
constexpr uint64_t kFreePort = 0x800;

// The boot returns what the failed allocation makes it return and its report goes out on the
// fixed consoles. The PM timer reads all ones only in a run of kStoppedReads after a first read
// for each wait that meets the covered timer, and the boot lasts no longer than the same boot
// with the UART's BAR elsewhere (whose waits run their whole time) and those runs.
TEST_P(PmTimerShadowedByAUartBar, ReturnsWithinTheRunsOfReads) {
  const ShadowRow& r = row();
  if (target() == Scenario::Target::kImage && !ImageAvailable(kIoTwoBridges.image)) {
    GTEST_SKIP() << "no image of the variant at " << kIoTwoBridges.image;
  }
  const BootReport report = Boot(ShadowScenario(r, ACPI_PM_TIMER_PORT));

  EXPECT_EQ(report.status, kOutOfResources);
  EXPECT_FALSE(report.halted.has_value());
  ASSERT_TRUE(report.com1 && report.com2);
  EXPECT_EQ(report.com1->text, ReportedAllocationFailureText());
  EXPECT_EQ(report.com2->text, ReportedAllocationFailureText());

  uint64_t covered_reads = 0;
  for (const Access& access : report.trace) {
    if (access.space == Space::kIo && !access.write && access.address == ACPI_PM_TIMER_PORT) {
      EXPECT_EQ(access.width, 32u);
      if (access.value == 0xFFFFFFFF) ++covered_reads;
    }
  }
  EXPECT_EQ(covered_reads, r.stopped_waits * (1 + kStoppedReads));

  const BootReport working = Boot(ShadowScenario(r, kFreePort));
  EXPECT_EQ(working.status, kOutOfResources);
  EXPECT_LE(report.time_us, working.time_us + double(covered_reads) * kMicrosecondsPerAccess);
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    , PmTimerShadowedByAUartBar,
    ::testing::Values(
        // Brought out of D1 or D2 (no recovery time of its own), the UART decodes its BAR at once:
        // the recovery wait reads the UART's register instead of the timer. The console's search
        // comes before the timer library's constructor, whose calibration then meets it too.
        ShadowRow{.name = "RecoveryFromD1",
                  .uart_power_state = 1,
                  .uart_command = 0,
                  .frequency_hob = true,
                  .stopped_waits = 1},
        ShadowRow{.name = "RecoveryFromD2ThenCalibrating",
                  .uart_power_state = 2,
                  .uart_command = 0,
                  .frequency_hob = false,
                  .stopped_waits = 2},
        // Decoding from reset: the calibration meets the covered timer, and the frequency HOB
        // spares the boot every PM timer read.
        ShadowRow{.name = "FromResetCalibrating",
                  .uart_power_state = 0,
                  .uart_command = kIoDecode,
                  .frequency_hob = false,
                  .stopped_waits = 1},
        ShadowRow{.name = "FromResetWithTheFrequencyHob",
                  .uart_power_state = 0,
                  .uart_command = kIoDecode,
                  .frequency_hob = true,
                  .stopped_waits = 0}),
    RowName<ShadowRow>);

}  // namespace
}  // namespace emu::testing::pci
