// Fault injection: which call of which service answers which status.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Emulator/Services/FaultInjector.h"

namespace emu {
namespace {

// Registers statuses with Fail and checks what OnCall then answers for a service name. OnCall both
// counts the call and looks up its fault, so the order of calls decides which numbered fault
// applies; std::nullopt means no fault. Each fault test builds its own injector, so counts start
// from zero. The name table is compared in order as well as content.
TEST(FaultInjector, ServiceNamesAreTheTableMemberNames) {
  EXPECT_EQ(
      std::vector<std::string>(std::begin(gBoardServiceNames), std::end(gBoardServiceNames)),
      (std::vector<std::string>{
          "AllocatePool", "FreePool", "LocateProtocol", "InstallMultipleProtocolInterfaces",
          "SmmAllocatePool", "SmmFreePool", "SmmInstallProtocolInterface", "SmmLocateProtocol",
          "SmmRegisterProtocolNotify", "GetSmstLocation", "GetCapabilities"}));
}

TEST(FaultInjector, EveryCallFaultAppliesToThatServiceOnly) {
  FaultInjector faults;
  faults.Fail("AllocatePool", EFI_OUT_OF_RESOURCES);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(faults.OnCall("AllocatePool"), EFI_OUT_OF_RESOURCES);
    // The faulted name is a suffix of this one, so matching on part of a name would fail here.
    EXPECT_EQ(faults.OnCall("SmmAllocatePool"), std::nullopt);
  }
  EXPECT_EQ(faults.calls("AllocatePool"), 3u);
  EXPECT_EQ(faults.calls("SmmAllocatePool"), 3u);
  EXPECT_EQ(faults.calls("FreePool"), 0u);
}

TEST(FaultInjector, NthCallFaultAppliesToThatCallOnly) {
  FaultInjector faults;
  faults.Fail("GetCapabilities", EFI_DEVICE_ERROR, 2);
  EXPECT_EQ(faults.OnCall("GetCapabilities"), std::nullopt);
  EXPECT_EQ(faults.OnCall("GetCapabilities"), EFI_DEVICE_ERROR);
  EXPECT_EQ(faults.OnCall("GetCapabilities"), std::nullopt);
  // Calls that drew no fault count too.
  EXPECT_EQ(faults.calls("GetCapabilities"), 3u);
}

TEST(FaultInjector, AFaultForTheCallWinsOverAnEveryCallOneAndTheLaterOverTheEarlier) {
  FaultInjector faults;
  faults.Fail("LocateProtocol", EFI_NOT_FOUND, 2);
  faults.Fail("LocateProtocol", EFI_DEVICE_ERROR);
  faults.Fail("LocateProtocol", EFI_OUT_OF_RESOURCES);
  faults.Fail("LocateProtocol", EFI_WARN_STALE_DATA, 2);
  // Call 1 has only the two unnumbered faults, and the later one wins; call 2 takes the later
  // numbered one, and call 3 falls back.
  EXPECT_EQ(faults.OnCall("LocateProtocol"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(faults.OnCall("LocateProtocol"), EFI_WARN_STALE_DATA);
  EXPECT_EQ(faults.OnCall("LocateProtocol"), EFI_OUT_OF_RESOURCES);
}

TEST(FaultInjector, RefusesUnknownServicesAndCallZero) {
  FaultInjector faults;
  EXPECT_THROW(faults.Fail("InSmm", EFI_DEVICE_ERROR), std::invalid_argument);
  // Names match case-sensitively.
  EXPECT_THROW(faults.Fail("allocatepool", EFI_DEVICE_ERROR), std::invalid_argument);
  // Calls are numbered from 1.
  EXPECT_THROW(faults.Fail("AllocatePool", EFI_DEVICE_ERROR, 0), std::invalid_argument);
  // A service that takes no faults is still counted.
  EXPECT_EQ(faults.OnCall("InSmm"), std::nullopt);
  EXPECT_EQ(faults.calls("InSmm"), 1u);
}

}  // namespace
}  // namespace emu
