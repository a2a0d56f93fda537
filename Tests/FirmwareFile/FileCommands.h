// What the firmware-file tests share: whole files read and written as bytes, and a shell command
// run with what it prints kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tests/Runner/ChildProcess.h"

namespace fwfile {

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct CommandResult {
  int status = -1;  // -1 when a signal ended the shell
  std::string output;
};

// Runs a shell command and keeps its standard output (standard error too when the command says
// 2>&1).
inline CommandResult RunCommand(const std::string& command) {
  const runner_test::ProcessResult run = runner_test::RunProcess("/bin/sh", {"-c", command});
  return {run.exit_status, run.out};
}

}  // namespace fwfile
