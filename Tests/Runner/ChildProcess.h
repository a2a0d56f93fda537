// Runs a program to completion with its standard output and standard error captured apart.
#pragma once

#include <string>
#include <vector>

namespace runner_test {

struct ProcessResult {
  int exit_status = -1;  // -1 when the program did not exit normally (a signal ended it)
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` (argv[1] onwards), standard input closed; throws
// std::runtime_error when it cannot be started.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace runner_test
