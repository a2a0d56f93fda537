// The module built with other debug property masks: which reporting forms examine anything at each
// failing step of the entry, and what a failed assertion does after its report (breakpoint, dead
// loop, or return).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Emulator/Platform/Platform.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/BootHelpers.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr uint16_t kDelayPort = 0x84;
constexpr uint16_t kDebugPort = 0xE8;
constexpr uint32_t kDeadLoopSignal = 0x4C6F6F70;  // "pooL"
constexpr size_t kDeadLoopDelayReads = 200000;

// The allocation fails and the print level lets DEBUG_ERROR through, so that every form that
// is enabled shows on the UARTs.
// `module` and `image` are the variant's two builds ("" for the default module).
BootReport BootWithFailingAllocation(Scenario::Target target, const std::string& module,
                                     const std::string& image) {
  return BootOn(target, ReportedAllocationFailure(module, image));
}

size_t CountEvents(const BootReport& report, const std::string& kind) {
  return static_cast<size_t>(std::count_if(report.events.begin(), report.events.end(),
                                           [&](const Event& event) { return event.kind == kind; }));
}

size_t CountAccesses(const BootReport& report, uint64_t port) {
  return static_cast<size_t>(
      std::count_if(report.trace.begin(), report.trace.end(),
                    [&](const Access& access) { return IsIo(access, port); }));
}

struct MaskRow {
  const char* name;
  const char* module;
  const char* image;
  bool status_line;      // the ASSERT_EFI_ERROR form's message
  bool report;           // its assertion report and progress code
  bool failure_message;  // the DEBUG form after it
  size_t breakpoints;
};

// Each step of the entry that can fail, with its own check and message.
struct FailingStep {
  const char* name;  // "" for the allocation, the first step
  Service service;
  unsigned check;  // which ASSERT_EFI_ERROR of the entry
  const char* message;
};

void PrintTo(const MaskRow& row, std::ostream* out) { *out << row.name; }
void PrintTo(const FailingStep& step, std::ostream* out) {
  *out << (*step.name ? step.name + 1 : "Allocation");
}

class PropertyMask
    : public ::testing::TestWithParam<std::tuple<MaskRow, FailingStep, Scenario::Target>> {
 protected:
  void SetUp() override {
    const auto& [row, step, target] = GetParam();
    if (target == Scenario::Target::kImage &&
        !ImageAvailable(*row.image ? row.image : DefaultImagePath())) {
      GTEST_SKIP() << "no image of the variant";
    }
  }
};

TEST_P(PropertyMask, DecidesWhichFormsReportAndWhatFollowsTheReport) {
  const auto& [row, step, target] = GetParam();
  Scenario scenario = ReportedAllocationFailure(row.module, row.image);
  scenario.faults = {{step.service, kOutOfResources, std::nullopt}};
  const BootReport report = BootOn(target, scenario);

  EXPECT_EQ(report.status, kOutOfResources) << "execution goes on after every form";
  std::string expected;
  if (row.status_line) expected += StatusLine("Out of Resources");
  if (row.report) expected += NameBufferReport(step.check);
  if (row.failure_message) expected += step.message;
  ASSERT_TRUE(report.com1 && report.com2);
  EXPECT_EQ(report.com1->text, expected);
  EXPECT_EQ(report.com2->text, expected);
  if (row.report) {
    EXPECT_THAT(report.post_codes, ElementsAre(kAssertPostCode));
  } else {
    EXPECT_THAT(report.post_codes, IsEmpty());
  }
  EXPECT_EQ(CountEvents(report, "breakpoint"), row.breakpoints);
  EXPECT_EQ(CountAccesses(report, kDelayPort), 0u) << "no dead loop";
  EXPECT_EQ(CountAccesses(report, kDebugPort), 0u);
  // Without a message the print level is never needed.
  const bool message = row.status_line || row.failure_message;
  EXPECT_EQ(PrintLevelCmosAccesses(report.trace).size(), message ? 8u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, PropertyMask,
    ::testing::Combine(
        ::testing::Values(MaskRow{"Default0x1F", "", "", true, true, true, 1},
                          // 0x10 takes precedence over 0x20.
                          MaskRow{"BreakpointAndDeadLoop0x3F", NAMEBUFFER_DebugMask0x3F,
                                  NAMEBUFFER_DebugMask0x3F_IMAGE, true, true, true, 1},
                          MaskRow{"NeitherBreakpointNorDeadLoop0x0F", NAMEBUFFER_DebugMask0x0F,
                                  NAMEBUFFER_DebugMask0x0F_IMAGE, true, true, true, 0},
                          MaskRow{"AssertionsOff0x1E", NAMEBUFFER_DebugMask0x1E,
                                  NAMEBUFFER_DebugMask0x1E_IMAGE, false, false, true, 0},
                          // The report does not depend on messages being made.
                          MaskRow{"MessagesOff0x1D", NAMEBUFFER_DebugMask0x1D,
                                  NAMEBUFFER_DebugMask0x1D_IMAGE, false, true, false, 1}),
        ::testing::Values(FailingStep{"", Service::kAllocatePool, 0, kAllocationMessage},
                          FailingStep{"_BootInstall", Service::kInstallMultipleProtocolInterfaces,
                                      1, kBootInstallMessage},
                          FailingStep{"_SmmInstall", Service::kSmmInstallProtocolInterface, 2,
                                      kSmmInstallMessage}),
        ::testing::Values(Scenario::Target::kHost, Scenario::Target::kImage)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name +
             (std::get<2>(info.param) == Scenario::Target::kImage ? "Image" : "Host");
    });

// 0x20 without 0x10: the report and progress code, then the dead loop's delay, its second
// progress code and its signal on the debug port, after which it spins.
class PropertyMaskDeadLoop : public BothTargets {};

TEST_P(PropertyMaskDeadLoop, WaitsSignalsAndSpinsAfterTheReport) {
  if (target() == Scenario::Target::kImage && !ImageAvailable(NAMEBUFFER_DebugMask0x2F_IMAGE)) {
    GTEST_SKIP() << "no image of the variant";
  }
  const BootReport report =
      BootWithFailingAllocation(target(), NAMEBUFFER_DebugMask0x2F, NAMEBUFFER_DebugMask0x2F_IMAGE);

  EXPECT_FALSE(report.status.has_value());
  EXPECT_EQ(report.halted, emu::HaltReason::kDeadLoop);
  const std::string expected = StatusLine("Out of Resources") + NameBufferReport(0);
  ASSERT_TRUE(report.com1 && report.com2);
  EXPECT_EQ(report.com1->text, expected);
  EXPECT_EQ(report.com2->text, expected);
  EXPECT_EQ(CountEvents(report, "breakpoint"), 0u);
  EXPECT_THAT(report.post_codes, ElementsAre(kAssertPostCode, kAssertPostCode));

  // From the report's progress code on, the trace is exactly the dead loop's.
  const std::vector<Access>& trace = report.trace;
  const auto first_code = std::find_if(trace.begin(), trace.end(), [](const Access& access) {
    return access.write && IsIo(access, kPostCodePort);
  });
  ASSERT_NE(first_code, trace.end());
  const std::vector<ThrWrite> com1 = ThrWrites(trace, kCom1);
  ASSERT_FALSE(com1.empty());
  EXPECT_GT(first_code - trace.begin(), static_cast<std::ptrdiff_t>(com1.back().index));
  const std::vector<Access> loop(first_code + 1, trace.end());
  ASSERT_EQ(loop.size(), kDeadLoopDelayReads + 2);
  EXPECT_TRUE(std::all_of(loop.begin(), loop.begin() + kDeadLoopDelayReads, [](const Access& a) {
    return IsIo(a, kDelayPort) && !a.write && a.width == 8;
  }));
  const Access& code = loop[kDeadLoopDelayReads];
  EXPECT_TRUE(IsIo(code, kPostCodePort) && code.write && code.width == 8);
  EXPECT_EQ(code.value, kAssertPostCode);
  const Access& signal = loop[kDeadLoopDelayReads + 1];
  EXPECT_TRUE(IsIo(signal, kDebugPort) && signal.write);
  EXPECT_EQ(signal.width, 32u) << "one 32-bit output";
  EXPECT_EQ(signal.value, kDeadLoopSignal);
}

INSTANTIATE_ON_BOTH_TARGETS(PropertyMaskDeadLoop);

struct LinkRow {
  const char* name;
  const char* map;
  const char* archive;
};

class PropertyMaskLink : public ::testing::TestWithParam<LinkRow> {};

// The default debug library is on the link line too: the variant's module must take the copy
// built with the variant's mask.
TEST_P(PropertyMaskLink, TakesTheDebugLibraryOfItsVariant) {
  const LinkRow& row = GetParam();
  std::ifstream file(row.map);
  ASSERT_TRUE(file) << row.map;
  std::stringstream map;
  map << file.rdbuf();
  EXPECT_THAT(map.str(), HasSubstr(std::string(row.archive) + "(DebugLib.cpp.o)"));
  EXPECT_THAT(map.str(), Not(HasSubstr("libBaseDebugLibSerialPort.a(DebugLib.cpp.o)")));
}

INSTANTIATE_TEST_SUITE_P(Variants, PropertyMaskLink,
                         ::testing::Values(LinkRow{"Mask0x3F", NAMEBUFFER_DebugMask0x3F_MAP,
                                                   "libBaseDebugLibSerialPort_DebugMask0x3F.a"},
                                           LinkRow{"Mask0x2F", NAMEBUFFER_DebugMask0x2F_MAP,
                                                   "libBaseDebugLibSerialPort_DebugMask0x2F.a"},
                                           LinkRow{"Mask0x0F", NAMEBUFFER_DebugMask0x0F_MAP,
                                                   "libBaseDebugLibSerialPort_DebugMask0x0F.a"},
                                           LinkRow{"Mask0x1E", NAMEBUFFER_DebugMask0x1E_MAP,
                                                   "libBaseDebugLibSerialPort_DebugMask0x1E.a"},
                                           LinkRow{"Mask0x1D", NAMEBUFFER_DebugMask0x1D_MAP,
                                                   "libBaseDebugLibSerialPort_DebugMask0x1D.a"}),
                         [](const ::testing::TestParamInfo<LinkRow>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace emu::testing
