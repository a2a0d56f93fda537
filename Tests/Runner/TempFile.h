// A file a test writes for the runner to read, removed when the test is done with it.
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
  TempFile(const std::string& name, const std::string& contents)
      : path_(std::filesystem::path(testing::TempDir()) /
              ("runner-" + std::to_string(::getpid()) + "-" + name)) {
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace runner_test
