// The print level: the override, the CMOS bytes 0x7A to 0x7D read once at the first call, and the
// cached value. The library keeps its cache for the life of the process, as a module keeps it for
// its lifetime, so each case runs in a child process that starts from the library's load state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "Emulator/Boot/ChildExit.h"
#include "Tests/Reporting/ReportingBoard.h"

namespace emu::testing {
namespace {

using ::testing::ElementsAre;

// Runs `body` in a child process and hands back what it left in a T of memory shared with it;
// empty when the child did not end normally. The child starts with this process's library state:
// the tests of this program never read CMOS here, so it is the load state.
template <typename T>
std::optional<T> RunInChildProcess(const std::function<void(T&)>& body) {
  static_assert(std::is_trivially_copyable_v<T>);
  struct Unmap {
    void operator()(void* page) const { munmap(page, sizeof(T)); }
  };
  void* page = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return std::nullopt;
  std::unique_ptr<void, Unmap> owner(page);
  T* shared = std::construct_at(static_cast<T*>(page));
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Nothing may unwind into the test runner's copy in the child.
    try {
      body(*shared);
    } catch (...) {
      emu::ExitChild(1);
    }
    emu::ExitChild(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return *shared;
}

constexpr size_t kCalls = 3;

struct PrintLevelRun {
  std::array<uint32_t, kCalls> levels;
  // Print-level CMOS accesses made during each call, then during a message after them.
  std::array<size_t, kCalls + 1> cmos_accesses;
  bool first_read_in_order;  // when the first call read CMOS: index, byte, index, byte, ...
  std::array<char, 64> serial;
};

struct PrintLevelRow {
  const char* name;
  uint32_t override_level;
  std::array<uint8_t, 4> cmos;  // bytes 0x7A to 0x7D
  uint32_t level;               // what every call returns
  bool reads_cmos;
};

std::map<uint8_t, uint8_t> CmosBytes(const std::array<uint8_t, 4>& bytes) {
  std::map<uint8_t, uint8_t> cmos;
  for (uint8_t i = 0; i < 4; ++i) cmos[static_cast<uint8_t>(kPrintLevelFirstIndex + i)] = bytes[i];
  return cmos;
}

class PrintLevel : public ::testing::TestWithParam<PrintLevelRow> {};

// Whatever CMOS holds later, the level stays what the first call found.
TEST_P(PrintLevel, IsFixedAtTheFirstCall) {
  const PrintLevelRow& row = GetParam();
  const std::optional<PrintLevelRun> run =
      RunInChildProcess<PrintLevelRun>([&](PrintLevelRun& out) {
        ReportingBoard board(WithCmos(CmosBytes(row.cmos)));
        mDebugPrintErrorLevelOverride = row.override_level;
        size_t seen = 0;
        for (size_t call = 0; call < kCalls; ++call) {
          out.levels[call] = GetDebugPrintErrorLevel();
          const std::vector<CmosAccess> accesses = PrintLevelCmosAccesses(board.trace());
          out.cmos_accesses[call] = accesses.size() - seen;
          if (call == 0) out.first_read_in_order = IsOnePrintLevelRead(accesses);
          seen = accesses.size();
          for (const auto& [index, value] : CmosBytes(row.cmos)) {
            board.cmos().Set(index, static_cast<uint8_t>(~value));
          }
        }
        DebugPrint(kDebugError, "Level check\n");
        out.cmos_accesses[kCalls] = PrintLevelCmosAccesses(board.trace()).size() - seen;
        const std::string serial = board.Com1Text();
        std::strncpy(out.serial.data(), serial.c_str(), out.serial.size() - 1);
      });

  ASSERT_TRUE(run.has_value()) << "the child process did not end normally";
  EXPECT_THAT(run->levels, ::testing::Each(row.level));
  if (row.reads_cmos) {
    EXPECT_THAT(run->cmos_accesses, ElementsAre(8u, 0u, 0u, 0u));
    EXPECT_TRUE(run->first_read_in_order);
  } else {
    EXPECT_THAT(run->cmos_accesses, ElementsAre(0u, 0u, 0u, 0u));
  }
  EXPECT_EQ(std::string(run->serial.data()),
            (row.level & kDebugError) != 0 ? "Level check\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PrintLevel,
    ::testing::Values(
        PrintLevelRow{"NonZeroOverride", kDebugError, {0x40, 0x00, 0x00, 0x00}, kDebugError, false},
        PrintLevelRow{"CmosErrorLevel", 0, {0x00, 0x00, 0x00, 0x80}, kDebugError, true},
        PrintLevelRow{"CmosInfoLevel", 0, {0x40, 0x00, 0x00, 0x00}, kDebugInfo, true},
        PrintLevelRow{"CmosLeastSignificantFirst", 0, {0x78, 0x56, 0x34, 0x92}, 0x92345678, true},
        // Zero is cached like any other value: no message until the module reloads.
        PrintLevelRow{"CmosZero", 0, {0x00, 0x00, 0x00, 0x00}, 0, true}),
    [](const ::testing::TestParamInfo<PrintLevelRow>& info) { return info.param.name; });

}  // namespace
}  // namespace emu::testing
