// The name buffer: allocation, header, publication under both GUIDs, and every failure row.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

class NameBuffer : public BothTargetsAndPools {};

TEST_P(NameBuffer, PublishesOneZeroedBufferWithItsHeaderUnderBothGuids) {
  const BootReport report = Boot(Scenario{});

  ASSERT_EQ(report.status, 0u);
  ASSERT_TRUE(report.name_buffer.has_value());
  const NameBufferState& buffer = *report.name_buffer;
  EXPECT_EQ(buffer.end_address, buffer.address + 0x10000);
  EXPECT_EQ(buffer.free_address, buffer.address + 16);
  EXPECT_TRUE(buffer.data_zero);

  const auto boot = Find(report.boot_protocols, kRasGuid);
  const auto smm = Find(report.smm_protocols, kMmRasGuid);
  ASSERT_TRUE(boot && smm);
  EXPECT_EQ(boot->interface, buffer.address);
  EXPECT_EQ(smm->interface, buffer.address);
  EXPECT_FALSE(Find(report.smm_protocols, kRasGuid));
  EXPECT_FALSE(Find(report.boot_protocols, kMmRasGuid));

  // On a page, or 8 bytes past one where the platform's runtime pool is 8-byte aligned only.
  EXPECT_EQ(buffer.address % BOARD_PAGE_SIZE,
            runtime_pool() == RuntimePool::kEightBytes ? BOARD_RUNTIME_POOL_LEAD : 0u);

  // One 64 KiB runtime-services data allocation outside SMRAM, never freed.
  ASSERT_EQ(report.boot_pool.size(), 1u);
  EXPECT_EQ(report.boot_pool[0].type, 6u);
  EXPECT_EQ(report.boot_pool[0].size, 0x10000u);
  EXPECT_EQ(report.boot_pool[0].address, buffer.address);
}

TEST_P(NameBuffer, EachProtocolSitsOnAHandleNewlyCreatedInItsOwnDatabase) {
  const BootReport report = Boot(Scenario{});
  ASSERT_EQ(report.status, 0u);

  const auto boot = Find(report.boot_protocols, kRasGuid);
  const auto smm = Find(report.smm_protocols, kMmRasGuid);
  ASSERT_TRUE(boot && smm);
  // A handle shared with another protocol would mean the install had added to an existing handle
  // instead of creating one.
  for (const InstalledProtocol& other : report.boot_protocols) {
    if (other.guid != kRasGuid) {
      EXPECT_NE(other.handle, boot->handle) << other.guid;
    }
  }
  for (const InstalledProtocol& other : report.smm_protocols) {
    if (other.guid != kMmRasGuid) {
      EXPECT_NE(other.handle, smm->handle) << other.guid;
    }
  }
  // The SMM installation was given NULL, not the boot-time handle.
  EXPECT_NE(smm->handle, boot->handle);
}

// One injected error and what the boot leaves behind; the later the failing step, the more stays
// in place.
struct FailureRow {
  const char* service;
  uint64_t status;
  bool buffer_allocated;
  bool boot_protocol;
  size_t smm_install_calls;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FailureRow.
void PrintTo(const FailureRow& row, std::ostream* os) {
  *os << row.service << " answering " << StatusWord(row.status);
}

class NameBufferFailure : public RowsOnBothTargetsAndPools<FailureRow> {};

TEST_P(NameBufferFailure, ReturnsTheStepsStatusAndUndoesNothing) {
  const BootReport report = Boot(Failing(row().service, row().status));

  EXPECT_EQ(report.status, row().status);
  EXPECT_EQ(report.name_buffer.has_value(), row().buffer_allocated);
  // The AllocatePool row has no buffer, so its contents are checked only when one was reported.
  if (report.name_buffer) {
    EXPECT_EQ(report.name_buffer->end_address, report.name_buffer->address + 0x10000);
    EXPECT_TRUE(report.name_buffer->data_zero);
  }
  EXPECT_EQ(Find(report.boot_protocols, kRasGuid).has_value(), row().boot_protocol);
  EXPECT_FALSE(Find(report.smm_protocols, kMmRasGuid).has_value());
  EXPECT_EQ(CountCalls(report, "SmmInstallProtocolInterface"), row().smm_install_calls);
  // An error runs the destructors: the SMRAM range array is given back.
  EXPECT_TRUE(report.smm_pool.empty());
}

// The status is part of the name because a service can have two rows, and GoogleTest requires
// unique parameter names.
std::string FailureRowName(const FailureRow& row) {
  return std::string(row.service) + "_" + StatusWord(row.status);
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS_AND_POOLS(
    EveryFailureRow, NameBufferFailure,
    ::testing::Values(
        FailureRow{"AllocatePool", kOutOfResources, false, false, 0},
        FailureRow{"InstallMultipleProtocolInterfaces", kInvalidParameter, true, false, 0},
        FailureRow{"InstallMultipleProtocolInterfaces", kOutOfResources, true, false, 0},
        FailureRow{"SmmInstallProtocolInterface", kOutOfResources, true, true, 1},
        FailureRow{"SmmInstallProtocolInterface", kDeviceError, true, true, 1}),
    FailureRowName);

// The expected status has its own field because only the last step's warning reaches the caller:
// 0x5 from the boot-time install ends as 0, while 0x4 from the SMM install comes back as 0x4.
struct WarningRow {
  const char* service;
  uint64_t warning;
  uint64_t expected_status;
};

void PrintTo(const WarningRow& row, std::ostream* os) {
  *os << row.service << " answering " << StatusWord(row.warning);
}

class NameBufferWarning : public RowsOnBothTargetsAndPools<WarningRow> {};

TEST_P(NameBufferWarning, CountsAsSuccessAndTearsNothingDown) {
  const BootReport report = Boot(Failing(row().service, row().warning));

  EXPECT_EQ(report.status, row().expected_status);
  ASSERT_TRUE(report.name_buffer.has_value());
  EXPECT_TRUE(Find(report.boot_protocols, kRasGuid).has_value());
  EXPECT_TRUE(Find(report.smm_protocols, kMmRasGuid).has_value());
  EXPECT_EQ(report.smm_pool.size(), 1u) << "the SMRAM range array stays allocated";
}

std::string WarningRowName(const WarningRow& row) { return row.service; }

INSTANTIATE_ROWS_ON_BOTH_TARGETS_AND_POOLS(
    WarningsAtEachStep, NameBufferWarning,
    ::testing::Values(WarningRow{"AllocatePool", kWarnBufferTooSmall, 0},
                      WarningRow{"InstallMultipleProtocolInterfaces", kWarnStaleData, 0},
                      WarningRow{"SmmInstallProtocolInterface", kWarnBufferTooSmall,
                                 kWarnBufferTooSmall}),
    WarningRowName);

// The second boot, without a fault, shows that the load error comes from the injected answer and
// not from an ordinary start.
TEST_P(NameBuffer, LoadErrorIsReturnedOnlyWhenTheDriverEntryReturnsIt) {
  EXPECT_EQ(Boot(Failing("SmmInstallProtocolInterface", kLoadError)).status, kLoadError);
  EXPECT_EQ(Boot(Scenario{}).status, 0u);
}

INSTANTIATE_ON_BOTH_TARGETS_AND_POOLS(NameBuffer);

}  // namespace
}  // namespace emu::testing
