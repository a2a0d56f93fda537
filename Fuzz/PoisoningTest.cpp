// The fuzz tree's platform, built without ASan's checks, still has ASan's runtime poison the
// emulated pools and fence its shadow for image boots: an overrun of the name buffer the module
// allocated, or a read of it after its boot, is reported where it happens.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"
#include "Emulator/Platform/AsanShadowFence.h"
#include "Emulator/Platform/BootSession.h"
#include "Emulator/Platform/Platform.h"
#include "Fuzz/FuzzBoot.h"

namespace {

constexpr size_t kNameBufferSize = 0x10000;
constexpr const char* kPoisonReport = "AddressSanitizer: use-after-poison";

bool Poisoned(uint64_t address) {
  return __asan_address_is_poisoned(reinterpret_cast<const void*>(address)) != 0;
}

bool AnyPoisoned(uint64_t address, size_t size) {
  return __asan_region_is_poisoned(reinterpret_cast<void*>(address), size) != nullptr;
}

void Store(uint64_t address) { *reinterpret_cast<volatile uint8_t*>(address) = 0x5A; }
uint8_t Load(uint64_t address) { return *reinterpret_cast<const volatile uint8_t*>(address); }

// Whether a byte can be read, asked of the kernel: an inaccessible page answers with an error.
bool Readable(uint64_t address) {
  uint8_t byte = 0;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(address), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// One fuzz boot of the host build, as every target starts from, left standing for the checks.
class FuzzBootPoisoning : public ::testing::Test {
 protected:
  uint64_t BootNameBuffer() {
    platform_.emplace(scenario_, session_);
    const emu::BootReport report = platform_->Boot();
    EXPECT_EQ(report.status, std::optional<uint64_t>(0)) << "the default boot succeeds";
    EXPECT_TRUE(report.name_buffer.has_value());
    return report.name_buffer ? report.name_buffer->address : 0;
  }

  emu::BootSession session_;
  // Before the platform, which reads it for as long as it stands.
  const emu::Scenario scenario_ = fuzz::BasePlan(0, false).scenario;
  std::optional<emu::Platform> platform_;
};

TEST_F(FuzzBootPoisoning, AnOverrunOfTheNameBufferIsReported) {
  const uint64_t buffer = BootNameBuffer();
  ASSERT_NE(buffer, 0u);
  EXPECT_FALSE(AnyPoisoned(buffer, kNameBufferSize)) << "every byte of the buffer may be used";
  EXPECT_TRUE(Poisoned(buffer + kNameBufferSize)) << "the byte past the buffer is a red zone";
  EXPECT_DEATH(Store(buffer + kNameBufferSize), kPoisonReport);
}

// The next platform of the session takes the services over: the last boot's buffer is free pool
// again, which no one may read.
TEST_F(FuzzBootPoisoning, AReadOfTheLastBootsBufferIsReported) {
  const uint64_t buffer = BootNameBuffer();
  ASSERT_NE(buffer, 0u);
  platform_.reset();
  platform_.emplace(scenario_, session_);
  EXPECT_TRUE(Poisoned(buffer));
  EXPECT_DEATH((void)Load(buffer + 16), kPoisonReport);
}

// The default PCI Express window lies across ASan's low shadow: the fence that lets an image boot
// find it trapping must be there for the platform built without the checker too.
TEST(FuzzShadowFence, FencesTheShadowAcrossTheDefaultWindow) {
  constexpr uint64_t kWindowSize = 256ULL << 20;
  ASSERT_TRUE(emu::AsanShadowFence::Covers({BOARD_DEFAULT_PCIE_WINDOW, kWindowSize}));
  emu::AsanShadowFence fence;
  fence.Raise();
  EXPECT_FALSE(Readable(BOARD_DEFAULT_PCIE_WINDOW)) << "the window's first page traps";
  fence.Lift();
  EXPECT_TRUE(Readable(BOARD_DEFAULT_PCIE_WINDOW));
}

}  // namespace
