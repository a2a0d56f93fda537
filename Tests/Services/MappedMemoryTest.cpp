// Host mappings of the emulated memory: zeroed, bounded, and recycled for the next boot zeroed
// again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "Emulator/Services/MappedMemory.h"
#include "Emulator/Services/Pool.h"

namespace emu {
namespace {

TEST(MappedMemory, IsZeroedAndKnowsItsBounds) {
  constexpr size_t kSize = 1 << 16;
  MappedMemory memory(0x5A000000, kSize);
  const auto* bytes = reinterpret_cast<const uint8_t*>(memory.address());
  EXPECT_TRUE(std::all_of(bytes, bytes + kSize, [](uint8_t b) { return b == 0; }));
  const uint64_t base = memory.address();
  EXPECT_TRUE(memory.Contains(base, kSize));
  EXPECT_TRUE(memory.Contains(base + kSize - 1, 1));
  EXPECT_TRUE(memory.Contains(base + 16, 0));
  EXPECT_FALSE(memory.Contains(base + kSize, 0));
  EXPECT_FALSE(memory.Contains(base + kSize - 1, 2));
  EXPECT_FALSE(memory.Contains(base - 1, 1));
  EXPECT_FALSE(memory.Contains(base + 8, UINT64_MAX));
}

// A pool's blocks are what its owner wrote: a mapping recycled with them is handed to the next
// owner at the same place, all zero again, whatever the pool handed out, freed or carved.
TEST(MappedMemory, ARecycledMappingComesBackZeroedWhereThePoolWrote) {
  constexpr uint64_t kAddress = 0x5B000000;
  constexpr size_t kSize = 1 << 20;
  uint64_t first_address = 0;
  {
    MappedMemory memory(kAddress, kSize);
    first_address = memory.address();
    Pool pool(memory.address(), kSize, 0xAF);
    const std::optional<uint64_t> kept = pool.Allocate(EfiBootServicesData, 100);
    const std::optional<uint64_t> freed = pool.Allocate(EfiRuntimeServicesData, 0x10000);
    const std::optional<uint64_t> carved = pool.CarveTop(0x2000, 0x1000);
    ASSERT_TRUE(kept && freed && carved);
    ASSERT_TRUE(pool.Free(*freed));  // leaves the fill behind
    std::memset(reinterpret_cast<void*>(*carved), 0x55, 0x2000);
    static_cast<uint8_t*>(pool.Reserve(16))[0] = 1;
    memory.Recycle(pool.written_ranges());
  }
  MappedMemory again(kAddress, kSize);
  EXPECT_EQ(again.address(), first_address);
  const auto* bytes = reinterpret_cast<const uint8_t*>(again.address());
  EXPECT_TRUE(std::all_of(bytes, bytes + kSize, [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace emu
