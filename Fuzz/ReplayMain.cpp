// A fuzz target's driver without the fuzzing engine: runs LLVMFuzzerInitialize when the target has
// one, then the target once on each input file named, or on each file under each folder named, so
// that a tree without libFuzzer (the coverage tree) runs a corpus through the target's decoding.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak: most targets have none.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The input being run, for the line a crash or a target's abort leaves (async-signal-safe there).
const char* gCurrentInput = nullptr;

void SayWhichInput(int signal_number) {
  if (gCurrentInput != nullptr) {
    constexpr char kPrefix[] = "replay: the input that stopped the target: ";
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
    written = write(STDERR_FILENO, gCurrentInput, std::strlen(gCurrentInput));
    written = write(STDERR_FILENO, "\n", 1);
  }
  // The default action now, so that the exit status says what stopped the target.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void Usage(const char* program) {
  std::fprintf(stderr,
               "Usage: %s INPUT...\n"
               "Runs the fuzz target once on each INPUT file, and on each file under each INPUT\n"
               "folder (sorted by path), after LLVMFuzzerInitialize when the target has one.\n"
               "Exit status: 0 every input ran, 2 a wrong command line or an input it cannot\n"
               "read; a defect the target finds stops it with the target's abort.\n",
               program);
}

// The files `argument` names, in the order the replay runs them; false when it names nothing.
bool CollectInputs(const fs::path& argument, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (fs::is_regular_file(argument, error)) {
    inputs.push_back(argument);
    return true;
  }
  if (!fs::is_directory(argument, error)) return false;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator entry(argument, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->is_regular_file(error)) found.push_back(entry->path());
  }
  if (error) return false;
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return true;
}

bool ReadInput(const fs::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      Usage(argv[0]);
      return 2;
    }
    if (!CollectInputs(argv[i], inputs)) {
      std::fprintf(stderr, "replay: no input file or folder at %s\n", argv[i]);
      return 2;
    }
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  for (int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    signal(signal_number, SayWhichInput);
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> bytes;
  std::string current;
  for (const fs::path& input : inputs) {
    if (!ReadInput(input, bytes)) {
      std::fprintf(stderr, "replay: cannot read %s: %s\n", input.c_str(), std::strerror(errno));
      return 2;
    }
    current = input.string();
    gCurrentInput = current.c_str();
    // As libFuzzer does, an empty input too gets a pointer that is not null.
    static constexpr uint8_t kNothing = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
    gCurrentInput = nullptr;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "replay: %zu input(s) in %lld ms\n", inputs.size(),
               static_cast<long long>(elapsed.count()));
  return 0;
}
