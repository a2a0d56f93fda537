// Boot tests on both targets: a fixture parameterised by target, and the check that the shipped
// image and the host build leave the same report for the same scenario.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Emulator/Platform/Platform.h"

namespace emu::testing {

// Boots `scenario` on `target`. On the image target the scenario is also booted on the host
// build and the two reports must agree field by field (see ExpectSameReport).
BootReport BootOn(Scenario::Target target, Scenario scenario);

// Every field a script reads, compared; the target and the image's placement, which must differ,
// are not, and neither are the parts of a fault event that name code (its instruction pointer,
// symbol and bytes: the two targets' code is not the same code).
void ExpectSameReport(const BootReport& host, const BootReport& image);

// Whether the image this tree builds is there to boot (image tests skip without it unless the
// build requires it).
bool ImageAvailable(const std::string& path = DefaultImagePath());

class BothTargets : public ::testing::TestWithParam<Scenario::Target> {
 protected:
  void SetUp() override;
  Scenario::Target target() const { return GetParam(); }
  BootReport Boot(Scenario scenario) const { return BootOn(GetParam(), std::move(scenario)); }
};

std::string TargetName(const ::testing::TestParamInfo<Scenario::Target>& info);

}  // namespace emu::testing

// Runs every TEST_P of `suite` (a BothTargets fixture) on the host build and on the image.
#define INSTANTIATE_ON_BOTH_TARGETS(suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(                                                                        \
      , suite, ::testing::Values(::emu::Scenario::Target::kHost, ::emu::Scenario::Target::kImage), \
      ::emu::testing::TargetName)
