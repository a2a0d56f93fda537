// The emulated boot-services and SMRAM pools: the host's layer over the core's books (the fill
// skipped over prefilled bytes, books gone back to, written ranges), and a full pool through the
// services.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Emulator/Services/MappedMemory.h"
#include "Emulator/Services/Pool.h"
#include "Emulator/Services/Services.h"

namespace emu {
namespace {

constexpr uint8_t kFill = 0xAF;

class PoolTest : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 1024;
  uint64_t base() const { return reinterpret_cast<uint64_t>(memory_.data()); }

  std::vector<uint64_t> memory_ = std::vector<uint64_t>(kSize / 8);
  Pool pool_{base(), kSize, kFill};
};

TEST_F(PoolTest, AllocationsAreAlignedDisjointFilledAndInsideTheRange) {
  const size_t sizes[] = {1, 7, 8, 9, 0, 31, 100};
  std::vector<std::pair<uint64_t, size_t>> blocks;
  for (size_t size : sizes) {
    const std::optional<uint64_t> address = pool_.Allocate(EfiBootServicesData, size);
    ASSERT_TRUE(address.has_value()) << size;
    EXPECT_EQ(*address % BOARD_POOL_ALIGNMENT, 0u) << size;
    EXPECT_GE(*address, base());
    EXPECT_LE(*address + std::max<size_t>(size, 1), base() + kSize);
    const auto* bytes = reinterpret_cast<const uint8_t*>(*address);
    EXPECT_TRUE(std::all_of(bytes, bytes + size, [](uint8_t b) { return b == kFill; })) << size;
    blocks.emplace_back(*address, std::max<size_t>(size, 1));
  }
  std::sort(blocks.begin(), blocks.end());
  for (size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_GE(blocks[i].first, blocks[i - 1].first + blocks[i - 1].second);
  }
}

TEST_F(PoolTest, ListsOutstandingAllocationsInAllocationOrder) {
  const uint64_t a = *pool_.Allocate(EfiBootServicesData, 64);
  const uint64_t b = *pool_.Allocate(EfiBootServicesCode, 16);
  ASSERT_TRUE(pool_.Free(a));
  const uint64_t c = *pool_.Allocate(EfiLoaderData, 8);
  EXPECT_EQ(c, a) << "first fit reuses the lowest free range";
  EXPECT_EQ(pool_.allocations(),
            (std::vector<PoolAllocation>{{EfiBootServicesCode, 16, b}, {EfiLoaderData, 8, c}}));
}

// A page holds one memory type: runtime pool starts on a page and leaves the rest of its last page
// unused, so boot-time memory can be fenced off by whole pages with runtime buffers left open.
TEST(PoolPages, RuntimeAllocationsTakeWholePagesOfTheirOwn) {
  alignas(BOARD_PAGE_SIZE) static uint8_t memory[8 * BOARD_PAGE_SIZE];
  const auto base = reinterpret_cast<uint64_t>(memory);
  Pool pool(base, sizeof memory, kFill);
  const uint64_t before = *pool.Allocate(EfiBootServicesData, 24);
  for (const EFI_MEMORY_TYPE type : {EfiRuntimeServicesData, EfiRuntimeServicesCode}) {
    const std::optional<uint64_t> runtime = pool.Allocate(type, BOARD_PAGE_SIZE + 1);
    ASSERT_TRUE(runtime.has_value()) << type;
    EXPECT_EQ(*runtime % BOARD_PAGE_SIZE, 0u) << type;
    EXPECT_GE(*runtime, before + 24) << type;
    const uint64_t after = *pool.Allocate(EfiBootServicesData, 8);
    EXPECT_TRUE(after + 8 <= *runtime || after >= *runtime + 2 * BOARD_PAGE_SIZE)
        << "boot-time pool inside the runtime block's pages";
  }
  EXPECT_EQ(pool.Allocate(EfiRuntimeServicesData, 5 * BOARD_PAGE_SIZE), std::nullopt)
      << "no five whole pages are left";
}

TEST_F(PoolTest, FreeRefusesAddressesThatAreNotOutstandingAllocations) {
  const uint64_t a = *pool_.Allocate(EfiBootServicesData, 64);
  EXPECT_FALSE(pool_.Free(a + 8)) << "inside a block";
  EXPECT_FALSE(pool_.Free(0));
  EXPECT_TRUE(pool_.Free(a));
  EXPECT_FALSE(pool_.Free(a)) << "double free";
  EXPECT_TRUE(pool_.allocations().empty());
}

TEST_F(PoolTest, FreedNeighboursMergeAndTheWholeRangeCanBeTakenAgain) {
  const uint64_t a = *pool_.Allocate(EfiBootServicesData, 256);
  const uint64_t b = *pool_.Allocate(EfiBootServicesData, 256);
  const uint64_t c = *pool_.Allocate(EfiBootServicesData, 512);
  EXPECT_FALSE(pool_.Allocate(EfiBootServicesData, 1).has_value()) << "the pool is full";
  ASSERT_TRUE(pool_.Free(c));
  ASSERT_TRUE(pool_.Free(a));
  ASSERT_TRUE(pool_.Free(b));
  EXPECT_EQ(pool_.free_bytes(), kSize);
  EXPECT_EQ(pool_.Allocate(EfiBootServicesData, kSize), a);
}

TEST_F(PoolTest, RefusesWhatDoesNotFit) {
  EXPECT_FALSE(pool_.Allocate(EfiBootServicesData, kSize + 1).has_value());
  EXPECT_FALSE(pool_.Allocate(EfiBootServicesData, SIZE_MAX).has_value());
  EXPECT_TRUE(pool_.allocations().empty());
  EXPECT_THROW(pool_.Reserve(kSize + 1), std::length_error);
}

TEST_F(PoolTest, ReservationsAreZeroedAndNotListed) {
  const uint64_t a = *pool_.Allocate(EfiBootServicesData, 32);
  ASSERT_TRUE(pool_.Free(a));
  auto* reserved = static_cast<uint8_t*>(pool_.Reserve(32));
  EXPECT_EQ(reinterpret_cast<uint64_t>(reserved), a);
  EXPECT_TRUE(std::all_of(reserved, reserved + 32, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(pool_.allocations().empty());
  EXPECT_FALSE(pool_.Free(a)) << "a reservation is not pool";
  EXPECT_TRUE(pool_.Release(reserved));
  EXPECT_FALSE(pool_.Release(reserved));
  EXPECT_EQ(pool_.free_bytes(), kSize);
}

TEST_F(PoolTest, CarvedRangesComeFromTheTopAlignedAndThePoolNeitherListsNorHandsThemOut) {
  constexpr size_t kAlign = 64;
  const std::optional<uint64_t> carved = pool_.CarveTop(128, kAlign);
  ASSERT_TRUE(carved.has_value());
  EXPECT_EQ(*carved % kAlign, 0u);
  EXPECT_EQ(*carved, (base() + kSize - 128) & ~uint64_t{kAlign - 1}) << "as high as it fits";
  EXPECT_EQ(pool_.Allocate(EfiBootServicesData, 8), base()) << "allocations still start low";
  EXPECT_EQ(pool_.allocations().size(), 1u) << "the carved range is not listed";
  // Whatever the pool still hands out lies outside the carved range.
  while (const std::optional<uint64_t> block = pool_.Allocate(EfiBootServicesData, 8)) {
    EXPECT_TRUE(*block + 8 <= *carved || *block >= *carved + 128) << *block;
  }
  EXPECT_FALSE(pool_.Free(*carved)) << "a carved range is not pool";
  EXPECT_FALSE(pool_.Release(reinterpret_cast<void*>(*carved)));
  EXPECT_TRUE(pool_.ReturnCarved(*carved));
  EXPECT_FALSE(pool_.ReturnCarved(*carved)) << "returned twice";
  EXPECT_TRUE(pool_.Allocate(EfiBootServicesData, 128).has_value()) << "reusable";
}

TEST_F(PoolTest, CarveTopRefusesWhatDoesNotFitAndUnitsThatAreNotThePools) {
  EXPECT_FALSE(pool_.CarveTop(kSize + 8, 8).has_value());
  EXPECT_FALSE(pool_.ReturnCarved(base()));
  const size_t bad_units[][2] = {{0, 8}, {12, 8}, {16, 12}, {16, 24}};
  for (const auto& [size, alignment] : bad_units) {
    EXPECT_THROW(pool_.CarveTop(size, alignment), std::invalid_argument)
        << size << "/" << alignment;
  }
  EXPECT_EQ(pool_.free_bytes(), kSize);
}

// The last look at a block: its check of zeros from an offset on is the pass that writes the fill
// back over the whole block, header included, whatever the check finds. A byte set at
// any place from the offset on shows, whichever part of the pass reads it (bytewise up to an
// alignment, in wide steps, bytewise after them).
TEST_F(PoolTest, ARefillChecksZerosFromItsOffsetAndLeavesTheBlockFilled) {
  constexpr size_t kSize = 300;
  constexpr size_t kOffset = 16;
  auto refill_with_byte_at = [&](std::optional<size_t> written) {
    const uint64_t block = *pool_.Allocate(EfiBootServicesData, kSize);
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    std::memset(bytes, 0, kSize);
    if (written) bytes[*written] = 1;
    const std::optional<bool> zero = pool_.RefillCheckingZero(block, kOffset);
    EXPECT_TRUE(std::all_of(bytes, bytes + kSize, [](uint8_t b) { return b == kFill; }));
    EXPECT_EQ(pool_.allocations().size(), 1u) << "still outstanding";
    EXPECT_TRUE(pool_.Free(block));
    return zero;
  };
  EXPECT_EQ(refill_with_byte_at(std::nullopt), std::optional<bool>(true));
  EXPECT_EQ(refill_with_byte_at(kOffset - 1), std::optional<bool>(true)) << "before the offset";
  for (size_t at = kOffset; at < kSize; ++at) {
    EXPECT_EQ(refill_with_byte_at(at), std::optional<bool>(false)) << "byte " << at;
  }
  EXPECT_EQ(pool_.RefillCheckingZero(base() + 8, 0), std::nullopt) << "no block there";
}

// Books gone back to (Restore) free a refilled block again. Its bytes hold the fill still: an
// allocation over them gets what a fresh pool's allocation gets; a reservation or a carved range
// over them gets zeros, as from a fresh pool; and they count as written, for a mapping recycled.
TEST_F(PoolTest, BytesRefilledUnderEarlierBooksAreAsAFreshPoolWouldHandThemOut) {
  const Pool::Books before = pool_.books();
  auto refilled = [&] {
    pool_.Restore(before);
    const uint64_t block = *pool_.Allocate(EfiBootServicesData, 256);
    std::memset(reinterpret_cast<void*>(block), 0, 256);
    EXPECT_EQ(pool_.RefillCheckingZero(block, 0), std::optional<bool>(true));
    pool_.Restore(before);
    return block;
  };
  auto all = [](uint64_t address, size_t size, uint8_t value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(address);
    return std::all_of(bytes, bytes + size, [&](uint8_t b) { return b == value; });
  };

  const uint64_t block = refilled();
  const std::vector<MappedMemory::Range> written = pool_.written_ranges();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].address, block);
  EXPECT_EQ(written[0].size, 256u);
  const uint64_t smaller = *pool_.Allocate(EfiBootServicesData, 64);
  EXPECT_EQ(smaller, block);
  EXPECT_TRUE(all(smaller, 64, kFill));
  std::memset(reinterpret_cast<void*>(smaller), 0x11, 64);
  pool_.Restore(before);
  const uint64_t larger = *pool_.Allocate(EfiBootServicesData, 128);
  EXPECT_EQ(larger, block);
  EXPECT_TRUE(all(larger, 128, kFill)) << "over bytes used since the refill";

  refilled();
  auto* reserved = static_cast<uint8_t*>(pool_.Reserve(32));
  EXPECT_EQ(reinterpret_cast<uint64_t>(reserved), block);
  EXPECT_TRUE(all(block, 32, 0));
  ASSERT_TRUE(pool_.Release(reserved));
  EXPECT_TRUE(all(*pool_.Allocate(EfiBootServicesData, 64), 64, kFill)) << "over the reservation";

  refilled();
  ASSERT_TRUE(pool_.CarveAt(block + 128, 64));
  EXPECT_TRUE(all(block + 128, 64, 0));
  EXPECT_TRUE(all(*pool_.Allocate(EfiBootServicesData, 128), 128, kFill));
  ASSERT_EQ(pool_.prefilled().size(), 1u) << "only what neither the carve nor the block took";
  EXPECT_EQ(pool_.prefilled()[0].address, block + 192);
  EXPECT_EQ(pool_.prefilled()[0].size, 64u);
}

// Books gone back to are the books: whatever was allocated, freed, reserved or carved since, the
// pool answers as it did when they were taken.
TEST_F(PoolTest, RestoreGoesBackToTheBooksWhateverWasDoneSince) {
  const uint64_t kept = *pool_.Allocate(EfiBootServicesData, 40);
  void* table = pool_.Reserve(24);
  const uint64_t carved = *pool_.CarveTop(64, 8);
  const Pool::Books before = pool_.books();
  const std::vector<PoolAllocation> listed = pool_.allocations();
  const size_t free_bytes = pool_.free_bytes();

  ASSERT_TRUE(pool_.Free(kept));
  ASSERT_TRUE(pool_.Release(table));
  ASSERT_TRUE(pool_.ReturnCarved(carved));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool_.Allocate(EfiBootServicesData, 16 * i));
  ASSERT_NE(pool_.TryReserve(8), nullptr);
  ASSERT_TRUE(pool_.CarveAt(base() + 512, 64));
  pool_.Restore(before);

  EXPECT_EQ(pool_.allocations(), listed);
  EXPECT_EQ(pool_.free_bytes(), free_bytes);
  EXPECT_TRUE(pool_.CarveAt(base() + 512, 64)) << "carved after the books were taken: free";
  EXPECT_TRUE(pool_.ReturnCarved(base() + 512));
  EXPECT_TRUE(pool_.Release(table)) << "reserved again";
  EXPECT_TRUE(pool_.ReturnCarved(carved)) << "carved again";
  EXPECT_TRUE(pool_.Free(kept));
  EXPECT_EQ(pool_.free_bytes(), kSize);
}

// The books have room for a boot's blocks many times over; a pool asked for more answers as a
// full pool does, and a reservation for a service says so without throwing.
TEST(PoolBooks, FullBooksAnswerAsAFullPool) {
  constexpr size_t kSize = 8 * (Pool::kMaxBlocks + 2);
  std::vector<uint64_t> memory(kSize / 8);
  Pool pool(reinterpret_cast<uint64_t>(memory.data()), kSize, kFill);
  for (size_t i = 0; i < Pool::kMaxBlocks; ++i) {
    ASSERT_TRUE(pool.Allocate(EfiBootServicesData, 8)) << i;
  }
  EXPECT_EQ(pool.Allocate(EfiBootServicesData, 8), std::nullopt);
  EXPECT_EQ(pool.free_bytes(), 16u) << "room left, but no entry for it";
  EXPECT_NE(pool.TryReserve(8), nullptr);
  EXPECT_NE(pool.TryReserve(8), nullptr);
  EXPECT_EQ(pool.TryReserve(8), nullptr) << "no room left";
  EXPECT_THROW(pool.Reserve(8), std::length_error) << "for the platform's own building";
}

// A pool that cannot grow answers EFI_OUT_OF_RESOURCES through the pool services, from either
// limit (no free range holds the request, or the books hold no more blocks), and takes requests
// again once something is given back.
struct FullPoolRow {
  const char* name;
  bool smm;
  EFI_MEMORY_TYPE type;
  UINTN size;
  size_t granted;  // requests that succeed first
};

void PrintTo(const FullPoolRow& row, std::ostream* out) { *out << row.name; }

class FullPoolThroughTheServices : public ::testing::TestWithParam<FullPoolRow> {
 protected:
  EFI_STATUS Allocate(UINTN size, VOID** buffer) {
    const FullPoolRow& row = GetParam();
    return row.smm ? services_.smst()->SmmAllocatePool(row.type, size, buffer)
                   : services_.system_table()->BootServices->AllocatePool(row.type, size, buffer);
  }
  EFI_STATUS Free(VOID* buffer) {
    return GetParam().smm ? services_.smst()->SmmFreePool(buffer)
                          : services_.system_table()->BootServices->FreePool(buffer);
  }

  Services services_;
};

TEST_P(FullPoolThroughTheServices, AnswersOutOfResourcesAndRecoversOnAFree) {
  const FullPoolRow& row = GetParam();
  std::vector<VOID*> granted;
  for (;;) {
    VOID* buffer = nullptr;
    const EFI_STATUS status = Allocate(row.size, &buffer);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(buffer, nullptr) << "untouched";
      break;
    }
    granted.push_back(buffer);
    ASSERT_LE(granted.size(), row.granted) << "the pool never fills";
  }
  EXPECT_EQ(granted.size(), row.granted);
  VOID* again = nullptr;
  EXPECT_EQ(Allocate(row.size, &again), EFI_OUT_OF_RESOURCES) << "full stays full";
  ASSERT_EQ(Free(granted[1]), EFI_SUCCESS);
  EXPECT_EQ(Allocate(row.size, &again), EFI_SUCCESS);
  EXPECT_EQ(again, granted[1]) << "first fit takes what was given back";
}

INSTANTIATE_TEST_SUITE_P(
    Pools, FullPoolThroughTheServices,
    ::testing::Values(
        // 8 MiB of SMRAM, a few KiB of it the platform's own structures: seven whole MiB fit.
        FullPoolRow{"SmramOutOfRoom", true, EfiRuntimeServicesData, 1 << 20, 7},
        FullPoolRow{"BootPoolOutOfBlocks", false, EfiBootServicesData, 8, Pool::kMaxBlocks}),
    [](const ::testing::TestParamInfo<FullPoolRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu
