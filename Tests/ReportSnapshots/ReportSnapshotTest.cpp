// The reports namebuffer-run prints for a table of scenarios, on each target, held against the
// reports recorded before the platform was last reworked: field by field, so that a change of the
// platform's code that changes what a boot reports shows as the fields it changed.
//
// Recording: NAMEBUFFER_RECORD_REPORTS=FOLDER writes each row's report to FOLDER/TARGET/NAME.json
// instead of comparing (the case is skipped); Tests/ReportSnapshots/record.sh assembles them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Emulator/Boot/Targets.h"
#include "Tests/Runner/ChildProcess.h"

#ifndef NAMEBUFFER_RUN
#error "NAMEBUFFER_RUN must name the built namebuffer-run"
#endif

namespace {

using nlohmann::json;

constexpr char kSnapshots[] = NAMEBUFFER_SNAPSHOTS;  // this folder, in the source tree
constexpr char kModules[] = NAMEBUFFER_MODULES;      // the host builds of the module's variants
constexpr char kImages[] = NAMEBUFFER_IMAGES;        // the image builds

using emu::Target;

struct Row {
  std::string name;
  std::string variant;  // empty: the default build; ".fv" or ".ffs": its volume or file
  Target target;
  std::vector<std::string> arguments;  // as written in the table, placeholders unexpanded
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << TargetName(row.target) << " " << row.name;
  for (const std::string& argument : row.arguments) *out << " " << argument;
}

// scenarios.txt: one row a line, `NAME VARIANT TARGETS ARGUMENTS...` ('-' for the default
// variant, '.fv' or '.ffs' for its firmware volume or file; TARGETS letters h, i, q), '#'
// starting a comment.
std::vector<Row> ReadRows() {
  std::ifstream file(std::string(kSnapshots) + "/scenarios.txt");
  std::vector<Row> rows;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, variant, targets, word;
    words >> name >> variant >> targets;
    std::vector<std::string> arguments;
    while (words >> word) arguments.push_back(word);
    for (const char letter : targets) {
      const Target target = letter == 'h'   ? Target::kHost
                            : letter == 'i' ? Target::kImage
                                            : Target::kQemu;
      rows.push_back({name, variant == "-" ? "" : variant, target, arguments});
    }
  }
  return rows;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> CommandLine(const Row& row, const std::string& scratch) {
  std::vector<std::string> line{"--json"};
  // ".fv" or ".ffs": the default build's firmware volume or file, which the image targets
  // dispatch from.
  const bool packaged = row.variant.starts_with(".");
  const std::string build =
      row.variant.empty() || packaged ? "NameBuffer" : "NameBuffer_" + row.variant;
  const std::string image = kImages + ("/" + build) + (packaged ? row.variant : ".efi");
  switch (row.target) {
    case Target::kHost:
      if (!row.variant.empty())
        line.insert(line.end(), {"--module", kModules + ("/" + build) + ".so"});
      break;
    case Target::kImage:
      line.insert(line.end(), {"--image", image});
      break;
    case Target::kQemu:
      line.insert(line.end(), {"--qemu", image});
      break;
  }
  for (const std::string& argument : row.arguments) {
    line.push_back(Replaced(Replaced(argument, "@DIR@", kSnapshots), "@TMP@", scratch));
  }
  return line;
}

// What differs from run to run by design, replaced by a fixed text: an address in the host
// process that a report may write raw (a fault's), the rate of --boots, the paths of this
// checkout, and QEMU's accelerator (KVM where the machine lets it run, else TCG). Statuses are
// kept: an error's high bit makes it look like such an address.
json Normalized(json value, Target target, const std::string& key = "") {
  if (value.is_object()) {
    for (auto& [field, member] : value.items()) member = Normalized(member, target, field);
    if (value.contains("per_second")) value["per_second"] = "rate";
    return value;
  }
  if (value.is_array()) {
    for (json& member : value) member = Normalized(member, target, key);
    return value;
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (target == Target::kHost && key != "status" && key != "statuses" && text.size() == 18 &&
        text.rfind("0x", 0) == 0 &&
        std::stoull(text.substr(2), nullptr, 16) >= (uint64_t{1} << 44)) {
      return "host-module-address";
    }
    if (key == "accelerator") return "accelerator";
    if (key == "path") {
      return Replaced(Replaced(text, kImages, "@IMAGES@"), kModules, "@MODULES@");
    }
    // A place inside a function of the host build is an offset that each compiler and sanitizer
    // setting lays out afresh; a function's own address, which the calls name, is at +0x0 on
    // every build and is compared as it is.
    if (target == Target::kHost && (key == "detail" || key == "symbol")) {
      static const std::regex kOffset(R"(\+0x[0-9A-F]+)");
      return std::regex_replace(text, kOffset, "+offset");
    }
  }
  return value;
}

// Every place where `actual` differs from `expected`, by JSON pointer.
void Differences(const json& expected, const json& actual, const std::string& at,
                 std::vector<std::string>& found) {
  if (expected.is_object() && actual.is_object()) {
    for (const auto& [field, member] : expected.items()) {
      if (!actual.contains(field)) {
        found.push_back(at + "/" + field + ": missing (was " + member.dump() + ")");
      } else {
        Differences(member, actual[field], at + "/" + field, found);
      }
    }
    for (const auto& [field, member] : actual.items()) {
      if (!expected.contains(field)) found.push_back(at + "/" + field + ": new " + member.dump());
    }
    return;
  }
  if (expected.is_array() && actual.is_array() && expected.size() == actual.size()) {
    for (size_t index = 0; index < expected.size(); ++index) {
      Differences(expected[index], actual[index], at + "/" + std::to_string(index), found);
    }
    return;
  }
  if (expected != actual) {
    std::string was = expected.dump(), now = actual.dump();
    if (was.size() > 300) was = was.substr(0, 300) + "...";
    if (now.size() > 300) now = now.substr(0, 300) + "...";
    found.push_back(at + ": " + was + " -> " + now);
  }
}

// The recorded reports of one target: NAME -> {"exit": N, "report": ...}.
const json& Expected(Target target) {
  static std::map<Target, json> loaded;
  auto found = loaded.find(target);
  if (found != loaded.end()) return found->second;
  json all = json::object();
  std::ifstream file(std::string(kSnapshots) + "/expected/" + std::string(TargetName(target)) +
                     ".jsonl");
  std::string line;
  while (std::getline(file, line)) {
    json entry = json::parse(line);
    const std::string name = entry["name"].get<std::string>();
    all[name] = std::move(entry);
  }
  return loaded.emplace(target, std::move(all)).first->second;
}

class ReportSnapshotTest : public testing::TestWithParam<Row> {};

TEST_P(ReportSnapshotTest, IsTheRecordedReport) {
  const Row& row = GetParam();
  if (row.target == Target::kQemu && std::system("command -v qemu-system-x86_64 >/dev/null") != 0) {
    GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  }
  const std::filesystem::path scratch =
      std::filesystem::path(testing::TempDir()) / ("snapshot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  const runner_test::ProcessResult result =
      runner_test::RunProcess(NAMEBUFFER_RUN, CommandLine(row, scratch.string()));
  std::filesystem::remove_all(scratch);
  json report = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(report.is_discarded()) << "not one JSON object:\n" << result.out << result.err;
  const json actual = {{"name", row.name},
                       {"exit", result.exit_status},
                       {"report", Normalized(std::move(report), row.target)}};

  if (const char* folder = std::getenv("NAMEBUFFER_RECORD_REPORTS")) {
    const std::filesystem::path into = std::filesystem::path(folder) / TargetName(row.target);
    std::filesystem::create_directories(into);
    std::ofstream(into / (row.name + ".json")) << actual.dump() << "\n";
    GTEST_SKIP() << "recorded into " << into;
  }

  const json& all = Expected(row.target);
  ASSERT_TRUE(all.contains(row.name)) << "no recorded report for " << row.name;
  std::vector<std::string> found;
  Differences(all[row.name], actual, "", found);
  std::string listed;
  for (const std::string& difference : found) listed += "  " + difference + "\n";
  EXPECT_TRUE(found.empty()) << found.size() << " fields differ from the recorded report:\n"
                             << listed;
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
  std::string name = std::string(TargetName(info.param.target)) + "_" + info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, ReportSnapshotTest, testing::ValuesIn(ReadRows()), RowName);

}  // namespace
