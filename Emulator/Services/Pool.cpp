// The emulated platform's pools over the platform core's books.
#include <algorithm>
#include <cstring>
#include <stdexcept>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/AsanPoisoning.h"
#include "Emulator/Services/FillCheckingZero.h"
#include "Emulator/Services/Pool.h"

namespace emu {
namespace {

// Every entry the core could need to give a range back merged with nothing (see
// CORE_POOL_STORAGE).
size_t MaxFree(size_t max_carved) { return 2 * Pool::kMaxBlocks + max_carved + 1; }

template <typename Entry>
void Load(const std::vector<Entry>& entries, Entry* table, UINTN& count, UINTN capacity) {
  if (entries.size() > capacity) throw std::length_error("books larger than the pool's tables");
  std::copy(entries.begin(), entries.end(), table);
  count = entries.size();
}

}  // namespace

Pool::Pool(uint64_t base, size_t size, uint8_t fill, bool already_poisoned)
    : base_(base),
      size_(size),
      max_carved_(size / BOARD_PAGE_SIZE + kExtraCarved),
      hooks_{this, &Pool::Open, &Pool::Close},
      free_(std::make_unique_for_overwrite<CORE_POOL_RANGE[]>(MaxFree(max_carved_))),
      allocated_(std::make_unique_for_overwrite<CORE_POOL_BLOCK[]>(kMaxBlocks)),
      reserved_(std::make_unique_for_overwrite<CORE_POOL_RANGE[]>(kMaxBlocks)),
      carved_(std::make_unique_for_overwrite<CORE_POOL_RANGE[]>(max_carved_)) {
  const CORE_POOL_STORAGE storage = {free_.get(),   MaxFree(max_carved_), allocated_.get(),
                                     kMaxBlocks,    reserved_.get(),      kMaxBlocks,
                                     carved_.get(), max_carved_};
  CorePoolInitialize(&core_, &storage, base, size, fill, &hooks_);
  if (already_poisoned) return;
  for (UINTN index = 0; index < core_.FreeCount; ++index) {
    Poison(core_.Free[index].Address, core_.Free[index].Length);
  }
}

Pool::~Pool() {
  if (!leave_poisoned_) Unpoison(base_, size_);
}

BOOLEAN Pool::Open(VOID* context, CORE_POOL_USE use, UINT64 address, UINT64 length) {
  auto* pool = static_cast<Pool*>(context);
  Unpoison(address, length);
  switch (use) {
    case CorePoolUseAllocation:
      return pool->TakePrefilled(address, length);
    case CorePoolUseReservation:
      pool->TakePrefilled(address, length);
      return FALSE;
    case CorePoolUseCarving:
      pool->ClearPrefilled(address, length);
      return FALSE;
    case CorePoolUseFreeing:
      return FALSE;
  }
  return FALSE;
}

VOID Pool::Close(VOID* context, UINT64 address, UINT64 length) {
  (void)context;
  Poison(address, length);
}

std::optional<uint64_t> Pool::Allocate(EFI_MEMORY_TYPE type, size_t size) {
  const UINT64 address = CorePoolAllocate(&core_, static_cast<UINT32>(type), size);
  if (address == 0) return std::nullopt;
  return address;
}

bool Pool::Free(uint64_t address) { return CorePoolFree(&core_, address); }

void Pool::SetRuntimeLead(uint64_t lead) {
  if (!CorePoolSetRuntimeLead(&core_, lead)) {
    throw std::invalid_argument("a runtime lead is whole pool units below a page");
  }
}

std::optional<bool> Pool::RefillCheckingZero(uint64_t address, size_t offset) {
  const CORE_POOL_BLOCK* block = CorePoolFindAllocation(&core_, address);
  if (block == nullptr) return std::nullopt;
  const size_t lead = block->Lead;
  const size_t taken = block->Taken;
  const size_t size = block->Size;
  const size_t slack = taken - lead - size;
  auto* bytes = reinterpret_cast<uint8_t*>(address);
  bool zero = true;
  if (offset < size) zero = FillCheckingZero(bytes + offset, size - offset, core_.Fill);
  std::memset(bytes, core_.Fill, std::min(offset, size));
  // The lead before the allocation and the slack after it are the pool's own, poisoned under
  // AddressSanitizer; they hold the fill since Allocate but for a write outside the block.
  Unpoison(address - lead, lead);
  std::memset(bytes - lead, core_.Fill, lead);
  Poison(address - lead, lead);
  Unpoison(address + size, slack);
  std::memset(bytes + size, core_.Fill, slack);
  Poison(address + size, slack);
  TakePrefilled(address - lead, taken);
  prefilled_.push_back({address - lead, taken});
  return zero;
}

bool Pool::TakePrefilled(uint64_t address, size_t size) {
  bool inside = false;
  const uint64_t end = address + size;
  for (size_t i = 0; i < prefilled_.size();) {
    const MappedMemory::Range range = prefilled_[i];
    const uint64_t range_end = range.address + range.size;
    if (end <= range.address || address >= range_end) {
      ++i;
      continue;
    }
    inside = inside || (address >= range.address && end <= range_end);
    const bool below = range.address < address;
    const bool above = end < range_end;
    if (below) prefilled_[i].size = address - range.address;
    if (above && below) prefilled_.push_back({end, range_end - end});
    if (above && !below) prefilled_[i] = {end, range_end - end};
    if (!above && !below) {
      prefilled_.erase(prefilled_.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return inside;
}

void Pool::ClearPrefilled(uint64_t address, size_t size) {
  for (const MappedMemory::Range& range : prefilled_) {
    const uint64_t begin = std::max(address, range.address);
    const uint64_t end = std::min(address + size, range.address + range.size);
    if (begin < end) std::memset(reinterpret_cast<void*>(begin), 0, end - begin);
  }
  TakePrefilled(address, size);
}

void* Pool::Reserve(size_t size) {
  void* reservation = TryReserve(size);
  if (reservation == nullptr) throw std::length_error("the emulated platform's memory is full");
  return reservation;
}

void* Pool::TryReserve(size_t size) { return CorePoolReserve(&core_, size); }

bool Pool::Release(const void* reservation) { return CorePoolRelease(&core_, reservation); }

std::optional<uint64_t> Pool::CarveTop(size_t size, size_t alignment) {
  if (size == 0 || size % BOARD_POOL_ALIGNMENT != 0 || alignment % BOARD_POOL_ALIGNMENT != 0 ||
      (alignment & (alignment - 1)) != 0) {
    throw std::invalid_argument("carved ranges are whole, aligned units of the pool");
  }
  const UINT64 start = CorePoolCarveTop(&core_, size, alignment);
  if (start == 0) return std::nullopt;
  ever_carved_.push_back({start, size});
  return start;
}

std::optional<MappedMemory::Range> Pool::CarvePages(size_t size) {
  const void* pages = CorePoolCarvePages(&core_, size);
  if (pages == nullptr) return std::nullopt;
  // The newest carved range is the last.
  const MappedMemory::Range carved{reinterpret_cast<uint64_t>(pages),
                                   core_.Carved[core_.CarvedCount - 1].Length};
  ever_carved_.push_back(carved);
  return carved;
}

bool Pool::ReturnCarved(uint64_t address) { return CorePoolReturnCarved(&core_, address); }

bool Pool::CarveAt(uint64_t address, size_t size) {
  if (!CorePoolCarveAt(&core_, address, size)) return false;
  ever_carved_.push_back({address, size});
  return true;
}

bool Pool::ForgetCarved(uint64_t address) {
  UINT64 length = 0;
  if (!CorePoolForgetCarved(&core_, address, &length)) return false;
  forgotten_.push_back({address, length});
  return true;
}

std::vector<PoolAllocation> Pool::allocations() const {
  std::vector<PoolAllocation> result;
  result.reserve(core_.AllocatedCount);
  for (UINTN index = 0; index < core_.AllocatedCount; ++index) {
    const CORE_POOL_BLOCK& block = core_.Allocated[index];
    result.push_back({static_cast<EFI_MEMORY_TYPE>(block.Type), block.Size, block.Address});
  }
  return result;
}

std::vector<MappedMemory::Range> Pool::RuntimeRanges() const {
  std::vector<CORE_POOL_RANGE> ranges(CorePoolRuntimeRanges(&core_, nullptr, 0));
  CorePoolRuntimeRanges(&core_, ranges.data(), ranges.size());
  std::vector<MappedMemory::Range> result;
  result.reserve(ranges.size());
  for (const CORE_POOL_RANGE& range : ranges) result.push_back({range.Address, range.Length});
  return result;
}

size_t Pool::free_bytes() const { return CorePoolFreeBytes(&core_); }

std::vector<MappedMemory::Range> Pool::written_ranges() const {
  std::vector<MappedMemory::Range> handed_out;
  handed_out.reserve(1 + ever_carved_.size());
  if (core_.HandedEnd != base_) handed_out.push_back({base_, core_.HandedEnd - base_});
  handed_out.insert(handed_out.end(), ever_carved_.begin(), ever_carved_.end());
  std::vector<MappedMemory::Range> ranges;
  ranges.reserve(handed_out.size() + prefilled_.size());
  auto add = [&](const MappedMemory::Range& part) { ranges.push_back(part); };
  // Less what is kept beyond the pool, wherever an earlier block overlapped it.
  for (const MappedMemory::Range& range : handed_out) {
    ForEachUncovered(range, {forgotten_}, add);
  }
  // Prefilled bytes that books gone back to (Restore) no longer reach hold the fill all the same.
  for (const MappedMemory::Range& filled : prefilled_) {
    ForEachUncovered(filled, {handed_out, forgotten_}, add);
  }
  return ranges;
}

Pool::Books Pool::books() const {
  return {core_.HandedEnd,
          {core_.Free, core_.Free + core_.FreeCount},
          {core_.Allocated, core_.Allocated + core_.AllocatedCount},
          {core_.Reserved, core_.Reserved + core_.ReservedCount},
          {core_.Carved, core_.Carved + core_.CarvedCount},
          ever_carved_,
          forgotten_};
}

void Pool::Restore(const Books& books) {
  Load(books.free, core_.Free, core_.FreeCount, core_.FreeCapacity);
  Load(books.allocated, core_.Allocated, core_.AllocatedCount, core_.AllocatedCapacity);
  Load(books.reserved, core_.Reserved, core_.ReservedCount, core_.ReservedCapacity);
  Load(books.carved, core_.Carved, core_.CarvedCount, core_.CarvedCapacity);
  core_.HandedEnd = books.handed_end;
  ever_carved_ = books.ever_carved;
  forgotten_ = books.forgotten;
}

}  // namespace emu
