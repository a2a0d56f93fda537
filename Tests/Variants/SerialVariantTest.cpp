// The module built with other serial console settings, booted on both targets: a failed allocation
// reported at print level DEBUG_ERROR, as each variant's console sends it.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "Tests/Support/BootHelpers.h"
#include "Tests/Support/BootTargets.h"
#include "Tests/Support/EfiStatus.h"

namespace emu::testing {
namespace {

constexpr uint8_t kFcrFifoEnable = 0x01;
constexpr uint8_t kFcr64ByteFifo = 0x20;

struct SerialVariant {
  const char* name;
  const char* module;
  const char* image;
  enum class Sends { kAll, kNothing, kPart } sends;  // what of the report reaches both lines
  uint8_t fcr_bits;                                  // bits of the last FCR value written to COM1
};

class SerialVariants
    : public ::testing::TestWithParam<std::tuple<SerialVariant, Scenario::Target>> {};

TEST_P(SerialVariants, SendTheReportAsTheirSettingsSay) {
  const auto& [variant, target] = GetParam();
  if (target == Scenario::Target::kImage && !ImageAvailable(variant.image)) {
    GTEST_SKIP() << "no image of the variant at " << variant.image;
  }
  const BootReport report =
      BootOn(target, ReportedAllocationFailure(variant.module, variant.image));

  EXPECT_EQ(report.status, kOutOfResources);
  ASSERT_TRUE(report.com1 && report.com2);
  // The default module's text for the same boot, which a variant that sends at all must match.
  const std::string& expected = ReportedAllocationFailureText();
  if (variant.sends == SerialVariant::Sends::kAll) {
    EXPECT_EQ(report.com1->text, expected);
    EXPECT_EQ(report.com2->text, expected);
  } else if (variant.sends == SerialVariant::Sends::kPart) {
    // 64-byte bursts into the platform's 16-byte FIFOs: what does not fit is lost, and the
    // line carries the rest in order.
    for (const auto& port : {report.com1, report.com2}) {
      EXPECT_FALSE(port->text.empty());
      EXPECT_LT(port->text.size(), expected.size());
      EXPECT_GT(port->lost_bytes, 0u);
      EXPECT_EQ(port->text.size() + port->lost_bytes, expected.size());
    }
  } else {
    // The FIFO enable bit clear: outside strict FIFO mode the console finds no FIFO and sends
    // nothing (behaviour that callers of this setting may rely on).
    EXPECT_EQ(report.com1->text, "");
    EXPECT_EQ(report.com2->text, "");
  }
  EXPECT_EQ(report.com1->last_fcr & (kFcrFifoEnable | kFcr64ByteFifo), variant.fcr_bits);
}

INSTANTIATE_TEST_SUITE_P(
    , SerialVariants,
    ::testing::Combine(
        ::testing::Values(
            SerialVariant{"FlowControl", NAMEBUFFER_SerialFlowControl,
                          NAMEBUFFER_SerialFlowControl_IMAGE, SerialVariant::Sends::kAll,
                          kFcrFifoEnable},
            SerialVariant{"FifoDisabled", NAMEBUFFER_SerialFifoDisabled,
                          NAMEBUFFER_SerialFifoDisabled_IMAGE, SerialVariant::Sends::kNothing, 0},
            SerialVariant{"Fifo64", NAMEBUFFER_SerialFifo64, NAMEBUFFER_SerialFifo64_IMAGE,
                          SerialVariant::Sends::kPart, kFcrFifoEnable | kFcr64ByteFifo}),
        ::testing::Values(Scenario::Target::kHost, Scenario::Target::kImage)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Scenario::Target::kImage ? "Image" : "Host");
    });

}  // namespace
}  // namespace emu::testing
