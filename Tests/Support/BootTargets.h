// Boot tests on both targets: a fixture parameterised by target, and the check that the shipped
// image and the host build leave the same report for the same scenario.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "Emulator/Boot/ReportAgreement.h"
#include "Emulator/Platform/Platform.h"

namespace emu::testing {

// The boot session of this test program: every boot of the suites runs in it, as --boots runs, so
// that boot after boot starts from what the one before left. A test that must start afresh makes
// a session of its own (while this one holds the board's addresses, another's lie elsewhere).
BootSession& TestSession();

// Boots `scenario` on `target`. On the image target the scenario is also booted on the host
// build and the two reports must agree field by field (see ExpectSameReport).
BootReport BootOn(Scenario::Target target, Scenario scenario);

// A failure for each field in which the two reports part (TargetDifferences), named.
void ExpectSameReport(const BootReport& host, const BootReport& image);

// Whether the image this tree builds is there to boot (image tests skip without it unless the
// build requires it).
bool ImageAvailable(const std::string& path = DefaultImagePath());

// Skips a test on the image target when there is no image, or fails it when the build requires
// one; called from a fixture's SetUp.
void RequireBootable(Scenario::Target target);

std::string TargetNameOf(Scenario::Target target);

class BothTargets : public ::testing::TestWithParam<Scenario::Target> {
 protected:
  void SetUp() override;
  Scenario::Target target() const { return GetParam(); }
  BootReport Boot(Scenario scenario) const { return BootOn(GetParam(), std::move(scenario)); }
};

std::string TargetName(const ::testing::TestParamInfo<Scenario::Target>& info);

// A table of rows, each booted on both targets: a TEST_P reads its row with row().
template <typename Row>
class RowsOnBothTargets : public ::testing::TestWithParam<std::tuple<Row, Scenario::Target>> {
 protected:
  void SetUp() override { RequireBootable(target()); }
  const Row& row() const { return std::get<0>(this->GetParam()); }
  Scenario::Target target() const { return std::get<1>(this->GetParam()); }
  BootReport Boot(Scenario scenario) const { return BootOn(target(), std::move(scenario)); }
};

// The main rows also boot on a platform whose runtime-services pool blocks are 8-byte aligned
// only (what UEFI's AllocatePool promises), so that a module counting on the emulated pool's page
// alignment fails there: each fixture below takes the setting as one more parameter, which its
// Boot applies over the scenario it is handed.
using RuntimePool = Scenario::RuntimePoolAlignment;

// "" for page-aligned runtime pool (the default platform, whose test names stay as they were),
// "_Pool8" for the 8-byte one.
std::string RuntimePoolSuffix(RuntimePool pool);

class BothTargetsAndPools
    : public ::testing::TestWithParam<std::tuple<Scenario::Target, RuntimePool>> {
 protected:
  void SetUp() override;
  Scenario::Target target() const { return std::get<0>(GetParam()); }
  RuntimePool runtime_pool() const { return std::get<1>(GetParam()); }
  BootReport Boot(Scenario scenario) const;
};

std::string TargetAndPoolName(
    const ::testing::TestParamInfo<std::tuple<Scenario::Target, RuntimePool>>& info);

template <typename Row>
class RowsOnBothTargetsAndPools
    : public ::testing::TestWithParam<std::tuple<Row, Scenario::Target, RuntimePool>> {
 protected:
  void SetUp() override { RequireBootable(target()); }
  const Row& row() const { return std::get<0>(this->GetParam()); }
  Scenario::Target target() const { return std::get<1>(this->GetParam()); }
  RuntimePool runtime_pool() const { return std::get<2>(this->GetParam()); }
  BootReport Boot(Scenario scenario) const {
    scenario.runtime_pool_alignment = runtime_pool();
    return BootOn(target(), std::move(scenario));
  }
};

// The name of a row that carries one in a `name` member, for INSTANTIATE_ROWS_ON_BOTH_TARGETS.
template <typename Row>
std::string RowName(const Row& row) {
  return row.name;
}

// "<row>_Host" and "<row>_Image", so that a filter on the target's name picks either target's
// cases of plain and of row suites alike.
std::string RowOnTargetName(const std::string& row, Scenario::Target target);

}  // namespace emu::testing

// Runs every TEST_P of `suite` (a BothTargets fixture) on the host build and on the image.
#define INSTANTIATE_ON_BOTH_TARGETS(suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(                                                                        \
      , suite, ::testing::Values(::emu::Scenario::Target::kHost, ::emu::Scenario::Target::kImage), \
      ::emu::testing::TargetName)

// Runs every TEST_P of `suite` (a BothTargetsAndPools fixture) on both targets, with runtime pool
// on pages and on 8-byte boundaries.
#define INSTANTIATE_ON_BOTH_TARGETS_AND_POOLS(suite)                                          \
  INSTANTIATE_TEST_SUITE_P(                                                                   \
      , suite,                                                                                \
      ::testing::Combine(                                                                     \
          ::testing::Values(::emu::Scenario::Target::kHost, ::emu::Scenario::Target::kImage), \
          ::testing::Values(::emu::Scenario::RuntimePoolAlignment::kPage,                     \
                            ::emu::Scenario::RuntimePoolAlignment::kEightBytes)),             \
      ::emu::testing::TargetAndPoolName)

// The same for a RowsOnBothTargetsAndPools fixture and its `rows`.
#define INSTANTIATE_ROWS_ON_BOTH_TARGETS_AND_POOLS(prefix, suite, rows, row_name)             \
  INSTANTIATE_TEST_SUITE_P(                                                                   \
      prefix, suite,                                                                          \
      ::testing::Combine(                                                                     \
          rows,                                                                               \
          ::testing::Values(::emu::Scenario::Target::kHost, ::emu::Scenario::Target::kImage), \
          ::testing::Values(::emu::Scenario::RuntimePoolAlignment::kPage,                     \
                            ::emu::Scenario::RuntimePoolAlignment::kEightBytes)),             \
      [](const auto& info) {                                                                  \
        return ::emu::testing::RowOnTargetName(row_name(std::get<0>(info.param)),             \
                                               std::get<1>(info.param)) +                     \
               ::emu::testing::RuntimePoolSuffix(std::get<2>(info.param));                    \
      })

// Runs every TEST_P of `suite` (a RowsOnBothTargets fixture) for each of `rows` (a parameter
// generator such as ::testing::Values) on both targets; `row_name` names a row.
#define INSTANTIATE_ROWS_ON_BOTH_TARGETS(prefix, suite, rows, row_name)             \
  INSTANTIATE_TEST_SUITE_P(                                                         \
      prefix, suite,                                                                \
      ::testing::Combine(rows, ::testing::Values(::emu::Scenario::Target::kHost,    \
                                                 ::emu::Scenario::Target::kImage)), \
      [](const auto& info) {                                                        \
        return ::emu::testing::RowOnTargetName(row_name(std::get<0>(info.param)),   \
                                               std::get<1>(info.param));            \
      })
