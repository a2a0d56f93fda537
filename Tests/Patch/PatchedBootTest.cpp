// A patched image booted: the new PCI Express base and print level override take effect on a
// platform whose configuration window is where the patched image looks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Emulator/Platform/Platform.h"
#include "Tests/Patch/PatchFixture.h"
#include "Tests/Support/BootHelpers.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/EfiStatus.h"

namespace patch_test {
namespace {

constexpr uint64_t kPatchedBase = 0xE0000000;
constexpr uint64_t kPlatformMarkerOffset = 0xFC;  // bus 0, device 0, function 0, register 0xFC
using emu::testing::statuses::kOutOfResources;

class PatchedBoot : public BuiltImageTest {};

TEST_F(PatchedBoot, TheNewBaseAndPrintLevelTakeEffect) {
  pe::PatchableImage image = OpenBuilt(built());
  image.Write(image.Locate(pe::kPciExpressBaseAddress), kPatchedBase);
  image.Write(image.Locate(pe::kDebugPrintErrorLevelOverride), 0x80000000);
  TemporaryFolder folder;
  WriteBytes(folder / "Patched.efi", image.bytes());
  WriteText(folder / "Patched.map", built().map);

  // A failed allocation, so that messages are written and the marker is read; CMOS says print
  // nothing, which the override replaces.
  emu::Scenario scenario;
  scenario.target = emu::Scenario::Target::kImage;
  scenario.image_path = (folder / "Patched.efi").string();
  scenario.pcie_window = kPatchedBase;
  scenario.faults.push_back({emu::Service::kAllocatePool, kOutOfResources, std::nullopt});
  const emu::BootReport report = emu::BootOnce(scenario, emu::testing::TestSession());

  EXPECT_EQ(report.status, kOutOfResources);
  const auto marker_reads =
      std::count_if(report.trace.begin(), report.trace.end(), [](const emu::Access& access) {
        return access.space == emu::Space::kMmio &&
               access.address == kPatchedBase + kPlatformMarkerOffset;
      });
  EXPECT_GT(marker_reads, 0) << "the marker is read at the patched base";
  EXPECT_TRUE(std::none_of(report.trace.begin(), report.trace.end(), [](const emu::Access& a) {
    return a.space == emu::Space::kMmio && a.address < kPatchedBase;
  })) << "nothing reaches the build's base";
  // The override stands for the CMOS print level: no read of bytes 0x7A to 0x7D.
  EXPECT_TRUE(std::none_of(report.trace.begin(), report.trace.end(), [](const emu::Access& a) {
    return a.space == emu::Space::kIo && a.address == 0x70 && a.write && a.value >= 0x7A &&
           a.value <= 0x7D;
  }));
  ASSERT_TRUE(report.com1.has_value());
  EXPECT_NE(report.com1->text.find("Failed to allocate pool for EfiRuntimeServicesData!"),
            std::string::npos)
      << report.com1->text;
}

// The unpatched image on the same platform looks for configuration space at the build's base,
// where this platform maps nothing: its first marker read is a fault at that address.
TEST_F(PatchedBoot, TheUnpatchedImageLooksAtTheBuildsBase) {
  emu::Scenario scenario;
  scenario.target = emu::Scenario::Target::kImage;
  scenario.image_path = ImagePath().string();
  scenario.pcie_window = kPatchedBase;
  scenario.faults.push_back({emu::Service::kAllocatePool, kOutOfResources, std::nullopt});
  scenario.cmos = {{0x7D, 0x80}};
  const emu::BootReport report = emu::BootOnce(scenario, emu::testing::TestSession());

  const emu::Event* fault = emu::testing::HaltingEvent(report, "fault");
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(emu::testing::EventField(*fault, "address"), "0x00000000800000FC") << fault->detail;
}

}  // namespace
}  // namespace patch_test
