// Host mappings and pools of the emulated platform.
#include <immintrin.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/Arena.h"

namespace emu {
namespace {

// The bytes a block of `size` takes from the free ranges (at most SIZE_MAX - Pool::kAlignment).
size_t BlockSize(size_t size) {
  return std::max(Pool::kAlignment, (size + Pool::kAlignment - 1) & ~size_t{Pool::kAlignment - 1});
}

// AddressSanitizer's view of pool memory (no-ops in any other build). ASan tracks 8-byte
// granules, the pool's alignment unit, and a poisoned range that starts inside one keeps the
// granule's bytes before it addressable, so the red zone after a block starts at its last byte.
void Poison(uint64_t address, size_t size) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(address), size);
}

void Unpoison(uint64_t address, size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(address), size);
}

// Whether `bytes` were all zero, read in the pass that writes `fill` over them. The name buffer's
// 64 KiB go through here on every boot; one pass of 32-byte loads and stores costs about what the
// store alone would, where a comparison and then a fill would be two passes.
__attribute__((target("avx2"))) bool FillCheckingZeroWide(uint8_t* bytes, size_t size,
                                                          uint8_t fill) {
  // Bytewise up to a cache line, so that no load or store of the loop splits one.
  uint8_t seen_bytes = 0;
  size_t at = 0;
  for (; at < size && (reinterpret_cast<uintptr_t>(bytes + at) & 63) != 0; ++at) {
    seen_bytes |= bytes[at];
    bytes[at] = fill;
  }
  const __m256i pattern = _mm256_set1_epi8(static_cast<char>(fill));
  __m256i seen = _mm256_setzero_si256();
  for (; size - at >= 64; at += 64) {
    auto* lanes = reinterpret_cast<__m256i*>(bytes + at);
    seen = _mm256_or_si256(seen,
                           _mm256_or_si256(_mm256_load_si256(lanes), _mm256_load_si256(lanes + 1)));
    _mm256_store_si256(lanes, pattern);
    _mm256_store_si256(lanes + 1, pattern);
  }
  for (; at < size; ++at) {
    seen_bytes |= bytes[at];
    bytes[at] = fill;
  }
  return _mm256_testz_si256(seen, seen) && seen_bytes == 0;
}

bool FillCheckingZero(uint8_t* bytes, size_t size, uint8_t fill) {
  if (__builtin_cpu_supports("avx2")) return FillCheckingZeroWide(bytes, size, fill);
  const bool zero = size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
  std::memset(bytes, fill, size);
  return zero;
}

// Calls `visit` with each part of `range` that no range of `holes` covers, lowest first.
template <typename Visit>
void ForEachUncovered(const MappedMemory::Range& range,
                      std::initializer_list<std::span<const MappedMemory::Range>> holes,
                      Visit visit) {
  uint64_t at = range.address;
  const uint64_t end = range.address + range.size;
  while (at < end) {
    uint64_t past = at;   // the end of a hole that covers `at`
    uint64_t next = end;  // the start of the lowest hole above `at`
    for (const std::span<const MappedMemory::Range> list : holes) {
      for (const MappedMemory::Range& hole : list) {
        if (hole.size == 0) continue;
        if (hole.address <= at && at - hole.address < hole.size) {
          past = std::max(past, hole.address + hole.size);
        } else if (hole.address > at) {
          next = std::min(next, hole.address);
        }
      }
    }
    if (past > at) {
      at = past;
      continue;
    }
    visit({at, next - at});
    at = next;
  }
}

}  // namespace

void ClearRanges(std::span<const MappedMemory::Range> ranges,
                 std::initializer_list<std::span<const MappedMemory::Range>> zero) {
  for (const MappedMemory::Range& range : ranges) {
    ForEachUncovered(range, zero, [](const MappedMemory::Range& part) {
      std::memset(reinterpret_cast<void*>(part.address), 0, part.size);
    });
  }
}

namespace {

// Mappings kept by Recycle, zeroed, for the next MappedMemory of their address and size. A
// platform has two at a time.
struct KeptMapping {
  void* base;
  uint64_t preferred_address;
  size_t size;
};
// Under AddressSanitizer a kept mapping is poisoned whole (but for pages its last owner kept in
// it), as a pool over it would poison its free space: a recycled mapping comes that way, so that
// no boot rewrites the shadow of tens of MiB twice.
std::vector<KeptMapping>& Kept() {
  static std::vector<KeptMapping> kept;
  return kept;
}

}  // namespace

MappedMemory::MappedMemory(uint64_t preferred_address, size_t size)
    : preferred_address_(preferred_address), size_(size) {
  std::vector<KeptMapping>& kept = Kept();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->preferred_address == preferred_address && it->size == size) {
      base_ = it->base;
      poisoned_ = kAddressSanitizer;
      kept.erase(it);
      return;
    }
  }
  constexpr int kProtection = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
  // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint, which is as good.
  base_ = ::mmap(reinterpret_cast<void*>(preferred_address), size, kProtection,
                 kFlags | MAP_FIXED_NOREPLACE, -1, 0);
  if (base_ == MAP_FAILED) base_ = ::mmap(nullptr, size, kProtection, kFlags, -1, 0);
  if (base_ == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "mapping emulated memory");
  }
}

MappedMemory::~MappedMemory() {
  if (!recycle_) {
    Unpoison(address(), size_);
    ::munmap(base_, size_);
    return;
  }
  Kept().push_back({base_, preferred_address_, size_});
}

void MappedMemory::Recycle(const std::vector<Range>& written) {
  for (const Range& range : written) {
    if (!Contains(range.address, range.size)) {
      throw std::invalid_argument("a written range outside the mapping");
    }
    Unpoison(range.address, range.size);
  }
  ClearRanges(written, {});
  for (const Range& range : written) Poison(range.address, range.size);
  recycle_ = true;
}

bool MappedMemory::Contains(uint64_t address, size_t size) const {
  const uint64_t base = this->address();
  if (address < base || address - base > size_) return false;
  if (size == 0) return address - base < size_;
  return size <= size_ - (address - base);
}

Pool::Pool(uint64_t base, size_t size, uint8_t fill, bool already_poisoned)
    : base_(base), size_(size), fill_(fill) {
  books_.written_end = base;
  const uint64_t aligned = (base + kAlignment - 1) & ~uint64_t{kAlignment - 1};
  if (size > aligned - base)
    books_.free[aligned] = (size - (aligned - base)) & ~size_t{kAlignment - 1};
  if (already_poisoned) return;
  for (const auto& [address, length] : books_.free) Poison(address, length);
}

Pool::~Pool() {
  if (!leave_poisoned_) Unpoison(base_, size_);
}

std::optional<uint64_t> Pool::Take(size_t taken, size_t alignment) {
  for (auto it = books_.free.begin(); it != books_.free.end(); ++it) {
    const auto [begin, length] = *it;
    const uint64_t start = (begin + alignment - 1) & ~uint64_t{alignment - 1};
    if (start - begin > length || length - (start - begin) < taken) continue;
    const uint64_t end = begin + length;
    // The range keeps its place in the sorted list whatever part of it is taken: it shrinks or
    // moves its start up, and only a cut from its middle adds an entry after it.
    if (start != begin) {
      it->second = start - begin;
      if (start + taken != end) books_.free.emplace(start + taken, end - (start + taken));
    } else if (start + taken != end) {
      *it = {start + taken, end - (start + taken)};
    } else {
      books_.free.erase(it);
    }
    books_.written_end = std::max(books_.written_end, start + taken);
    return start;
  }
  return std::nullopt;
}

void Pool::Give(uint64_t address, size_t size) {
  auto [it, inserted] = books_.free.emplace(address, size);
  (void)inserted;
  if (auto next = std::next(it);
      next != books_.free.end() && it->first + it->second == next->first) {
    it->second += next->second;
    books_.free.erase(next);
  }
  if (it != books_.free.begin()) {
    if (auto previous = std::prev(it); previous->first + previous->second == it->first) {
      previous->second += it->second;
      books_.free.erase(it);
    }
  }
}

std::optional<uint64_t> Pool::Allocate(EFI_MEMORY_TYPE type, size_t size) {
  if (size > SIZE_MAX - kPageSize) return std::nullopt;
  // UEFI gives each page one memory type (UEFI 2.x, 7.2: the memory map describes memory by
  // pages). Runtime pool therefore never shares a page with boot-time memory, which the
  // operating system takes back; that is also what lets the platform fence boot-time memory off
  // from SMM after End of DXE and leave runtime buffers reachable.
  const bool runtime = static_cast<uint32_t>(type) == EfiRuntimeServicesCode ||
                       static_cast<uint32_t>(type) == EfiRuntimeServicesData;
  const size_t taken =
      runtime ? (BlockSize(size) + kPageSize - 1) & ~size_t{kPageSize - 1} : BlockSize(size);
  const std::optional<uint64_t> address = Take(taken, runtime ? kPageSize : kAlignment);
  if (!address) return std::nullopt;
  Unpoison(*address, taken);
  if (!TakePrefilled(*address, taken)) {
    std::memset(reinterpret_cast<void*>(*address), fill_, taken);
  }
  Poison(*address + size, taken - size);
  books_.allocated[*address] = {taken, books_.next_sequence++, {type, size, *address}};
  return address;
}

std::optional<bool> Pool::RefillCheckingZero(uint64_t address, size_t offset) {
  const auto found = books_.allocated.find(address);
  if (found == books_.allocated.end()) return std::nullopt;
  const size_t taken = found->second.taken;
  const size_t size = found->second.allocation.size;
  auto* bytes = reinterpret_cast<uint8_t*>(address);
  bool zero = true;
  if (offset < size) zero = FillCheckingZero(bytes + offset, size - offset, fill_);
  std::memset(bytes, fill_, std::min(offset, size));
  // The slack after the allocation is the pool's own, poisoned under AddressSanitizer; it holds
  // the fill since Allocate but for an overrun into it.
  Unpoison(address + size, taken - size);
  std::memset(bytes + size, fill_, taken - size);
  Poison(address + size, taken - size);
  TakePrefilled(address, taken);
  prefilled_.push_back({address, taken});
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

bool Pool::Free(uint64_t address) {
  const auto found = books_.allocated.find(address);
  if (found == books_.allocated.end()) return false;
  const size_t taken = found->second.taken;
  books_.allocated.erase(found);
  Unpoison(address, taken);
  std::memset(reinterpret_cast<void*>(address), fill_, taken);
  Give(address, taken);
  Poison(address, taken);
  return true;
}

void* Pool::Reserve(size_t size) {
  void* reservation = TryReserve(size);
  if (reservation == nullptr) throw std::length_error("the emulated platform's memory is full");
  return reservation;
}

void* Pool::TryReserve(size_t size) {
  if (size > SIZE_MAX - kAlignment) return nullptr;
  const size_t taken = BlockSize(size);
  const std::optional<uint64_t> address = Take(taken, kAlignment);
  if (!address) return nullptr;
  Unpoison(*address, taken);
  TakePrefilled(*address, taken);
  std::memset(reinterpret_cast<void*>(*address), 0, taken);
  Poison(*address + size, taken - size);
  books_.reserved[*address] = taken;
  return reinterpret_cast<void*>(*address);
}

bool Pool::Release(const void* reservation) {
  const auto found = books_.reserved.find(reinterpret_cast<uint64_t>(reservation));
  if (found == books_.reserved.end()) return false;
  const auto [address, taken] = *found;
  books_.reserved.erase(found);
  Give(address, taken);
  Poison(address, taken);
  return true;
}

std::optional<uint64_t> Pool::CarveTop(size_t size, size_t alignment) {
  if (size == 0 || size % kAlignment != 0 || alignment % kAlignment != 0 ||
      (alignment & (alignment - 1)) != 0) {
    throw std::invalid_argument("carved ranges are whole, aligned units of the pool");
  }
  for (auto it = books_.free.rbegin(); it != books_.free.rend(); ++it) {
    const auto [begin, length] = *it;
    if (length < size) continue;
    const uint64_t end = begin + length;
    const uint64_t start = (end - size) & ~uint64_t{alignment - 1};
    if (start < begin) continue;
    books_.free.erase(begin);
    if (start != begin) books_.free[begin] = start - begin;
    if (start + size != end) books_.free[start + size] = end - (start + size);
    books_.carved[start] = size;
    books_.ever_carved.push_back({start, size});
    Unpoison(start, size);
    ClearPrefilled(start, size);
    return start;
  }
  return std::nullopt;
}

bool Pool::ReturnCarved(uint64_t address) {
  const auto found = books_.carved.find(address);
  if (found == books_.carved.end()) return false;
  const size_t size = found->second;
  books_.carved.erase(found);
  Give(address, size);
  Poison(address, size);
  return true;
}

bool Pool::CarveAt(uint64_t address, size_t size) {
  if (size == 0 || size % kAlignment != 0 || address % kAlignment != 0) return false;
  auto it = books_.free.upper_bound(address);
  if (it == books_.free.begin()) return false;
  --it;
  const auto [begin, length] = *it;
  if (address - begin > length || length - (address - begin) < size) return false;
  const uint64_t end = begin + length;
  books_.free.erase(it);
  if (address != begin) books_.free[begin] = address - begin;
  if (address + size != end) books_.free[address + size] = end - (address + size);
  books_.carved[address] = size;
  books_.ever_carved.push_back({address, size});
  Unpoison(address, size);
  ClearPrefilled(address, size);
  return true;
}

bool Pool::ForgetCarved(uint64_t address) {
  const auto found = books_.carved.find(address);
  if (found == books_.carved.end()) return false;
  books_.forgotten.push_back({address, found->second});
  books_.carved.erase(found);
  return true;
}

std::vector<PoolAllocation> Pool::allocations() const {
  std::vector<PoolAllocation> result;
  result.reserve(books_.allocated.size());
  for (const auto& [address, block] : books_.allocated) result.push_back(block.allocation);
  auto sequence = [this](const PoolAllocation& allocation) {
    return books_.allocated.find(allocation.address)->second.sequence;
  };
  std::sort(result.begin(), result.end(), [&](const PoolAllocation& a, const PoolAllocation& b) {
    return sequence(a) < sequence(b);
  });
  return result;
}

std::vector<MappedMemory::Range> Pool::written_ranges() const {
  std::vector<MappedMemory::Range> handed_out;
  handed_out.reserve(1 + books_.ever_carved.size());
  if (books_.written_end != base_) handed_out.push_back({base_, books_.written_end - base_});
  handed_out.insert(handed_out.end(), books_.ever_carved.begin(), books_.ever_carved.end());
  std::vector<MappedMemory::Range> ranges;
  ranges.reserve(handed_out.size() + prefilled_.size());
  auto add = [&](const MappedMemory::Range& part) { ranges.push_back(part); };
  // Less what is kept beyond the pool, wherever an earlier block overlapped it.
  for (const MappedMemory::Range& range : handed_out) {
    ForEachUncovered(range, {books_.forgotten}, add);
  }
  // Prefilled bytes that books gone back to (Restore) no longer reach hold the fill all the same.
  for (const MappedMemory::Range& filled : prefilled_) {
    ForEachUncovered(filled, {handed_out, books_.forgotten}, add);
  }
  return ranges;
}

size_t Pool::free_bytes() const {
  size_t total = 0;
  for (const auto& [address, length] : books_.free) total += length;
  return total;
}

}  // namespace emu
