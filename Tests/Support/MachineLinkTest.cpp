// The shared machine link of the hand-built machines: what the firmware reaches through it, its
// lifetime, the hook after each access, and the watchdog that ends a wait without a time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "Emulator/Boot/ChildExit.h"
#include "Tests/Support/MachineLink.h"

namespace emu::testing {
namespace {

constexpr UINTN kPort = 0x80;  // any port: what answers there does not matter to the link

// What the firmware's IoLib does on the host: it asks for the link in force and calls through it.
UINT64 FirmwareIoRead(UINTN port) {
  const HOST_MACHINE_LINK* link = HostMachineCurrent();
  return link->IoRead(link->Context, port, 8);
}
void FirmwareMmioWrite(UINTN address, UINT64 value) {
  const HOST_MACHINE_LINK* link = HostMachineCurrent();
  link->MmioWrite(link->Context, address, 32, value);
}

TEST(MachineLink, IsTheFirmwaresMachineForItsLifetimeOnly) {
  Machine machine;
  {
    MachineLink link(machine);
    ASSERT_NE(HostMachineCurrent(), nullptr);
    FirmwareIoRead(kPort);
    FirmwareMmioWrite(0xFED00000, 0x12345678);
    ASSERT_EQ(machine.log().accesses().size(), 2u);
    EXPECT_EQ(machine.log().accesses()[0].space, Space::kIo);
    EXPECT_EQ(machine.log().accesses()[0].address, kPort);
    EXPECT_EQ(machine.log().accesses()[1].space, Space::kMmio);
    EXPECT_EQ(machine.log().accesses()[1].value, 0x12345678u);
  }
  EXPECT_EQ(HostMachineCurrent(), nullptr);
}

TEST(MachineLink, AllowsOneMachineAtATime) {
  Machine first;
  Machine second;
  {
    MachineLink link(first);
    EXPECT_THROW(MachineLink another(second), std::logic_error);
    EXPECT_EQ(HostMachineCurrent()->Context, &link) << "the refused link detached nothing";
  }
  MachineLink after(second);
  EXPECT_NE(HostMachineCurrent(), nullptr);
}

TEST(MachineLink, RunsTheHookAfterEachAccessWithThatAccess) {
  Machine machine;
  MachineLink link(machine);
  std::vector<uint64_t> seen;
  link.OnAccess([&](const Access& access) {
    // The device has served the access before the hook runs: it is in the log.
    EXPECT_EQ(&access, &machine.log().accesses().back());
    seen.push_back(access.address);
  });
  FirmwareIoRead(0x80);
  FirmwareIoRead(0x84);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0x80, 0x84}));
}

TEST(MachineLinkDeathTest, EndsTheProgramOnceTheBudgetIsSpent) {
  const auto spend = [](MachineLinkSettings settings, unsigned accesses) {
    Machine machine;
    MachineLink link(machine, settings);
    for (unsigned i = 0; i < accesses; ++i) FirmwareIoRead(0x80);
    emu::ExitChild(0);
  };
  EXPECT_EXIT(spend({.rig = "Rig", .access_budget = 3}, 3), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(spend({.rig = "Rig", .access_budget = 3, .end = [] { emu::ExitChild(7); }}, 4),
              ::testing::ExitedWithCode(7), "Rig watchdog: 4 accesses and still waiting");
  EXPECT_DEATH(spend({.rig = "Rig", .access_budget = 3}, 4), "Rig watchdog");
}

}  // namespace
}  // namespace emu::testing
