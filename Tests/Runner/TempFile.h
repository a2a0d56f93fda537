// A file a test writes for the runner to read, or a path for the runner to write, removed when the
// test is done with it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace runner_test {

class TempFile {
 public:
  // `name` tells the files of one test run apart; the process id those of runs side by side.
  TempFile(const std::string& name, const std::string& contents) : path_(PathOf(name)) {
    std::ofstream(path_, std::ios::binary) << contents;
  }
  // No file yet: a path for the runner to write, cleared of what an earlier run left there.
  explicit TempFile(const std::string& name) : path_(PathOf(name)) {
    std::filesystem::remove(path_);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::string path() const { return path_.string(); }

 private:
  static std::filesystem::path PathOf(const std::string& name) {
    return std::filesystem::path(testing::TempDir()) /
           ("runner-" + std::to_string(::getpid()) + "-" + name);
  }

  std::filesystem::path path_;
};

}  // namespace runner_test
