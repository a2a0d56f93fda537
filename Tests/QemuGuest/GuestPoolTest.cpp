// The guest's pool hands out the same addresses as the emulated platform's for the same requests,
// so that a boot on QEMU reports the addresses an emulated boot reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/Arena.h"
#include "GuestPool.h"

namespace {

using emu::Pool;
using emu::PoolAllocation;

constexpr size_t kPoolSize = 1 << 20;
constexpr uint8_t kFill = 0xAF;

// One request, as both pools take it. Free and Release name an earlier allocation or reservation
// by its place in the order they were made.
struct Step {
  enum Kind { kAllocate, kFree, kReserve, kRelease, kCarve, kPages } kind;
  uint64_t size = 0;       // kAllocate, kReserve, kCarve, kPages
  uint32_t type = 0;       // kAllocate: the EFI_MEMORY_TYPE
  size_t which = 0;        // kFree, kRelease
  uint64_t alignment = 8;  // kCarve
};

Step Allocate(uint32_t type, uint64_t size) { return {Step::kAllocate, size, type}; }
Step Free(size_t which) { return {Step::kFree, 0, 0, which}; }
Step Reserve(uint64_t size) { return {Step::kReserve, size}; }
Step Release(size_t which) { return {Step::kRelease, 0, 0, which}; }
Step Carve(uint64_t size, uint64_t alignment) { return {Step::kCarve, size, 0, 0, alignment}; }
Step Pages(uint64_t size) { return {Step::kPages, size}; }

// Page-aligned memory of its own for each pool, so that both start from the same alignment.
struct AlignedMemory {
  explicit AlignedMemory(size_t size)
      : bytes(static_cast<uint8_t*>(std::aligned_alloc(Pool::kPageSize, size))) {}
  ~AlignedMemory() { std::free(bytes); }
  AlignedMemory(const AlignedMemory&) = delete;
  AlignedMemory& operator=(const AlignedMemory&) = delete;
  uint64_t base() const { return reinterpret_cast<uint64_t>(bytes); }
  uint8_t* bytes;
};

// Runs the steps on both pools and records each answer as an offset from the pool's base (-1 for
// no address, -2 for a refused give-back), so that the two records compare directly.
class PoolPair {
 public:
  PoolPair()
      : emulated_memory_(kPoolSize),
        guest_memory_(kPoolSize),
        emulated_(emulated_memory_.base(), kPoolSize, kFill),
        guest_(std::make_unique<GUEST_POOL>()) {
    GuestPoolInitialize(guest_.get(), guest_memory_.base(), kPoolSize, kFill);
  }

  void Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) Apply(step);
  }

  const std::vector<int64_t>& emulated_answers() const { return emulated_answers_; }
  const std::vector<int64_t>& guest_answers() const { return guest_answers_; }

  // Outstanding allocations of each pool as (type, size, offset), in allocation order.
  std::vector<std::vector<uint64_t>> EmulatedAllocations() const {
    std::vector<std::vector<uint64_t>> result;
    for (const PoolAllocation& block : emulated_.allocations()) {
      result.push_back(
          {static_cast<uint32_t>(block.type), block.size, block.address - emulated_memory_.base()});
    }
    return result;
  }
  std::vector<std::vector<uint64_t>> GuestAllocations() const {
    std::vector<std::vector<uint64_t>> result;
    for (UINTN index = 0; index < guest_->AllocatedCount; ++index) {
      const GUEST_BLOCK& block = guest_->Allocated[index];
      result.push_back({block.Type, block.Size, block.Address - guest_memory_.base()});
    }
    return result;
  }

  // The fill each pool wrote over the block at an emulated offset and its guest counterpart. Under
  // AddressSanitizer the emulated pool poisons freed blocks and slack, which this reads on purpose.
  __attribute__((no_sanitize_address)) uint8_t EmulatedByte(uint64_t offset) const {
    return emulated_memory_.bytes[offset];
  }
  uint8_t GuestByte(uint64_t offset) const { return guest_memory_.bytes[offset]; }

 private:
  int64_t EmulatedOffset(std::optional<uint64_t> address) const {
    return address ? static_cast<int64_t>(*address - emulated_memory_.base()) : -1;
  }
  int64_t GuestOffset(uint64_t address) const {
    return address != 0 ? static_cast<int64_t>(address - guest_memory_.base()) : -1;
  }

  void Apply(const Step& step) {
    switch (step.kind) {
      case Step::kAllocate: {
        const auto type = static_cast<EFI_MEMORY_TYPE>(step.type);
        const std::optional<uint64_t> emulated = emulated_.Allocate(type, step.size);
        const uint64_t guest = GuestPoolAllocate(guest_.get(), step.type, step.size);
        Record(EmulatedOffset(emulated), GuestOffset(guest));
        if (emulated) emulated_allocations_.push_back(*emulated);
        if (guest != 0) guest_allocations_.push_back(guest);
        break;
      }
      case Step::kFree: {
        const uint64_t emulated = Nth(emulated_allocations_, step.which);
        const uint64_t guest = Nth(guest_allocations_, step.which);
        Record(emulated_.Free(emulated) ? 0 : -2, GuestPoolFree(guest_.get(), guest) ? 0 : -2);
        break;
      }
      case Step::kReserve: {
        void* emulated = nullptr;
        void* guest = nullptr;
        try {
          emulated = emulated_.Reserve(step.size);
        } catch (const std::length_error&) {
        }
        try {
          guest = GuestPoolReserve(guest_.get(), step.size);
        } catch (const std::runtime_error&) {
        }
        Record(EmulatedOffset(emulated ? std::optional(reinterpret_cast<uint64_t>(emulated))
                                       : std::nullopt),
               GuestOffset(reinterpret_cast<uint64_t>(guest)));
        if (emulated != nullptr)
          emulated_reservations_.push_back(reinterpret_cast<uint64_t>(emulated));
        if (guest != nullptr) guest_reservations_.push_back(reinterpret_cast<uint64_t>(guest));
        break;
      }
      case Step::kRelease: {
        const uint64_t emulated = Nth(emulated_reservations_, step.which);
        const uint64_t guest = Nth(guest_reservations_, step.which);
        Record(emulated_.Release(reinterpret_cast<void*>(emulated)) ? 0 : -2,
               GuestPoolRelease(guest_.get(), reinterpret_cast<void*>(guest)) ? 0 : -2);
        break;
      }
      case Step::kCarve:
        Record(EmulatedOffset(emulated_.CarveTop(step.size, step.alignment)),
               GuestOffset(GuestPoolCarveTop(guest_.get(), step.size, step.alignment)));
        break;
      case Step::kPages: {
        // The emulated SMRAM pages: whole pages (0 bytes take one), page-aligned, from the top.
        const uint64_t bytes = step.size == 0
                                   ? Pool::kPageSize
                                   : (step.size + Pool::kPageSize - 1) & ~(Pool::kPageSize - 1);
        const std::optional<uint64_t> emulated = emulated_.CarveTop(bytes, Pool::kPageSize);
        uint64_t guest = 0;
        try {
          guest = reinterpret_cast<uint64_t>(GuestPoolReservePages(guest_.get(), step.size));
        } catch (const std::runtime_error&) {
        }
        Record(EmulatedOffset(emulated), GuestOffset(guest));
        break;
      }
    }
  }

  static uint64_t Nth(const std::vector<uint64_t>& made, size_t which) {
    return which < made.size() ? made[which] : 0x10;  // an address neither pool handed out
  }

  void Record(int64_t emulated, int64_t guest) {
    emulated_answers_.push_back(emulated);
    guest_answers_.push_back(guest);
  }

  AlignedMemory emulated_memory_;
  AlignedMemory guest_memory_;
  Pool emulated_;
  std::unique_ptr<GUEST_POOL> guest_;
  std::vector<uint64_t> emulated_allocations_;
  std::vector<uint64_t> guest_allocations_;
  std::vector<uint64_t> emulated_reservations_;
  std::vector<uint64_t> guest_reservations_;
  std::vector<int64_t> emulated_answers_;
  std::vector<int64_t> guest_answers_;
};

struct PoolCase {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const PoolCase& pool_case, std::ostream* out) { *out << pool_case.name; }

class GuestPoolAgreement : public testing::TestWithParam<PoolCase> {};

TEST_P(GuestPoolAgreement, SameAddressesAndOutstandingBlocks) {
  PoolPair pools;
  pools.Run(GetParam().steps);
  EXPECT_EQ(pools.guest_answers(), pools.emulated_answers());
  EXPECT_EQ(pools.GuestAllocations(), pools.EmulatedAllocations());
}

constexpr uint32_t kBootData = EfiBootServicesData;
constexpr uint32_t kRuntimeData = EfiRuntimeServicesData;
constexpr uint32_t kRuntimeCode = EfiRuntimeServicesCode;
constexpr uint32_t kOem = 0x70000001;

INSTANTIATE_TEST_SUITE_P(
    Requests, GuestPoolAgreement,
    testing::Values(
        // A reservation, then the platform's handles, then the name buffer on its own pages.
        PoolCase{"RuntimePoolTakesWholePages",
                 {Reserve(0x88), Reserve(36), Reserve(8), Allocate(kBootData, 24),
                  Allocate(kRuntimeData, 0x10000), Allocate(kBootData, 8),
                  Allocate(kRuntimeCode, 1), Allocate(kOem, 3)}},
        PoolCase{"ZeroAndOddSizesTakeWholeUnits",
                 {Allocate(kBootData, 0), Allocate(kBootData, 1), Allocate(kBootData, 9),
                  Reserve(0), Reserve(15), Allocate(kBootData, 7)}},
        // Freed space is merged with both neighbours and taken again first fit.
        PoolCase{"FreedBlocksMergeAndAreTakenFirstFit",
                 {Allocate(kBootData, 64), Allocate(kBootData, 64), Allocate(kBootData, 64),
                  Allocate(kBootData, 64), Free(1), Free(2), Allocate(kBootData, 128), Free(0),
                  Allocate(kBootData, 200), Allocate(kBootData, 8)}},
        // A give-back of what is not outstanding changes nothing on either side.
        PoolCase{"BadGiveBacksAreRefused",
                 {Allocate(kBootData, 32), Free(0), Free(0), Free(7), Reserve(16), Release(0),
                  Release(0), Release(5), Allocate(kBootData, 32)}},
        // The configuration table grows by a new array and gives the old one back.
        PoolCase{"GrowingTableReusesItsOldPlace",
                 {Reserve(24), Reserve(48), Release(0), Reserve(72), Release(1), Reserve(96),
                  Reserve(8)}},
        // Image pages from the top leave pool addresses where they would be without them.
        PoolCase{"PagesFromTheTopLeaveThePoolAlone",
                 {Reserve(0xF0), Pages(48), Pages(0x8000), Pages(0x11000),
                  Allocate(kRuntimeData, 64), Pages(0), Carve(24, 8), Allocate(kBootData, 16)}},
        PoolCase{"RequestsLargerThanThePoolFail",
                 {Allocate(kBootData, kPoolSize), Allocate(kRuntimeData, kPoolSize - 8),
                  Allocate(kBootData, ~uint64_t{0} - 100), Carve(kPoolSize + 8, 8),
                  Allocate(kBootData, kPoolSize - 8), Allocate(kBootData, 1)}}),
    [](const testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

// A long mixed sequence finds a split, merge or ordering slip that short tables miss.
TEST(GuestPool, LongMixedSequenceAgrees) {
  std::mt19937 random(20261222);
  std::vector<Step> steps;
  size_t allocations = 0;
  size_t reservations = 0;
  for (int i = 0; i < 3000; ++i) {
    const unsigned pick = random() % 10;
    const uint64_t size = random() % 3 == 0 ? random() % 0x3000 : random() % 200;
    const uint32_t type = random() % 4 == 0 ? kRuntimeData : kBootData;
    if (pick < 4) {
      steps.push_back(Allocate(type, size));
      ++allocations;
    } else if (pick < 7 && allocations != 0) {
      steps.push_back(Free(random() % allocations));
    } else if (pick < 8) {
      steps.push_back(Reserve(size));
      ++reservations;
    } else if (pick < 9 && reservations != 0) {
      steps.push_back(Release(random() % reservations));
    } else {
      steps.push_back(Pages(random() % 0x2000));
    }
  }
  PoolPair pools;
  pools.Run(steps);
  EXPECT_EQ(pools.guest_answers(), pools.emulated_answers());
  EXPECT_EQ(pools.GuestAllocations(), pools.EmulatedAllocations());
}

// UEFI leaves pool contents undefined; both pools fill a new block and a freed one alike.
TEST(GuestPool, FillsAllocationsAndFreedBlocksAlike) {
  PoolPair pools;
  pools.Run({Reserve(40), Allocate(kBootData, 20), Allocate(kRuntimeData, 100), Free(0)});
  ASSERT_EQ(pools.guest_answers(), pools.emulated_answers());
  const std::vector<int64_t>& offsets = pools.emulated_answers();
  for (const int64_t offset : {offsets[0], offsets[1], offsets[2]}) {
    for (uint64_t at = static_cast<uint64_t>(offset); at < static_cast<uint64_t>(offset) + 24;
         ++at) {
      ASSERT_EQ(pools.GuestByte(at), pools.EmulatedByte(at)) << "offset " << at;
    }
  }
  EXPECT_EQ(pools.GuestByte(offsets[1]), kFill);
  EXPECT_EQ(pools.GuestByte(offsets[0]), 0) << "a reservation is zeroed";
}

}  // namespace
