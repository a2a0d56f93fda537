// Start-up and shutdown: constructor order, the image status rule, destructors on an error, and a
// fresh load state for every boot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {
namespace {

using ::testing::ElementsAre;

class Startup : public BothTargetsAndPools {};

TEST_P(Startup, ConstructorsThenDriverEntryCallTheServicesInOrder) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);
  EXPECT_THAT(CallNames(report),
              ElementsAre("LocateProtocol",   // SMM services table: EFI_SMM_BASE2_PROTOCOL
                          "GetSmstLocation",  //
                          "LocateProtocol",   // SMM memory allocation: EFI_SMM_ACCESS2_PROTOCOL
                          "GetCapabilities",  // asked with size 0
                          "SmmAllocatePool",  // the SMRAM range array
                          "GetCapabilities",  // fills it
                          // HOB library: the End-of-DXE notification, once the HOB list is
                          // cached (the timer finds its frequency HOB without a service call)
                          "SmmRegisterProtocolNotify",
                          "AllocatePool",  // the driver entry
                          "InstallMultipleProtocolInterfaces", "SmmInstallProtocolInterface"));
  ASSERT_EQ(report.service_calls[3].status, kBufferTooSmall);
}

// The notification function is named by its place in the module's code, as both targets' symbols
// have it, while the address the module handed in is kept beside it.
TEST_P(Startup, TheNotificationFunctionIsNamedBySymbolWithItsAddressKept) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);
  const auto registration = std::find_if(
      report.service_calls.begin(), report.service_calls.end(),
      [](const ServiceCallRecord& call) { return call.service == "SmmRegisterProtocolNotify"; });
  ASSERT_NE(registration, report.service_calls.end());
  EXPECT_THAT(registration->arguments, ::testing::Contains(std::pair<std::string, std::string>{
                                           "function", "SmmHobLibEndOfDxeCallback+0x0"}));
  ASSERT_TRUE(registration->function_address.has_value());
  EXPECT_NE(*registration->function_address, 0u);
  if (report.image) {
    EXPECT_GE(*registration->function_address, report.image->base);
    EXPECT_LT(*registration->function_address - report.image->base, report.image->size);
  }
  // Every other call hands in no code.
  for (const ServiceCallRecord& call : report.service_calls) {
    if (&call != &*registration) {
      EXPECT_FALSE(call.function_address) << call.service;
    }
  }
}

TEST_P(Startup, SuccessKeepsTheSmramRangeArray) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);
  ASSERT_EQ(report.smm_pool.size(), 1u);
  EXPECT_EQ(report.smm_pool[0].size, 2u * 32u) << "two EFI_SMRAM_DESCRIPTORs";
  EXPECT_EQ(CountCalls(report, "SmmFreePool"), 0u);
}

TEST_P(Startup, AnErrorRunsTheDestructorsAfterTheDriverEntry) {
  const BootReport report = Boot(Failing("SmmInstallProtocolInterface", kOutOfResources));
  ASSERT_EQ(report.status, kOutOfResources);
  // Reporting looks up the SMM debug sink in between; the teardown is what follows the entry.
  std::vector<std::string> names;
  for (const std::string& name : CallNames(report)) {
    if (name != "SmmLocateProtocol") names.push_back(name);
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 3], "SmmInstallProtocolInterface");
  // The HOB library's destructor cancels its notification (a NULL function) before the SMM
  // memory allocation library's frees the SMRAM range array.
  EXPECT_EQ(names[names.size() - 2], "SmmRegisterProtocolNotify");
  const ServiceCallRecord& cancel = report.service_calls[report.service_calls.size() - 2];
  EXPECT_THAT(cancel.arguments, ::testing::Contains(std::pair<std::string, std::string>{
                                    "function", "0x0000000000000000"}));
  EXPECT_FALSE(cancel.function_address) << "NULL is no place in the module's code";
  EXPECT_EQ(names.back(), "SmmFreePool");
  EXPECT_TRUE(report.smm_pool.empty());
  EXPECT_TRUE(report.smm_notifications.empty() ||
              std::find(report.smm_notifications.begin(), report.smm_notifications.end(),
                        "24E70042-D5C5-4260-8C39-0AD3AA32E93D") == report.smm_notifications.end())
      << "the End-of-DXE notification is cancelled";
}

TEST_P(Startup, TimerLibraryCalibratesAgainstThePmTimerForAbout101Microseconds) {
  Scenario scenario;
  scenario.tsc_frequency_hob.reset();  // no frequency HOB in the lists
  const BootReport report = Boot(scenario);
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

class StartupConstructorFault : public RowsOnBothTargetsAndPools<ConstructorFault> {};

// A constructor whose service fails is reported and the sequence goes on; the image status is
// the driver entry's alone.
TEST_P(StartupConstructorFault, DoesNotChangeTheImageStatus) {
  const BootReport report = Boot(Failing(row().service, kDeviceError, row().nth));
  EXPECT_EQ(report.status, 0u);
  EXPECT_TRUE(Find(report.smm_protocols, kMmRasGuid).has_value());
  EXPECT_EQ(report.smm_pool.size(), row().smm_pool_blocks);
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS_AND_POOLS(
    RangeArrayLibrary, StartupConstructorFault,
    ::testing::Values(ConstructorFault{"GetCapabilities", 1, 0},
                      ConstructorFault{"GetCapabilities", 2, 1},
                      ConstructorFault{"SmmAllocatePool", 1, 0},
                      ConstructorFault{"LocateProtocol", 2, 0}),
    ConstructorFaultName);

// Without the SMM system table the driver entry does not call through a NULL gSmst: its SMM
// installation step fails with EFI_UNSUPPORTED, reported as that step reports any failure.
struct SmstLookupFailure {
  const char* name;
  const char* service;
  std::optional<unsigned> nth;
  // What the failing call stores through its output first: the lookup must not take it.
  std::optional<uint64_t> writes = {};
};

void PrintTo(const SmstLookupFailure& row, std::ostream* os) { *os << row.name; }

class StartupWithoutSmst : public RowsOnBothTargetsAndPools<SmstLookupFailure> {};

// Without the SMM services table the driver entry does not call through a NULL gSmst: its SMM
// installation fails as EFI_UNSUPPORTED by that step's own report, the boot-time protocol stays,
// and nothing faults.
TEST_P(StartupWithoutSmst, FailsTheSmmInstallationAsUnsupported) {
  Scenario scenario = Failing(row().service, kDeviceError, row().nth);
  scenario.faults[0].writes = row().writes;
  scenario.cmos = {{0x7D, 0x80}};  // print level DEBUG_ERROR: bytes 0x7A to 0x7D, 0x80000000
  const BootReport report = Boot(scenario);

  EXPECT_EQ(report.status, kUnsupported);
  EXPECT_FALSE(report.halted.has_value())
      << HaltName(report.halted.value_or(HaltReason::kFault)) << ": " << report.halt_detail;
  EXPECT_TRUE(Find(report.boot_protocols, kRasGuid).has_value());
  EXPECT_FALSE(Find(report.smm_protocols, kMmRasGuid).has_value());
  EXPECT_EQ(CountCalls(report, "SmmInstallProtocolInterface"), 0u);
  ASSERT_TRUE(report.com1.has_value());
  // The step's status line and report line (whose line number lies between the two parts), then
  // its failure message, last on the console.
  const std::string& text = report.com1->text;
  const std::string report_start =
      "\r\nASSERT_EFI_ERROR (Status = Unsupported)\r\n"
      "ASSERT [NameBuffer] Ras/Driver/NameBuffer/NameBuffer.cpp(";
  const std::string report_end =
      "): !(((INTN)(RETURN_STATUS)(Status)) < 0)\r\n"
      "Failed to install protocol gMmRasGlobalDataNameProtocolGuid!\r\n";
  ASSERT_THAT(text, ::testing::EndsWith(report_end));
  const size_t start = text.rfind(report_start);
  ASSERT_NE(start, std::string::npos) << text;
  const size_t line_at = start + report_start.size();
  const std::string line = text.substr(line_at, text.size() - report_end.size() - line_at);
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;

  // What the failing call wrote changes nothing: the boot is the one of a call that wrote none.
  if (row().writes) {
    scenario.faults[0].writes.reset();
    const BootReport unwritten = Boot(scenario);
    EXPECT_EQ(report.status, unwritten.status);
    EXPECT_EQ(text, unwritten.com1->text);
    EXPECT_EQ(report.boot_protocols, unwritten.boot_protocols);
    EXPECT_EQ(report.smm_pool, unwritten.smm_pool);
    EXPECT_EQ(CallNames(report), CallNames(unwritten));
  }
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS_AND_POOLS(
    , StartupWithoutSmst,
    ::testing::Values(SmstLookupFailure{"GetSmstLocation", "GetSmstLocation", std::nullopt},
                      SmstLookupFailure{"SmmBase2Lookup", "LocateProtocol", 1u},
                      // An address where nothing is mapped, and one inside the boot-time pool,
                      // whose zeros and pointers are no table's.
                      SmstLookupFailure{"GetSmstLocationWritingAnUnmappedAddress",
                                        "GetSmstLocation", std::nullopt, 0x1000},
                      SmstLookupFailure{"GetSmstLocationWritingABootPoolAddress", "GetSmstLocation",
                                        std::nullopt, BOARD_BOOT_ARENA_ADDRESS},
                      SmstLookupFailure{"SmmBase2LookupWritingAnUnmappedAddress", "LocateProtocol",
                                        1u, 0x1000}),
    RowName<SmstLookupFailure>);

TEST_P(Startup, AcceptsASystemTableOfAnyRevision) {
  Scenario scenario;
  scenario.system_table_revision = 0;
  EXPECT_EQ(Boot(scenario).status, 0u);
}

TEST_P(Startup, EveryBootStartsFromTheModulesLoadState) {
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

TEST_P(Startup, ASecondLivePlatformIsRefused) {
  Scenario scenario;
  scenario.target = target();
  Platform first{scenario};
  EXPECT_ANY_THROW(Platform{scenario});
}

INSTANTIATE_ON_BOTH_TARGETS_AND_POOLS(Startup);

}  // namespace
}  // namespace emu::testing
