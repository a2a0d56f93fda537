// The platform core's pool (Emulator/Core/CorePool), built for the host: the rules both the
// emulated platform and the QEMU guest hand out their addresses by.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CorePool.h"

namespace {

constexpr uint64_t kPage = BOARD_PAGE_SIZE;
constexpr uint64_t kPoolSize = 8 * kPage;
constexpr uint8_t kFill = 0xAF;
constexpr uint8_t kUntouched = 0x5C;  // what the memory holds before the pool writes anything
constexpr uint32_t kBootData = EfiBootServicesData;
constexpr uint32_t kRuntimeData = EfiRuntimeServicesData;
constexpr uint32_t kRuntimeCode = EfiRuntimeServicesCode;
constexpr uint32_t kOem = 0x70000001;
constexpr int64_t kFails = -1;  // an answer of 0, NULL or FALSE

struct Capacities {
  size_t free = 64;
  size_t blocks = 64;
  size_t reserved = 64;
  size_t carved = 16;
};

// A pool over page-aligned memory of its own, its addresses seen as offsets from its base.
class TestPool {
 public:
  explicit TestPool(Capacities capacities = {}, uint64_t size = kPoolSize,
                    const CORE_POOL_HOOKS* hooks = nullptr)
      : memory_(static_cast<uint8_t*>(std::aligned_alloc(kPage, size))),
        free_(capacities.free),
        blocks_(capacities.blocks),
        reserved_(capacities.reserved),
        carved_(capacities.carved) {
    std::fill(memory_.get(), memory_.get() + size, kUntouched);
    const CORE_POOL_STORAGE storage = {free_.data(),   free_.size(),     blocks_.data(),
                                       blocks_.size(), reserved_.data(), reserved_.size(),
                                       carved_.data(), carved_.size()};
    CorePoolInitialize(&pool_, &storage, base(), size, kFill, hooks);
  }

  CORE_POOL* operator->() { return &pool_; }
  CORE_POOL* get() { return &pool_; }
  uint64_t base() const { return reinterpret_cast<uint64_t>(memory_.get()); }
  uint8_t* bytes(int64_t offset) { return memory_.get() + offset; }
  // An address as an offset, kFails for 0.
  int64_t Offset(uint64_t address) const {
    return address == 0 ? kFails : static_cast<int64_t>(address - base());
  }
  uint64_t At(int64_t offset) const { return base() + static_cast<uint64_t>(offset); }

  struct Range {
    int64_t offset;
    uint64_t length;
    friend bool operator==(const Range&, const Range&) = default;
  };
  std::vector<Range> FreeRanges() const {
    std::vector<Range> ranges;
    for (UINTN i = 0; i < pool_.FreeCount; ++i) {
      ranges.push_back({Offset(pool_.Free[i].Address), pool_.Free[i].Length});
    }
    return ranges;
  }
  struct Block {
    int64_t offset;
    uint64_t taken;
    uint64_t size;
    uint32_t type;
    uint32_t lead = 0;
    friend bool operator==(const Block&, const Block&) = default;
  };
  std::vector<Block> Blocks() const {
    std::vector<Block> blocks;
    for (UINTN i = 0; i < pool_.AllocatedCount; ++i) {
      const CORE_POOL_BLOCK& block = pool_.Allocated[i];
      blocks.push_back({Offset(block.Address), block.Taken, block.Size, block.Type, block.Lead});
    }
    return blocks;
  }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<uint8_t, FreeDeleter> memory_;
  std::vector<CORE_POOL_RANGE> free_;
  std::vector<CORE_POOL_BLOCK> blocks_;
  std::vector<CORE_POOL_RANGE> reserved_;
  std::vector<CORE_POOL_RANGE> carved_;
  CORE_POOL pool_;
};

std::ostream& operator<<(std::ostream& out, const TestPool::Range& range) {
  return out << "{" << range.offset << ", " << range.length << "}";
}
std::ostream& operator<<(std::ostream& out, const TestPool::Block& block) {
  return out << "{" << block.offset << ", taken " << block.taken << ", size " << block.size
             << ", type " << block.type << ", lead " << block.lead << "}";
}

// One call of the pool. Free and Release name the step whose answer they give back.
struct Step {
  enum Kind { kAllocate, kFree, kReserve, kRelease, kCarveTop, kCarvePages, kCarveAt, kReturn };
  Kind kind;
  uint64_t a = 0;      // type, step, size or offset
  uint64_t b = 0;      // size or alignment
  int64_t answer = 0;  // offset, kFails, or 1 for TRUE
};

Step Allocate(uint32_t type, uint64_t size, int64_t answer) {
  return {Step::kAllocate, type, size, answer};
}
Step Free(size_t step, bool done = true) { return {Step::kFree, step, 0, done ? 1 : kFails}; }
Step Reserve(uint64_t size, int64_t answer) { return {Step::kReserve, size, 0, answer}; }
Step Release(size_t step, bool done = true) { return {Step::kRelease, step, 0, done ? 1 : kFails}; }
Step CarveTop(uint64_t size, uint64_t alignment, int64_t answer) {
  return {Step::kCarveTop, size, alignment, answer};
}
Step CarvePages(uint64_t size, int64_t answer) { return {Step::kCarvePages, size, 0, answer}; }
Step CarveAt(int64_t offset, uint64_t size, bool done = true) {
  return {Step::kCarveAt, static_cast<uint64_t>(offset), size, done ? 1 : kFails};
}
Step Return(int64_t offset, bool done = true) {
  return {Step::kReturn, static_cast<uint64_t>(offset), 0, done ? 1 : kFails};
}

// What each step answers, in the table's terms.
std::vector<int64_t> RunSteps(TestPool& pool, const std::vector<Step>& steps) {
  std::vector<int64_t> answers;
  auto truth = [](BOOLEAN done) { return done ? int64_t{1} : kFails; };
  for (const Step& step : steps) {
    const uint64_t earlier =
        step.a < answers.size() && answers[step.a] >= 0 ? pool.At(answers[step.a]) : 1;
    switch (step.kind) {
      case Step::kAllocate:
        answers.push_back(pool.Offset(CorePoolAllocate(pool.get(), step.a, step.b)));
        break;
      case Step::kFree:
        answers.push_back(truth(CorePoolFree(pool.get(), earlier)));
        break;
      case Step::kReserve:
        answers.push_back(
            pool.Offset(reinterpret_cast<uint64_t>(CorePoolReserve(pool.get(), step.a))));
        break;
      case Step::kRelease:
        answers.push_back(truth(CorePoolRelease(pool.get(), reinterpret_cast<void*>(earlier))));
        break;
      case Step::kCarveTop:
        answers.push_back(pool.Offset(CorePoolCarveTop(pool.get(), step.a, step.b)));
        break;
      case Step::kCarvePages:
        answers.push_back(
            pool.Offset(reinterpret_cast<uint64_t>(CorePoolCarvePages(pool.get(), step.a))));
        break;
      case Step::kCarveAt:
        answers.push_back(truth(CorePoolCarveAt(pool.get(), pool.At(step.a), step.b)));
        break;
      case Step::kReturn:
        answers.push_back(truth(CorePoolReturnCarved(pool.get(), pool.At(step.a))));
        break;
    }
  }
  return answers;
}

struct PoolCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<TestPool::Range> free;    // the free ranges after the steps
  std::vector<TestPool::Block> blocks;  // the outstanding allocations, in order
};

void PrintTo(const PoolCase& pool_case, std::ostream* out) { *out << pool_case.name; }

class CorePoolRules : public testing::TestWithParam<PoolCase> {};

TEST_P(CorePoolRules, AnswerAndLeaveTheBooksAsTheRulesSay) {
  TestPool pool;
  const std::vector<Step>& steps = GetParam().steps;
  const std::vector<int64_t> answers = RunSteps(pool, steps);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(answers[i], steps[i].answer) << "step " << i;
  }
  EXPECT_EQ(pool.FreeRanges(), GetParam().free);
  EXPECT_EQ(pool.Blocks(), GetParam().blocks);
}

constexpr int64_t kEnd = static_cast<int64_t>(kPoolSize);

INSTANTIATE_TEST_SUITE_P(
    Requests, CorePoolRules,
    testing::Values(
        PoolCase{
            "ZeroAndOddSizesTakeWholeUnits",
            {Allocate(kBootData, 0, 0), Allocate(kBootData, 1, 8), Allocate(kBootData, 9, 16),
             Reserve(0, 32), Reserve(15, 40), Allocate(kOem, 7, 56)},
            {{64, kPoolSize - 64}},
            {{0, 8, 0, kBootData}, {8, 8, 1, kBootData}, {16, 16, 9, kBootData}, {56, 8, 7, kOem}}},
        // The lowest free range that holds a request takes it, however small a later one fits.
        PoolCase{"FirstFitFromTheLowestAddress",
                 {Allocate(kBootData, 64, 0), Allocate(kBootData, 16, 64),
                  Allocate(kBootData, 64, 80), Allocate(kBootData, 8, 144), Free(1), Free(3),
                  Allocate(kBootData, 8, 64), Allocate(kBootData, 16, 144)},
                 {{72, 8}, {160, kPoolSize - 160}},
                 {{0, 64, 64, kBootData},
                  {80, 64, 64, kBootData},
                  {64, 8, 8, kBootData},
                  {144, 16, 16, kBootData}}},
        // A range given back joins the free ranges on either side, so that the whole can be
        // taken again by one request.
        PoolCase{
            "GiveBackMergesWithBothNeighbours",
            {Allocate(kBootData, 64, 0), Allocate(kBootData, 64, 64), Allocate(kBootData, 64, 128),
             Allocate(kBootData, 64, 192), Free(1), Free(2), Allocate(kBootData, 128, 64), Free(0),
             Free(6), Free(3), Allocate(kBootData, kPoolSize, 0)},
            {},
            {{0, kPoolSize, kPoolSize, kBootData}}},
        // UEFI gives each page one memory type: runtime pool starts on a page and keeps the rest
        // of its last page, and boot-time pool fills in below it.
        PoolCase{"RuntimeTypesTakeWholePagesOfTheirOwn",
                 {Allocate(kBootData, 24, 0), Allocate(kRuntimeData, 1, 4096),
                  Allocate(kBootData, 8, 24), Allocate(kRuntimeCode, kPage + 1, 8192),
                  Allocate(kBootData, kPage - 32, 32), Allocate(kBootData, 8, 16384)},
                 {{16392, kPoolSize - 16392}},
                 {{0, 24, 24, kBootData},
                  {4096, kPage, 1, kRuntimeData},
                  {24, 8, 8, kBootData},
                  {8192, 2 * kPage, kPage + 1, kRuntimeCode},
                  {32, kPage - 32, kPage - 32, kBootData},
                  {16384, 8, 8, kBootData}}},
        // Carving takes from the top of the highest free range that holds it, so that pool
        // addresses stay where they would be without it.
        PoolCase{
            "CarvingTakesFromTheTopAndLeavesThePoolAlone",
            {Reserve(0xF0, 0), CarveTop(128, 64, kEnd - 128), CarvePages(0, kEnd - 2 * kPage),
             CarvePages(kPage + 8, kEnd - 4 * kPage), CarveTop(24, 4096, kEnd - kPage),
             Allocate(kRuntimeData, 64, 4096), Allocate(kBootData, 16, 0xF0)},
            {{0x100, kPage - 0x100}, {2 * kPage, 2 * kPage}, {kEnd - kPage + 24, kPage - 24 - 128}},
            {{4096, kPage, 64, kRuntimeData}, {0xF0, 16, 16, kBootData}}},
        PoolCase{"CarvedRangesGoBackMergedAndExactCarvesTakeFreeRangesOnly",
                 {CarveTop(kPage, kPage, kEnd - kPage), CarveAt(64, 64), CarveAt(96, 64, false),
                  CarveAt(4, 8, false), Allocate(kBootData, 64, 0), Allocate(kBootData, 8, 128),
                  Return(64), Return(64, false), Return(kEnd - kPage), Allocate(kBootData, 64, 64)},
                 {{136, kPoolSize - 136}},
                 {{0, 64, 64, kBootData}, {128, 8, 8, kBootData}, {64, 64, 64, kBootData}}},
        // A give-back of what is not outstanding, or of the wrong kind, changes nothing.
        PoolCase{"GiveBacksOfAnythingElseAreRefused",
                 {Allocate(kBootData, 32, 0), Reserve(16, 32), CarveTop(64, 8, kEnd - 64),
                  Free(1, false), Release(0, false), Return(0, false), Return(32, false), Free(0),
                  Free(0, false), Release(1), Release(1, false)},
                 {{0, kPoolSize - 64}},
                 {}},
        PoolCase{"RequestsLargerThanThePoolOrNotInItsUnitsFail",
                 {Allocate(kBootData, kPoolSize + 1, kFails),
                  Allocate(kRuntimeData, kPoolSize - 8, 0), Free(1),
                  Allocate(kBootData, ~uint64_t{0} - 100, kFails), Reserve(~uint64_t{0}, kFails),
                  CarveTop(kPoolSize + 8, 8, kFails), CarveTop(0, 8, kFails),
                  CarveTop(12, 8, kFails), CarveTop(16, 12, kFails), CarveTop(16, 24, kFails),
                  CarvePages(kPoolSize + 1, kFails), CarvePages(~uint64_t{0}, kFails)},
                 {{0, kPoolSize}},
                 {}}),
    [](const testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

constexpr uint64_t kLead = BOARD_RUNTIME_POOL_LEAD;

// With a runtime lead, runtime blocks start that far past a page boundary, still on pages of
// their own that the lead counts in (a block that fills its pages to the byte but for the lead
// takes no more); other types are as without it. A freed runtime block gives its pages back whole.
TEST(CorePool, ARuntimeLeadStartsRuntimeBlocksPastTheirPageOnPagesOfTheirOwn) {
  TestPool pool;
  ASSERT_TRUE(CorePoolSetRuntimeLead(pool.get(), kLead));
  const std::vector<Step> steps = {
      Allocate(kBootData, 24, 0),
      Allocate(kRuntimeData, 1, kPage + kLead),
      Allocate(kRuntimeCode, kPage - kLead, 2 * kPage + kLead),
      Allocate(kRuntimeData, kPage - kLead + 1, 3 * kPage + kLead),
      Allocate(kBootData, 8, 24),
      Allocate(kRuntimeData, 0, 5 * kPage + kLead),
      Free(3),
      Allocate(kRuntimeData, 2 * kPage - kLead, 3 * kPage + kLead),
  };
  const std::vector<int64_t> answers = RunSteps(pool, steps);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(answers[i], steps[i].answer) << "step " << i;
  EXPECT_EQ(pool.Blocks(),
            (std::vector<TestPool::Block>{
                {0, 24, 24, kBootData},
                {kPage + kLead, kPage, 1, kRuntimeData, kLead},
                {2 * kPage + kLead, kPage, kPage - kLead, kRuntimeCode, kLead},
                {24, 8, 8, kBootData},
                {5 * kPage + kLead, kPage, 0, kRuntimeData, kLead},
                {3 * kPage + kLead, 2 * kPage, 2 * kPage - kLead, kRuntimeData, kLead},
            }));
  EXPECT_EQ(pool.FreeRanges(),
            (std::vector<TestPool::Range>{{32, kPage - 32}, {6 * kPage, kPoolSize - 6 * kPage}}));
  EXPECT_EQ(CorePoolFree(pool.get(), pool.At(kPage)), FALSE) << "the page start is no block";

  // What SMM keeps after End of DXE is every page a runtime block took, its lead included.
  CORE_POOL_RANGE ranges[4] = {};
  ASSERT_EQ(CorePoolRuntimeRanges(pool.get(), ranges, std::size(ranges)), 4u);
  EXPECT_EQ(ranges[0].Address, pool.At(kPage));
  EXPECT_EQ(ranges[0].Length, kPage);
  EXPECT_EQ(ranges[3].Address, pool.At(3 * kPage));
  EXPECT_EQ(ranges[3].Length, 2 * kPage);
  // Its lead holds the fill, as the slack after it does.
  EXPECT_TRUE(std::all_of(pool.bytes(kPage), pool.bytes(kPage + kLead),
                          [](uint8_t b) { return b == kFill; }));

  // Freed, every block's pages go back: the pool is whole again.
  for (const TestPool::Block& block : pool.Blocks()) {
    ASSERT_TRUE(CorePoolFree(pool.get(), pool.At(block.offset)));
  }
  EXPECT_EQ(pool.FreeRanges(), (std::vector<TestPool::Range>{{0, kPoolSize}}));
}

// A lead is whole units below a page; any other is refused and the one set stays.
TEST(CorePool, ARuntimeLeadIsWholeUnitsBelowAPage) {
  TestPool pool;
  ASSERT_TRUE(CorePoolSetRuntimeLead(pool.get(), kPage - 8));
  for (const uint64_t lead : {uint64_t{4}, uint64_t{12}, kPage, kPage + 8}) {
    EXPECT_FALSE(CorePoolSetRuntimeLead(pool.get(), lead)) << lead;
  }
  EXPECT_EQ(pool.Offset(CorePoolAllocate(pool.get(), kRuntimeData, 8)), int64_t(kPage - 8));
  ASSERT_TRUE(CorePoolSetRuntimeLead(pool.get(), 0));
  EXPECT_EQ(pool.Offset(CorePoolAllocate(pool.get(), kRuntimeData, 8)), int64_t(kPage));
}

// The allocation order survives frees in the middle: the report lists blocks as they were made.
TEST(CorePool, KeepsAllocationsInTheOrderTheyWereMade) {
  TestPool pool;
  std::vector<uint64_t> made;
  for (uint64_t size = 8; size <= 64; size += 8) {
    made.push_back(CorePoolAllocate(pool.get(), kBootData, size));
  }
  ASSERT_TRUE(CorePoolFree(pool.get(), made[2]));
  ASSERT_TRUE(CorePoolFree(pool.get(), made[5]));
  const uint64_t again = CorePoolAllocate(pool.get(), kOem, 24);
  EXPECT_EQ(again, made[2]) << "first fit takes the lowest hole";
  std::vector<uint64_t> listed;
  for (const TestPool::Block& block : pool.Blocks()) listed.push_back(pool.At(block.offset));
  EXPECT_EQ(listed,
            (std::vector<uint64_t>{made[0], made[1], made[3], made[4], made[6], made[7], again}));
  EXPECT_EQ(CorePoolFindAllocation(pool.get(), made[5]), nullptr) << "freed";
  const CORE_POOL_BLOCK* found = CorePoolFindAllocation(pool.get(), again);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Type, kOem);
  EXPECT_EQ(found->Size, 24u);
}

// Once DXE has ended SMM may reach only runtime memory: each outstanding runtime block on every
// page it took, a 0-byte one included (it owns its page), in the order made; a freed one is gone,
// as are boot-services and OEM blocks. A short array takes what fits and learns how many there are.
TEST(CorePool, RuntimeRangesAreTheRuntimeBlocksOnTheirWholePages) {
  TestPool pool;
  const uint64_t boot = CorePoolAllocate(pool.get(), kBootData, 100);
  const uint64_t data = CorePoolAllocate(pool.get(), kRuntimeData, kPage + 1);
  const uint64_t freed = CorePoolAllocate(pool.get(), kRuntimeCode, 16);
  const uint64_t empty = CorePoolAllocate(pool.get(), kRuntimeData, 0);
  const uint64_t code = CorePoolAllocate(pool.get(), kRuntimeCode, 3 * kPage);
  CorePoolAllocate(pool.get(), kOem, 8);
  ASSERT_NE(boot, 0u);
  ASSERT_TRUE(CorePoolFree(pool.get(), freed));

  using Span = std::pair<uint64_t, uint64_t>;
  CORE_POOL_RANGE ranges[4] = {};
  ASSERT_EQ(CorePoolRuntimeRanges(pool.get(), ranges, std::size(ranges)), 3u);
  const auto as_pair = [](const CORE_POOL_RANGE& range) {
    return Span(range.Address, range.Length);
  };
  EXPECT_EQ(as_pair(ranges[0]), Span(data, 2 * kPage));
  EXPECT_EQ(as_pair(ranges[1]), Span(empty, kPage));
  EXPECT_EQ(as_pair(ranges[2]), Span(code, 3 * kPage));

  CORE_POOL_RANGE first = {};
  EXPECT_EQ(CorePoolRuntimeRanges(pool.get(), &first, 1), 3u);
  EXPECT_EQ(as_pair(first), Span(data, 2 * kPage));
  EXPECT_EQ(CorePoolRuntimeRanges(pool.get(), nullptr, 0), 3u);
}

// UEFI leaves pool contents undefined: an allocation and a freed block hold the fill, a
// reservation and carved pages zeros, a carved range what it held.
TEST(CorePool, WritesTheFillOverAllocationsAndZerosOverReservations) {
  TestPool pool;
  auto all = [&](int64_t offset, uint64_t size, uint8_t value) {
    return std::all_of(pool.bytes(offset), pool.bytes(offset) + size,
                       [&](uint8_t byte) { return byte == value; });
  };
  const int64_t block = pool.Offset(CorePoolAllocate(pool.get(), kBootData, 20));
  EXPECT_TRUE(all(block, 24, kFill)) << "the slack too";
  const int64_t reserved = pool.Offset(reinterpret_cast<uint64_t>(CorePoolReserve(pool.get(), 20)));
  EXPECT_TRUE(all(reserved, 24, 0));
  const int64_t carved = pool.Offset(CorePoolCarveTop(pool.get(), 64, 8));
  EXPECT_TRUE(all(carved, 64, kUntouched));
  const int64_t pages = pool.Offset(reinterpret_cast<uint64_t>(CorePoolCarvePages(pool.get(), 1)));
  EXPECT_TRUE(all(pages, kPage, 0)) << "whole pages";
  std::fill(pool.bytes(block), pool.bytes(block) + 24, 0);
  ASSERT_TRUE(CorePoolFree(pool.get(), pool.At(block)));
  EXPECT_TRUE(all(block, 24, kFill)) << "freed";
  ASSERT_TRUE(CorePoolRelease(pool.get(), pool.bytes(reserved)));
  EXPECT_TRUE(all(reserved, 24, 0)) << "a released reservation is left as it is";
  EXPECT_TRUE(all(reserved + 24, 64, kUntouched)) << "never handed out";
}

TEST(CorePool, HandedEndIsTheHighestEndOfABlockMade) {
  TestPool pool;
  EXPECT_EQ(pool->HandedEnd, pool.base());
  const uint64_t first = CorePoolAllocate(pool.get(), kBootData, 100);
  CorePoolReserve(pool.get(), 8);
  CorePoolCarveTop(pool.get(), 64, 8);
  EXPECT_EQ(pool->HandedEnd, pool.base() + 112) << "carving is not a block";
  ASSERT_TRUE(CorePoolFree(pool.get(), first));
  CorePoolAllocate(pool.get(), kBootData, 8);
  EXPECT_EQ(pool->HandedEnd, pool.base() + 112) << "what was handed out once counts";
}

// The caller's tables bound what the books hold: a call that needs one more entry answers as a
// full pool does, and leaves the books as they were.
struct FullTableRow {
  std::string name;
  Capacities capacities;
  std::vector<Step> steps;  // the last one fails for want of an entry
};

void PrintTo(const FullTableRow& row, std::ostream* out) { *out << row.name; }

class CorePoolFullTables : public testing::TestWithParam<FullTableRow> {};

TEST_P(CorePoolFullTables, AnswerFailureAndLeaveTheBooksAlone) {
  TestPool pool(GetParam().capacities);
  std::vector<Step> steps = GetParam().steps;
  const Step last = steps.back();
  steps.pop_back();
  const std::vector<int64_t> answers = RunSteps(pool, steps);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(answers[i], steps[i].answer) << i;
  const std::vector<TestPool::Range> free = pool.FreeRanges();
  const std::vector<TestPool::Block> blocks = pool.Blocks();
  const UINTN reserved = pool->ReservedCount;
  const UINTN carved = pool->CarvedCount;
  EXPECT_EQ(RunSteps(pool, {last})[0], kFails);
  EXPECT_EQ(pool.FreeRanges(), free);
  EXPECT_EQ(pool.Blocks(), blocks);
  EXPECT_EQ(pool->ReservedCount, reserved);
  EXPECT_EQ(pool->CarvedCount, carved);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, CorePoolFullTables,
    testing::Values(FullTableRow{"Allocations",
                                 {.free = 8, .blocks = 2, .reserved = 8, .carved = 8},
                                 {Allocate(kBootData, 8, 0), Allocate(kBootData, 8, 8),
                                  Allocate(kBootData, 8, 0)}},
                    FullTableRow{"Reservations",
                                 {.free = 8, .blocks = 8, .reserved = 1, .carved = 8},
                                 {Reserve(8, 0), Reserve(8, 0)}},
                    FullTableRow{"CarvedRanges",
                                 {.free = 8, .blocks = 8, .reserved = 8, .carved = 1},
                                 {CarvePages(0, kEnd - kPage), CarveTop(8, 8, 0)}},
                    FullTableRow{"CarvedAtAnExactRange",
                                 {.free = 8, .blocks = 8, .reserved = 8, .carved = 1},
                                 {CarvePages(0, kEnd - kPage), CarveAt(64, 8)}},
                    // A runtime block behind a boot-time one leaves a free range below its page:
                    // one more free entry, which a table of one does not have.
                    FullTableRow{"FreeRangesForAnAlignedAllocation",
                                 {.free = 1, .blocks = 8, .reserved = 8, .carved = 8},
                                 {Allocate(kBootData, 8, 0), Allocate(kRuntimeData, 8, 0)}},
                    FullTableRow{"FreeRangesForACarveFromTheMiddle",
                                 {.free = 1, .blocks = 8, .reserved = 8, .carved = 8},
                                 {CarveAt(64, 8)}}),
    [](const testing::TestParamInfo<FullTableRow>& info) { return info.param.name; });

// Requests the pool cannot hold, until it has nothing left, answer failure every time; what was
// given back is taken again.
TEST(CorePool, AFullPoolAnswersFailureUntilSomethingIsGivenBack) {
  TestPool pool({.free = 64, .blocks = 1024, .reserved = 64, .carved = 16});
  std::vector<uint64_t> taken;
  while (const uint64_t block = CorePoolAllocate(pool.get(), kBootData, 56)) taken.push_back(block);
  EXPECT_EQ(taken.size(), kPoolSize / 56);
  EXPECT_EQ(CorePoolFreeBytes(pool.get()), kPoolSize % 56);
  EXPECT_EQ(CorePoolAllocate(pool.get(), kBootData, 56), 0u);
  EXPECT_EQ(CorePoolReserve(pool.get(), 56), nullptr);
  EXPECT_EQ(CorePoolCarvePages(pool.get(), 0), nullptr);
  EXPECT_EQ(CorePoolAllocate(pool.get(), kRuntimeData, 1), 0u);
  ASSERT_TRUE(CorePoolFree(pool.get(), taken[3]));
  EXPECT_EQ(CorePoolAllocate(pool.get(), kBootData, 56), taken[3]);
}

// A range given back that touches no free range needs a free entry; with none left it stays out
// of the pool rather than being handed out twice or overrunning the table.
TEST(CorePool, AGiveBackWithTheFreeTableFullIsNeverHandedOutTwice) {
  TestPool pool({.free = 1, .blocks = 8, .reserved = 8, .carved = 8});
  const uint64_t first = CorePoolAllocate(pool.get(), kBootData, 8);
  const uint64_t second = CorePoolAllocate(pool.get(), kBootData, 8);
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(CorePoolFree(pool.get(), first)) << "the allocation is given back all the same";
  EXPECT_EQ(pool.FreeRanges(), (std::vector<TestPool::Range>{{16, kPoolSize - 16}}));
  for (uint64_t block; (block = CorePoolAllocate(pool.get(), kBootData, 8)) != 0;) {
    ASSERT_NE(block, first);
  }
  EXPECT_TRUE(CorePoolFree(pool.get(), second)) << "merges with nothing either";
}

// Hooks see each range the pool opens before it writes and closes after, and an Open that says
// the bytes hold the fill already spares the write.
struct HookCall {
  bool open;
  CORE_POOL_USE use;
  uint64_t address;
  uint64_t length;
  friend bool operator==(const HookCall&, const HookCall&) = default;
};

struct HookLog {
  std::vector<HookCall> calls;
  BOOLEAN holds_fill = FALSE;
};

BOOLEAN RecordOpen(VOID* context, CORE_POOL_USE use, UINT64 address, UINT64 length) {
  auto* log = static_cast<HookLog*>(context);
  log->calls.push_back({true, use, address, length});
  return log->holds_fill;
}

VOID RecordClose(VOID* context, UINT64 address, UINT64 length) {
  static_cast<HookLog*>(context)->calls.push_back({false, CorePoolUseAllocation, address, length});
}

TEST(CorePool, HooksOpenWhatThePoolWritesAndCloseWhatNobodyMayTouch) {
  HookLog log;
  const CORE_POOL_HOOKS hooks = {&log, RecordOpen, RecordClose};
  TestPool pool({}, kPoolSize, &hooks);
  const uint64_t base = pool.base();
  const uint64_t block = CorePoolAllocate(pool.get(), kBootData, 13);
  void* reserved = CorePoolReserve(pool.get(), 8);
  const uint64_t carved = CorePoolCarveTop(pool.get(), 64, 8);
  ASSERT_TRUE(CorePoolFree(pool.get(), block));
  ASSERT_TRUE(CorePoolRelease(pool.get(), reserved));
  ASSERT_TRUE(CorePoolReturnCarved(pool.get(), carved));
  EXPECT_EQ(log.calls, (std::vector<HookCall>{
                           {true, CorePoolUseAllocation, base, 16},
                           {false, CorePoolUseAllocation, base + 13, 3},
                           {true, CorePoolUseReservation, base + 16, 8},
                           {false, CorePoolUseAllocation, base + 24, 0},
                           {true, CorePoolUseCarving, base + kPoolSize - 64, 64},
                           {true, CorePoolUseFreeing, base, 16},
                           {false, CorePoolUseAllocation, base, 16},
                           {false, CorePoolUseAllocation, base + 16, 8},
                           {false, CorePoolUseAllocation, base + kPoolSize - 64, 64},
                       }));

  // A runtime block's lead is closed as its slack is, and its pages open and close whole.
  log.calls.clear();
  ASSERT_TRUE(CorePoolSetRuntimeLead(pool.get(), kLead));
  const uint64_t runtime = CorePoolAllocate(pool.get(), kRuntimeData, 100);
  ASSERT_EQ(runtime, base + kLead);
  ASSERT_TRUE(CorePoolFree(pool.get(), runtime));
  EXPECT_EQ(log.calls, (std::vector<HookCall>{
                           {true, CorePoolUseAllocation, base, kPage},
                           {false, CorePoolUseAllocation, base, kLead},
                           {false, CorePoolUseAllocation, runtime + 100, kPage - kLead - 100},
                           {true, CorePoolUseFreeing, base, kPage},
                           {false, CorePoolUseAllocation, base, kPage},
                       }));
  ASSERT_TRUE(CorePoolSetRuntimeLead(pool.get(), 0));

  log.holds_fill = TRUE;
  std::fill(pool.bytes(0), pool.bytes(32), uint8_t{0x11});
  const int64_t again = pool.Offset(CorePoolAllocate(pool.get(), kBootData, 32));
  ASSERT_EQ(again, 0);
  EXPECT_TRUE(std::all_of(pool.bytes(0), pool.bytes(32), [](uint8_t b) { return b == 0x11; }))
      << "left for the hook to vouch for";
}

}  // namespace
