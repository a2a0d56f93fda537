// ASan's low shadow fenced off for the image's boots: the emulated memory's shadow stays ASan's to
// read and write to the last block of each pool, the rest of the low shadow traps, and the fence
// comes down whenever emulated memory is mapped or unmapped.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Boot/ChildExit.h"
#include "Emulator/Core/Board.h"
#include "Emulator/Platform/AsanShadowFence.h"
#include "Emulator/Services/AsanPoisoning.h"
#include "Emulator/Services/MappedMemory.h"
#include "Emulator/Services/Services.h"

namespace emu {
namespace {

uint64_t ShadowOf([[maybe_unused]] uint64_t address) {
#if NAMEBUFFER_ADDRESS_SANITIZER
  size_t scale = 0;
  size_t offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  return (address >> scale) + offset;
#else
  return 0;
#endif
}

bool Poisoned([[maybe_unused]] uint64_t address) {
#if NAMEBUFFER_ADDRESS_SANITIZER
  return __asan_address_is_poisoned(reinterpret_cast<const void*>(address)) != 0;
#else
  return false;
#endif
}

// Whether the process may read the byte at `address`, asked of the kernel, which answers an
// inaccessible page with an error instead of a fault.
bool Readable(uint64_t address) {
  uint8_t byte = 0;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(address), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

struct EmulatedRange {
  const char* name;
  uint64_t base;
  size_t size;
};

class FencedShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kAddressSanitizer) GTEST_SKIP() << "only a build under AddressSanitizer has a shadow";
  }

  Services services_;
};

// A pool block that ends where its arena does (the last one a full pool hands out) is unpoisoned
// and poisoned again while the fence stands; ASan reads the shadow of the granule after it. A
// fence that took that byte away ends the child in a fault instead of its exit.
TEST_F(FencedShadow, LeavesThePoolsTheShadowOfTheirLastGranule) {
  const EmulatedRange ranges[] = {
      {"boot arena", BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE},
      {"SMRAM", services_.smram_base(), services_.smram_size()},
  };
  for (const EmulatedRange& range : ranges) {
    SCOPED_TRACE(range.name);
    const uint64_t last = range.base + range.size - BOARD_POOL_ALIGNMENT;
    EXPECT_EXIT(
        {
          AsanShadowFence fence;
          fence.Raise();
          Unpoison(last, BOARD_POOL_ALIGNMENT);
          const bool opened = !Poisoned(last);
          Poison(last, BOARD_POOL_ALIGNMENT);
          const bool closed = Poisoned(last);
          fence.Lift();
          emu::ExitChild(opened && closed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The fence still stands a page past each range's shadow, where the device windows lie that the
// image must find trapping, and is gone once lifted.
TEST_F(FencedShadow, StandsPastTheShadowOfWhatIsMapped) {
  const uint64_t past_arena =
      BoardPageRoundDown(ShadowOf(BOARD_BOOT_ARENA_ADDRESS + BOARD_BOOT_ARENA_SIZE)) +
      BOARD_PAGE_SIZE;
  const uint64_t past_smram =
      BoardPageRoundDown(ShadowOf(services_.smram_base() + services_.smram_size())) +
      BOARD_PAGE_SIZE;
  AsanShadowFence fence;
  fence.Raise();
  EXPECT_TRUE(Readable(ShadowOf(BOARD_BOOT_ARENA_ADDRESS)));
  EXPECT_FALSE(Readable(past_arena));
  EXPECT_FALSE(Readable(past_smram));
  fence.Lift();
  EXPECT_TRUE(Readable(past_arena));
  EXPECT_TRUE(Readable(past_smram));
}

// Below the boot arena, free in a test process.
constexpr uint64_t kSpareAddress = 0x20000000;
constexpr size_t kSpareSize = 1 << 20;

// A fence stays raised from one boot to the next, until something else is raised over the one
// shadow or emulated memory is mapped or unmapped, whose shadow the fence would have wrong.
TEST_F(FencedShadow, StandsUntilTheMappingsChange) {
  AsanShadowFence first;
  first.Raise();
  first.Raise();
  EXPECT_TRUE(first.raised());
  AsanShadowFence second;
  second.Raise();
  EXPECT_FALSE(first.raised()) << "one shadow: raising a fence lifts the one raised";
  EXPECT_TRUE(second.raised());
  {
    MappedMemory memory(kSpareAddress, kSpareSize);
    EXPECT_FALSE(second.raised()) << "mapped";
    second.Raise();
  }
  EXPECT_FALSE(second.raised()) << "unmapped";
}

// Memory mapped while a fence stands gets ASan's shadow: poisoning it, as a pool over it does
// first, writes where the fence stood. A fence left standing ends the child in a fault.
TEST_F(FencedShadow, MemoryMappedUnderItIsPoisonedAsElsewhere) {
  EXPECT_EXIT(
      {
        AsanShadowFence fence;
        fence.Raise();
        MappedMemory memory(kSpareAddress, kSpareSize);
        if (memory.address() != kSpareAddress) emu::ExitChild(2);
        const uint64_t last = memory.address() + kSpareSize - BOARD_POOL_ALIGNMENT;
        Poison(memory.address(), kSpareSize);
        const bool closed = Poisoned(last);
        Unpoison(memory.address(), kSpareSize);
        emu::ExitChild(closed && !Poisoned(last) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace emu
