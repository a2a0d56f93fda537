// Start-up and shutdown: constructor order, the image status rule, destructors on an error, and a
// fresh load state for every boot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

using ::testing::ElementsAre;

// Not named Startup: one suite cannot mix fixtures, and the SMM system table test below is still a
// TEST of Startup.
class StartupOnBothTargets : public BothTargets {};

TEST_P(StartupOnBothTargets, ConstructorsThenDriverEntryCallTheServicesInOrder) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);
  EXPECT_THAT(CallNames(report),
              ElementsAre("LocateProtocol",   // SMM services table: EFI_SMM_BASE2_PROTOCOL
                          "GetSmstLocation",  //
                          "LocateProtocol",   // SMM memory allocation: EFI_SMM_ACCESS2_PROTOCOL
                          "GetCapabilities",  // asked with size 0
                          "SmmAllocatePool",  // the SMRAM range array
                          "GetCapabilities",  // fills it
                          "AllocatePool",     // the driver entry
                          "InstallMultipleProtocolInterfaces", "SmmInstallProtocolInterface"));
  ASSERT_EQ(report.service_calls[3].status, 0x8000000000000005ULL) << "EFI_BUFFER_TOO_SMALL";
}

TEST_P(StartupOnBothTargets, SuccessKeepsTheSmramRangeArray) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);
  ASSERT_EQ(report.smm_pool.size(), 1u);
  EXPECT_EQ(report.smm_pool[0].size, 2u * 32u) << "two EFI_SMRAM_DESCRIPTORs";
  EXPECT_EQ(CountCalls(report, "SmmFreePool"), 0u);
}

TEST_P(StartupOnBothTargets, AnErrorRunsTheDestructorsAfterTheDriverEntry) {
  const BootReport report = Boot(Failing("SmmInstallProtocolInterface", kOutOfResources));
  ASSERT_EQ(report.status, kOutOfResources);
  // Reporting looks up the SMM debug sink in between; the teardown is what follows the entry.
  std::vector<std::string> names;
  for (const std::string& name : CallNames(report)) {
    if (name != "SmmLocateProtocol") names.push_back(name);
  }
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "SmmInstallProtocolInterface");
  EXPECT_EQ(names.back(), "SmmFreePool");
  EXPECT_TRUE(report.smm_pool.empty());
}

TEST_P(StartupOnBothTargets, TimerLibraryCalibratesAgainstThePmTimerForAbout101Microseconds) {
  const BootReport report = Boot(Scenario{});
  std::vector<const Access*> timer_reads;
  for (const Access& access : report.trace) {
    if (access.space == Space::kIo && access.address == 0x508 && !access.write) {
      EXPECT_EQ(access.width, 32u);
      timer_reads.push_back(&access);
    }
  }
  ASSERT_GE(timer_reads.size(), 2u);
  const double span_us = (timer_reads.back()->time_ps - timer_reads.front()->time_ps) / 1e6;
  EXPECT_GE(span_us, 101.0);
  EXPECT_LT(span_us, 105.0);
}

struct ConstructorFault {
  const char* service;
  std::optional<unsigned> nth;
  size_t smm_pool_blocks;
};

std::string ConstructorFaultName(const ConstructorFault& row) {
  return std::string(row.service) + "_" + std::to_string(*row.nth);
}

void PrintTo(const ConstructorFault& row, std::ostream* os) {
  *os << row.service << " call " << *row.nth;
}

class StartupConstructorFault : public RowsOnBothTargets<ConstructorFault> {};

// A constructor whose service fails is reported and the sequence goes on; the image status is
// the driver entry's alone.
TEST_P(StartupConstructorFault, DoesNotChangeTheImageStatus) {
  const BootReport report = Boot(Failing(row().service, kDeviceError, row().nth));
  EXPECT_EQ(report.status, 0u);
  EXPECT_TRUE(Find(report.smm_protocols, kMmRasGuid).has_value());
  EXPECT_EQ(report.smm_pool.size(), row().smm_pool_blocks);
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(RangeArrayLibrary, StartupConstructorFault,
                                 ::testing::Values(ConstructorFault{"GetCapabilities", 1, 0},
                                                   ConstructorFault{"GetCapabilities", 2, 1},
                                                   ConstructorFault{"SmmAllocatePool", 1, 0},
                                                   ConstructorFault{"LocateProtocol", 2, 0}),
                                 ConstructorFaultName);

// Documents behaviour others may rely on: without the SMM system table the driver entry calls
// through a NULL gSmst, which a real platform's exception handler stops at, as the emulator does.
TEST(Startup, MissingSmmSystemTableStopsAtAProcessorExceptionQuirk) {
  const BootReport report = BootOnce(Failing("GetSmstLocation", kDeviceError));
  EXPECT_FALSE(report.status.has_value());
  EXPECT_EQ(report.halted, "exception");
  EXPECT_TRUE(Find(report.boot_protocols, kRasGuid).has_value());
}

TEST_P(StartupOnBothTargets, AcceptsASystemTableOfAnyRevision) {
  Scenario scenario;
  scenario.system_table_revision = 0;
  EXPECT_EQ(Boot(scenario).status, 0u);
}

TEST_P(StartupOnBothTargets, EveryBootStartsFromTheModulesLoadState) {
  const BootReport failed = Boot(Failing("AllocatePool", kOutOfResources));
  ASSERT_EQ(failed.status, kOutOfResources);
  const BootReport first = Boot(Scenario{});
  const BootReport second = Boot(Scenario{});
  ASSERT_EQ(first.status, 0u);
  EXPECT_EQ(second.status, 0u);
  ASSERT_TRUE(first.name_buffer && second.name_buffer);
  EXPECT_EQ(first.name_buffer->address, second.name_buffer->address);
  EXPECT_EQ(first.trace.size(), second.trace.size());
  EXPECT_EQ(CallNames(first), CallNames(second));
  EXPECT_EQ(first.time_us, second.time_us);
}

TEST_P(StartupOnBothTargets, ASecondLivePlatformIsRefused) {
  Scenario scenario;
  scenario.target = target();
  Platform first{scenario};
  EXPECT_ANY_THROW(Platform{scenario});
}

INSTANTIATE_ON_BOTH_TARGETS(StartupOnBothTargets);

}  // namespace
}  // namespace emu::testing
