// Runs the built namebuffer-run with a test's arguments and reads what it printed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "Tests/Runner/ChildProcess.h"

#ifndef NAMEBUFFER_RUN
#error "NAMEBUFFER_RUN must name the built namebuffer-run"
#endif
#ifndef NAMEBUFFER_IMAGE
#error "NAMEBUFFER_IMAGE must name the image namebuffer-run boots by default"
#endif

namespace runner_test {

// Without the image the image's cases skip, unless the build requires the image; called from a
// fixture's SetUp.
inline void RequireImage() {
  if (std::filesystem::exists(NAMEBUFFER_IMAGE)) return;
#if NAMEBUFFER_REQUIRE_IMAGE
  FAIL() << "no image at " << NAMEBUFFER_IMAGE << ", and this build requires one";
#else
  GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
#endif
}

inline constexpr char kRasGuid[] = "5F419531-7DFB-4FC3-A6DE-38391CB8EA95";
inline constexpr char kMmRasGuid[] = "34FB30A8-ABA6-4654-939E-35B0B265A9D8";

inline ProcessResult RunRunner(const std::vector<std::string>& arguments) {
  return RunProcess(NAMEBUFFER_RUN, arguments);
}

// "0x" and 16 upper-case hex digits: every status and address of the report.
inline bool IsHex64(const nlohmann::json& value) {
  static const std::regex kForm("0x[0-9A-F]{16}");
  return value.is_string() && std::regex_match(value.get<std::string>(), kForm);
}

inline uint64_t Hex64Value(const nlohmann::json& value) {
  return std::stoull(value.get<std::string>().substr(2), nullptr, 16);
}

// The run's standard output as the one JSON object it must be; a test failure when it is not.
inline nlohmann::json ParseReport(const ProcessResult& result) {
  nlohmann::json report = nlohmann::json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(report.is_object()) << "standard output is not one JSON object:\n" << result.out;
  return report;
}

// The first entry of `list` whose "guid" is `guid`; null when there is none.
inline nlohmann::json FindProtocol(const nlohmann::json& list, const std::string& guid) {
  for (const nlohmann::json& entry : list) {
    if (entry.value("guid", "") == guid) return entry;
  }
  return nullptr;
}

}  // namespace runner_test
