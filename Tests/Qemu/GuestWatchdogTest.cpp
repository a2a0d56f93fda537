// The guest's watchdog on QEMU's q35 board, made due at the moments its own code runs: as it arms
// the timer and switches onto the image's stack, amid the log of a service call, and as the
// entry returns. Each must end as the watchdog or the entry says, never as a fault of the guest.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Emulator/Qemu/QemuBoot.h"
#include "Tests/Support/BootTargets.h"

// Last: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Qemu/GuestProtocol.h"

#ifndef NAMEBUFFER_REQUIRE_QEMU
#error "NAMEBUFFER_REQUIRE_QEMU must say whether a missing guest fails the suite"
#endif

namespace emu::qemu {
namespace {

struct Call {
  std::string service;
  uint64_t status;
  friend bool operator==(const Call&, const Call&) = default;
};

void PrintTo(const Call& call, std::ostream* out) {
  *out << call.service << " " << std::hex << call.status;
}

std::vector<Call> CallsOf(const BootReport& report) {
  std::vector<Call> calls;
  for (const ServiceCallRecord& call : report.service_calls) {
    calls.push_back({call.service, call.status});
  }
  return calls;
}

std::vector<std::string> EventKindsOf(const BootReport& report) {
  std::vector<std::string> kinds;
  for (const Event& event : report.events) kinds.push_back(event.kind);
  return kinds;
}

BootReport BootAt(GuestWatchdogPoint point) {
  QemuSettings settings;
  settings.watchdog_point = point;
  return BootOnQemu(Scenario{}, settings);
}

class GuestWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::testing::RequireBootable(Scenario::Target::kImage);
    if (IsSkipped()) return;
    if (!FindQemu()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    if (!std::filesystem::is_regular_file(DefaultGuestPath())) {
#if NAMEBUFFER_REQUIRE_QEMU
      FAIL() << "no guest at " << DefaultGuestPath() << ", and this build requires one";
#else
      GTEST_SKIP() << "no guest at " << DefaultGuestPath() << " (build the image preset)";
#endif
    }
  }

  // The same boot with the watchdog at its (distant) time only.
  static const BootReport& Plain() {
    static const BootReport plain = BootOnQemu(Scenario{});
    return plain;
  }
};

// Due before the image's first instruction: the tick waits for the image and ends the boot there,
// before any call, rather than leaving on a caller stack not yet saved.
TEST_F(GuestWatchdogTest, DueAtTheSwitchOntoTheImagesStackEndsBeforeTheFirstCall) {
  const BootReport report = BootAt({NAMEBUFFER_QEMU_WATCHDOG_AT_SWITCH, 0});
  EXPECT_EQ(report.halted, HaltReason::kWatchdog);
  EXPECT_FALSE(report.status.has_value());
  EXPECT_TRUE(report.service_calls.empty());
  EXPECT_TRUE(report.events.empty()) << ::testing::PrintToString(EventKindsOf(report));
}

// Due amid the guest's own log of the call: the call runs to its return, whose status is logged,
// and the boot ends there, before the image sees it; every call before it is the plain boot's.
TEST_F(GuestWatchdogTest, DueInsideAServiceEndsAtThatServicesReturn) {
  const std::vector<Call> plain = CallsOf(Plain());
  ASSERT_TRUE(Plain().status.has_value());
  ASSERT_GE(plain.size(), 5u);
  for (const size_t call : std::vector<size_t>{1, 2, 4, 5, plain.size()}) {
    SCOPED_TRACE("call " + std::to_string(call));
    const BootReport report =
        BootAt({NAMEBUFFER_QEMU_WATCHDOG_IN_SERVICE, static_cast<uint8_t>(call)});
    EXPECT_EQ(report.halted, HaltReason::kWatchdog);
    EXPECT_EQ(CallsOf(report), std::vector<Call>(plain.begin(), plain.begin() + call));
    EXPECT_TRUE(report.events.empty()) << ::testing::PrintToString(EventKindsOf(report));
  }
}

// Due once the entry has returned to the guest: the tick waits, the timer is stopped, and the boot
// is the entry's, as if the watchdog had never come.
TEST_F(GuestWatchdogTest, DueAsTheEntryReturnsLeavesTheEntrysStatus) {
  const BootReport report = BootAt({NAMEBUFFER_QEMU_WATCHDOG_AT_RETURN, 0});
  EXPECT_FALSE(report.halted.has_value());
  EXPECT_EQ(report.status, Plain().status);
  EXPECT_EQ(CallsOf(report), CallsOf(Plain()));
  EXPECT_EQ(EventKindsOf(report), EventKindsOf(Plain()));
}

}  // namespace
}  // namespace emu::qemu
