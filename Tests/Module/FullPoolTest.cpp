// The module booted on both targets while its platform runs out of memory or is handed a device
// path it cannot read to its end: the service answers a status and the boot goes on, where a
// throw or an unbounded walk on the image's stack would end it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "Emulator/Platform/Platform.h"
#include "Emulator/Services/Guid.h"
#include "Tests/Module/ModuleFixture.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/FullPools.h"

namespace emu::testing {
namespace {

// What the platform does between two of the module's calls.
using Event = std::function<void(Services&)>;

struct FullPoolRow {
  std::string name;
  const char* after;    // the module's call after whose successful return the pool fills up
  const char* refused;  // the module's next call, which then finds no room
  void (*fill)(Services&);
};

class FullPool : public RowsOnBothTargets<FullPoolRow> {};

// The handle or registration the service must reserve finds no room: EFI_OUT_OF_RESOURCES, which
// the module answers as any failed step, and the boot returns.
TEST_P(FullPool, TheServiceAnswersOutOfResourcesAndTheBootReturns) {
  const FullPoolRow& row = this->row();
  Scenario scenario;
  scenario.target = target();
  Platform platform(scenario, emu::testing::TestSession());
  Services& services = platform.services();
  bool done = false;
  size_t refused_at = 0;
  services.SetCallObserver([&](const Services::Call& call) {
    if (done || call.service != row.after || EFI_ERROR(call.status)) return;
    done = true;
    row.fill(services);
    refused_at = services.calls().size();  // the fill's calls come first
  });
  const BootReport report = platform.Boot();
  ASSERT_TRUE(done);
  EXPECT_EQ(report.halted, std::nullopt) << report.halt_detail;
  ASSERT_LT(refused_at, report.service_calls.size());
  const ServiceCallRecord& refused = report.service_calls[refused_at];
  EXPECT_EQ(refused.service, row.refused);
  EXPECT_EQ(refused.status, kOutOfResources);
  EXPECT_FALSE(refused.injected);
  ASSERT_TRUE(report.status.has_value());
  EXPECT_TRUE(*report.status >> 63) << "the module reports its failed step";
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    WhereAReservationIsMade, FullPool,
    ::testing::Values(FullPoolRow{"Registration", "GetCapabilities", "SmmRegisterProtocolNotify",
                                  &FillSmram},
                      FullPoolRow{"BootHandle", "AllocatePool", "InstallMultipleProtocolInterfaces",
                                  &FillBootPool},
                      FullPoolRow{"SmmHandle", "InstallMultipleProtocolInterfaces",
                                  "SmmInstallProtocolInterface", &FillSmram}),
    RowName<FullPoolRow>);

struct DevicePathRow {
  std::string name;
  bool in_pool;  // in boot-services pool; else in memory the platform does not know
  std::vector<uint8_t> bytes;
};

class UnreadableDevicePath : public RowsOnBothTargets<DevicePathRow> {};

// Another driver installs a device path the platform cannot read to its end while the module
// boots: the installation is refused, and the module's boot is the one it would be without it.
TEST_P(UnreadableDevicePath, IsRefusedAndTheBootGoesOn) {
  const DevicePathRow& row = this->row();
  Scenario scenario;
  scenario.target = target();
  Platform platform(scenario, emu::testing::TestSession());
  Services& services = platform.services();
  std::vector<uint8_t> outside = row.bytes;
  bool done = false;
  EFI_STATUS answered = EFI_SUCCESS;
  EFI_HANDLE handle = nullptr;
  services.SetCallObserver([&](const Services::Call& call) {
    if (done || call.service != "SmmAllocatePool") return;
    done = true;
    EFI_BOOT_SERVICES* bs = services.system_table()->BootServices;
    VOID* path = outside.data();
    if (row.in_pool) {
      ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, row.bytes.size(), &path), EFI_SUCCESS);
      std::memcpy(path, row.bytes.data(), row.bytes.size());
    }
    EFI_GUID device_path = kDevicePathProtocolGuid;
    answered = bs->InstallMultipleProtocolInterfaces(&handle, &device_path, path, nullptr);
  });
  const BootReport report = platform.Boot();
  ASSERT_TRUE(done);
  EXPECT_EQ(answered, kInvalidParameter);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(report.halted, std::nullopt) << report.halt_detail;
  EXPECT_EQ(report.status, std::optional<uint64_t>(0));
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(
    EachWayOfRunningOff, UnreadableDevicePath,
    ::testing::Values(
        DevicePathRow{"NodeShorterThanItsHeader", true, {0x01, 0x01, 0, 0, 0x7F, 0xFF, 4, 0}},
        DevicePathRow{
            "OutsideThePlatformsMemory", false, {0x01, 0x01, 6, 0, 0, 0x1F, 0x7F, 0xFF, 4, 0}}),
    RowName<DevicePathRow>);

}  // namespace
}  // namespace emu::testing
