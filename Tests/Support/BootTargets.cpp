// Both targets booted and compared.
#include "Tests/Support/BootTargets.h"

#include <filesystem>

namespace emu {
namespace testing {

bool ImageAvailable(const std::string& path) { return std::filesystem::exists(path); }

void ExpectSameReport(const BootReport& host, const BootReport& image) {
  for (const ReportDifference& difference : TargetDifferences(host, image)) {
    ADD_FAILURE() << difference.field << " differs: " << difference.detail;
  }
}

BootSession& TestSession() {
  // Never destroyed: a test may leave by exit with a platform of it still live.
  static auto* session = new BootSession;
  return *session;
}

BootReport BootOn(Scenario::Target target, Scenario scenario) {
  scenario.target = target;
  BootReport report = BootOnce(scenario, TestSession());
  if (target == Scenario::Target::kImage) {
    scenario.target = Scenario::Target::kHost;
    const BootReport host = BootOnce(scenario, TestSession());
    SCOPED_TRACE("the image's report against the host build's");
    ExpectSameReport(host, report);
  }
  return report;
}

void RequireBootable(Scenario::Target target) {
  // Looks only for the default image. A test that sets another image_path has to check for that
  // one itself.
  if (target != Scenario::Target::kImage || ImageAvailable()) return;
#if NAMEBUFFER_REQUIRE_IMAGE
  // FAIL and GTEST_SKIP return from this function alone, not from the SetUp that called it;
  // GoogleTest then leaves out the test body.
  FAIL() << "no image at " << DefaultImagePath() << ", and this build requires one";
#else
  GTEST_SKIP() << "no image at " << DefaultImagePath();
#endif
}

void BothTargets::SetUp() { RequireBootable(GetParam()); }

std::string RuntimePoolSuffix(RuntimePool pool) {
  return pool == RuntimePool::kEightBytes ? "_Pool8" : "";
}

void BothTargetsAndPools::SetUp() { RequireBootable(target()); }

BootReport BothTargetsAndPools::Boot(Scenario scenario) const {
  scenario.runtime_pool_alignment = runtime_pool();
  return BootOn(target(), std::move(scenario));
}

std::string TargetAndPoolName(
    const ::testing::TestParamInfo<std::tuple<Scenario::Target, RuntimePool>>& info) {
  return TargetNameOf(std::get<0>(info.param)) + RuntimePoolSuffix(std::get<1>(info.param));
}

// Becomes part of test names, where GoogleTest accepts only letters, digits and underscores.
std::string TargetNameOf(Scenario::Target target) {
  return target == Scenario::Target::kImage ? "Image" : "Host";
}

std::string TargetName(const ::testing::TestParamInfo<Scenario::Target>& info) {
  return TargetNameOf(info.param);
}

// A row called Cold becomes Cold_Host and Cold_Image; row names must differ within a suite, as
// GoogleTest refuses duplicates.
std::string RowOnTargetName(const std::string& row, Scenario::Target target) {
  return row + "_" + TargetNameOf(target);
}

}  // namespace testing
}  // namespace emu
