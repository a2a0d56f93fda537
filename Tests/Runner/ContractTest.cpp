// docs/namebuffer-run.md held against the runner: every option --help lists, every field the JSON
// writer writes, every scenario key the reader takes, every exit status and event kind has its
// place in the document, and every scenario example in it boots as it says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Runner/RunnerFixture.h"
#include "Tools/namebuffer-run/ExitStatus.h"
#include "Tools/namebuffer-run/Options.h"
#include "Tools/namebuffer-run/ScenarioFile.h"

#ifndef NAMEBUFFER_CONTRACT
#error "NAMEBUFFER_CONTRACT must name docs/namebuffer-run.md"
#endif
#ifndef NAMEBUFFER_README
#error "NAMEBUFFER_README must name the README"
#endif
#ifndef NAMEBUFFER_SNAPSHOTS
#error "NAMEBUFFER_SNAPSHOTS must name Tests/ReportSnapshots"
#endif

namespace runner_test {
namespace {

using nlohmann::json;

constexpr char kDocument[] = "docs/namebuffer-run.md";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Joined(const std::set<std::string>& words) {
  std::string list;
  for (const std::string& word : words) list += (list.empty() ? "" : ", ") + word;
  return list;
}

// A fenced block of the document: its info string ("json scenario exit=1") and its text.
struct CodeBlock {
  std::string info;
  std::string text;
  int line = 0;  // of the opening fence, 1-based
};

// The document as the checks read it: sections by their "## " heading, the inline code spans of a
// section, and the fenced blocks.
class ContractDocument {
 public:
  explicit ContractDocument(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string heading;
    std::optional<CodeBlock> block;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      if (line.rfind("```", 0) == 0) {
        if (block) {
          blocks_.push_back(*block);
          block.reset();
        } else {
          block = CodeBlock{line.substr(3), "", number};
        }
        continue;
      }
      if (block) {
        block->text += line + "\n";
        continue;
      }
      if (line.rfind("## ", 0) == 0) heading = line.substr(3);
      sections_[heading] += line + "\n";
    }
  }

  bool HasSection(const std::string& heading) const { return sections_.count(heading) != 0; }

  // The first word of every inline code span of the section: "--uart" of "`--uart PORT=STATE`".
  std::set<std::string> CodeWords(const std::string& heading) const {
    std::set<std::string> words;
    const std::string& text = Section(heading);
    static const std::regex kSpan("`([^`\\s]+)[^`]*`");
    for (std::sregex_iterator at(text.begin(), text.end(), kSpan), end; at != end; ++at) {
      words.insert((*at)[1]);
    }
    return words;
  }

  // The first code word of each table row of the section whose first cell is code.
  std::set<std::string> RowWords(const std::string& heading) const {
    std::set<std::string> words;
    std::istringstream lines(Section(heading));
    std::string line;
    static const std::regex kRow("^\\| `([^`\\s]+)[^`]*`.*");
    std::smatch match;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, match, kRow)) words.insert(match[1]);
    }
    return words;
  }

  const std::vector<CodeBlock>& blocks() const { return blocks_; }

 private:
  const std::string& Section(const std::string& heading) const {
    static const std::string kNone;
    const auto found = sections_.find(heading);
    return found == sections_.end() ? kNone : found->second;
  }

  std::map<std::string, std::string> sections_;
  std::vector<CodeBlock> blocks_;
};

// Every key path of a report: "serial.com1.baud", "calls[].registration", "events[].waiting_on".
void CollectPaths(const json& value, const std::string& path, std::set<std::string>& paths) {
  if (value.is_object()) {
    for (const auto& [key, entry] : value.items()) {
      const std::string named = path.empty() ? key : path + "." + key;
      paths.insert(named);
      CollectPaths(entry, named, paths);
    }
  } else if (value.is_array()) {
    for (const json& entry : value) CollectPaths(entry, path + "[]", paths);
  }
}

// What a set of reports shows: its fields, its event kinds and how its boots halted.
struct ReportWords {
  std::set<std::string> fields;
  std::set<std::string> event_kinds;
  std::set<std::string> halts;

  void Add(const json& report) {
    CollectPaths(report, "", fields);
    if (report.contains("events") && report["events"].is_array()) {
      for (const json& event : report["events"]) event_kinds.insert(event.value("kind", ""));
    }
    if (report.value("halted", json()).is_string()) halts.insert(report["halted"]);
  }
};

// What `known` holds that `documented` lacks, as a failure that names each.
testing::AssertionResult AllIn(const std::set<std::string>& known,
                               const std::set<std::string>& documented,
                               const std::string& problem) {
  std::set<std::string> missing;
  std::set_difference(known.begin(), known.end(), documented.begin(), documented.end(),
                      std::inserter(missing, missing.end()));
  if (missing.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << kDocument << ": " << problem << ": " << Joined(missing);
}

std::string Lacks(const std::string& what, const std::string& heading) {
  return "lacks " + what + " (each as `code` in its section \"## " + heading + "\")";
}

// A scratch folder for a scenario example and what it writes beside itself.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name)
      : path_(std::filesystem::path(testing::TempDir()) /
              ("contract-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A block marked "json scenario [exit=N]": a scenario file that boots with that exit status
// (default 0).
struct ScenarioExample {
  json file;
  int exit_status = 0;
  int line = 0;
};

bool QemuAvailable() {
  return RunProcess("/bin/sh", {"-c", "command -v qemu-system-x86_64"}).exit_status == 0;
}

class RunnerContract : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(NAMEBUFFER_CONTRACT)) << "no " << kDocument;
    document_ = std::make_unique<ContractDocument>(ReadFile(NAMEBUFFER_CONTRACT));
    for (const char* heading :
         {"Options", "Exit status", "Report fields", "Events", "Scenario file keys"}) {
      ASSERT_TRUE(document_->HasSection(heading))
          << kDocument << " has no section \"## " << heading << "\"";
    }
  }

  std::vector<ScenarioExample> ScenarioExamples() const {
    std::vector<ScenarioExample> examples;
    static const std::regex kInfo("json scenario(?: exit=([0-9]))?");
    std::smatch match;
    for (const CodeBlock& block : document_->blocks()) {
      if (!std::regex_match(block.info, match, kInfo)) continue;
      ScenarioExample example;
      example.file = json::parse(block.text, nullptr, /*allow_exceptions=*/false);
      example.exit_status = match[1].matched ? std::stoi(match[1]) : 0;
      example.line = block.line;
      examples.push_back(example);
    }
    return examples;
  }

  // The example's report, booted from a folder of its own; nullopt where it cannot boot here (a
  // QEMU example without QEMU).
  std::optional<ProcessResult> Boot(const ScenarioExample& example) const {
    if (example.file.contains("qemu") && !QemuAvailable()) return std::nullopt;
    const ScratchFolder folder("example-" + std::to_string(example.line));
    const std::string path = folder.File("scenario.json");
    std::ofstream(path, std::ios::binary) << example.file.dump();
    return RunRunner({"--scenario", path, "--json"});
  }

  std::unique_ptr<ContractDocument> document_;
};

TEST_F(RunnerContract, EveryOptionOfTheHelpHasARowAndEveryRowIsAnOption) {
  const ProcessResult help = RunRunner({"--help"});
  ASSERT_EQ(help.exit_status, 0) << help.err;
  std::set<std::string> options;
  static const std::regex kOption("(^|[\\s(,])(--[a-z][a-z0-9-]*)");
  for (std::sregex_iterator at(help.out.begin(), help.out.end(), kOption), end; at != end; ++at) {
    options.insert((*at)[2]);
  }
  // The usage itself names the options; too few means the help's form changed under the regex.
  ASSERT_GE(options.size(), 20u) << help.out;
  EXPECT_TRUE(AllIn(options, document_->RowWords("Options"),
                    Lacks("a row for these options of --help", "Options")));
  EXPECT_TRUE(AllIn(document_->RowWords("Options"), options,
                    "the section \"## Options\" has rows for options --help does not list"));
}

TEST_F(RunnerContract, EveryExitStatusHasARow) {
  std::set<std::string> statuses;
  for (const int status : {runner::kExitNotAnError, runner::kExitError, runner::kExitUsage,
                           runner::kExitHalted, runner::kExitEnvironment}) {
    statuses.insert(std::to_string(status));
  }
  // The help's own list too, so that a status added there is one the document must say.
  const ProcessResult help = RunRunner({"--help"});
  const size_t exit = help.out.find("Exit status:");
  ASSERT_NE(exit, std::string::npos) << help.out;
  const std::string listed = help.out.substr(exit);
  static const std::regex kStatus("(?::|,) ([0-9]+) ");
  for (std::sregex_iterator at(listed.begin(), listed.end(), kStatus), end; at != end; ++at) {
    statuses.insert((*at)[1]);
  }
  std::set<std::string> rows;
  std::istringstream lines(ReadFile(NAMEBUFFER_CONTRACT));
  std::string line;
  static const std::regex kRow("^\\| ([0-9]+) \\|.*");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, kRow)) rows.insert(match[1]);
  }
  EXPECT_TRUE(AllIn(statuses, rows, "lacks a row \"| N |\" for these exit statuses"));
}

TEST_F(RunnerContract, EveryScenarioKeyTheReaderTakesHasARow) {
  std::set<std::string> keys(runner::ScenarioFileKeyPaths().begin(),
                             runner::ScenarioFileKeyPaths().end());
  const std::set<std::string> rows = document_->RowWords("Scenario file keys");
  EXPECT_TRUE(AllIn(keys, rows,
                    Lacks("a row for these keys the scenario reader takes", "Scenario file keys")));
  EXPECT_TRUE(AllIn(rows, keys,
                    "the section \"## Scenario file keys\" has rows for keys the reader refuses"));
}

// Fields come from the recorded reports of every snapshot scenario on every target (QEMU's
// included, wherever this runs), from boots of the options that add fields, and from the
// document's own examples: a field the writer gains shows in one of them.
TEST_F(RunnerContract, EveryReportFieldEventKindAndHaltIsDocumented) {
  ReportWords words;
  size_t recorded = 0;
  for (const char* target : {"host", "image", "qemu"}) {
    std::ifstream rows(std::string(NAMEBUFFER_SNAPSHOTS) + "/expected/" + target + ".jsonl");
    std::string line;
    while (std::getline(rows, line)) {
      const json row = json::parse(line, nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(row.is_object() && row.contains("report")) << target << ": " << line;
      words.Add(row["report"]);
      ++recorded;
    }
  }
  EXPECT_GT(recorded, 100u) << "the recorded reports were not found";

  std::vector<std::vector<std::string>> boots = {
      {"--json", "--trace", "--boots", "2", "--sink", "0x80000000", "--end-of-dxe"},
      {"--json", "--fail", "AllocatePool", "--print-level", "0x80000000", "--breakpoint", "halt"},
      {"--json", "--uart", "com1=stuck", "--print-level", "0x80000000", "--fail", "AllocatePool",
       "--watchdog", "5000"},
  };
  const size_t host_boots = boots.size();
  if (std::filesystem::exists(NAMEBUFFER_IMAGE)) {
    for (size_t boot = 0; boot < host_boots; ++boot) {
      std::vector<std::string> image = boots[boot];
      image.push_back("--image");
      boots.push_back(image);
    }
  }
  for (const std::vector<std::string>& arguments : boots) {
    const ProcessResult result = RunRunner(arguments);
    const json report = json::parse(result.out, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(report.is_object()) << result.err;
    words.Add(report);
  }
  for (const ScenarioExample& example : ScenarioExamples()) {
    const std::optional<ProcessResult> result = Boot(example);
    if (!result) continue;
    const json report = json::parse(result->out, nullptr, /*allow_exceptions=*/false);
    if (report.is_object()) words.Add(report);
  }

  EXPECT_TRUE(AllIn(words.fields, document_->CodeWords("Report fields"),
                    Lacks("these fields the reports hold", "Report fields")));
  EXPECT_TRUE(AllIn(words.event_kinds, document_->RowWords("Events"),
                    Lacks("a row for these event kinds", "Events")));
  EXPECT_TRUE(AllIn(words.halts, document_->CodeWords("Events"),
                    Lacks("these values of halted", "Events")));
}

TEST_F(RunnerContract, EveryJsonBlockParses) {
  size_t blocks = 0;
  for (const CodeBlock& block : document_->blocks()) {
    if (block.info.rfind("json", 0) != 0) continue;
    ++blocks;
    const json parsed = json::parse(block.text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(parsed.is_discarded())
        << kDocument << ":" << block.line << ": a ```json block that is not JSON";
  }
  EXPECT_GT(blocks, 0u) << kDocument << " has no ```json block";
}

// The examples together show every key (but module) and each boots with the exit status it says.
TEST_F(RunnerContract, ScenarioExamplesCoverEveryKeyAndBootAsTheySay) {
  const std::vector<ScenarioExample> examples = ScenarioExamples();
  ASSERT_FALSE(examples.empty()) << kDocument << " has no ```json scenario block";
  std::set<std::string> shown;
  for (const ScenarioExample& example : examples) {
    SCOPED_TRACE(std::string(kDocument) + ":" + std::to_string(example.line));
    ASSERT_TRUE(example.file.is_object()) << "a scenario example that is not a JSON object";
    for (const auto& [key, value] : example.file.items()) shown.insert(key);
    const std::optional<ProcessResult> result = Boot(example);
    if (!result) continue;
    EXPECT_EQ(result->exit_status, example.exit_status) << result->err;
    if (example.exit_status != runner::kExitUsage &&
        example.exit_status != runner::kExitEnvironment) {
      EXPECT_TRUE(json::parse(result->out, nullptr, false).is_object()) << result->out;
    }
  }
  // A host build of the module is a file of the caller's build tree, which no example can name.
  std::set<std::string> keys(runner::ScenarioFileKeys().begin(), runner::ScenarioFileKeys().end());
  keys.erase("module");
  std::set<std::string> unshown;
  std::set_difference(keys.begin(), keys.end(), shown.begin(), shown.end(),
                      std::inserter(unshown, unshown.end()));
  EXPECT_TRUE(unshown.empty()) << kDocument << ": no ```json scenario example shows the keys "
                               << Joined(unshown);
}

// The README's scenario file is one a user copies first: it must be taken, and boot to the end.
TEST(ReadmeScenario, EveryJsonBlockIsAScenarioThatBootsToTheEnd) {
  const ContractDocument readme(ReadFile(NAMEBUFFER_README));
  size_t blocks = 0;
  for (const CodeBlock& block : readme.blocks()) {
    if (block.info != "json") continue;
    ++blocks;
    SCOPED_TRACE("README.md:" + std::to_string(block.line));
    const json file = json::parse(block.text, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(file.is_object()) << "not a JSON object";
    const ScratchFolder folder("readme-" + std::to_string(block.line));
    const std::string path = folder.File("scenario.json");
    std::ofstream(path, std::ios::binary) << file.dump();
    const ProcessResult result = RunRunner({"--scenario", path, "--json"});
    EXPECT_TRUE(result.exit_status == runner::kExitNotAnError ||
                result.exit_status == runner::kExitError)
        << "exit status " << result.exit_status << ": " << result.err;
  }
  EXPECT_GT(blocks, 0u) << "the README shows no scenario file";
}

}  // namespace
}  // namespace runner_test
