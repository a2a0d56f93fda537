// Host mappings and pools of the emulated platform.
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

}  // namespace

std::vector<MappedMemory::Range> Without(const std::vector<MappedMemory::Range>& ranges,
                                         const MappedMemory::Range& hole) {
  std::vector<MappedMemory::Range> remaining;
  const uint64_t hole_end = hole.address + hole.size;
  for (const MappedMemory::Range& range : ranges) {
    const uint64_t end = range.address + range.size;
    if (hole_end <= range.address || hole.address >= end) {
      remaining.push_back(range);
      continue;
    }
    if (range.address < hole.address)
      remaining.push_back({range.address, hole.address - range.address});
    if (hole_end < end) remaining.push_back({hole_end, end - hole_end});
  }
  return remaining;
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

void MappedMemory::Recycle(const std::vector<Range>& written, const std::vector<Range>& zero) {
  for (const Range& range : written) {
    if (!Contains(range.address, range.size)) {
      throw std::invalid_argument("a written range outside the mapping");
    }
    Unpoison(range.address, range.size);
  }
  std::vector<Range> to_clear = written;
  for (const Range& known : zero) to_clear = Without(to_clear, known);
  for (const Range& range : to_clear) {
    std::memset(reinterpret_cast<void*>(range.address), 0, range.size);
  }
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
    : base_(base), size_(size), fill_(fill), written_end_(base) {
  const uint64_t aligned = (base + kAlignment - 1) & ~uint64_t{kAlignment - 1};
  if (size > aligned - base) free_[aligned] = (size - (aligned - base)) & ~size_t{kAlignment - 1};
  if (already_poisoned) return;
  for (const auto& [address, length] : free_) Poison(address, length);
}

Pool::~Pool() {
  if (!leave_poisoned_) Unpoison(base_, size_);
}

std::optional<uint64_t> Pool::Take(size_t taken, size_t alignment) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    const auto [begin, length] = *it;
    const uint64_t start = (begin + alignment - 1) & ~uint64_t{alignment - 1};
    if (start - begin > length || length - (start - begin) < taken) continue;
    const uint64_t end = begin + length;
    // The range keeps its place in the sorted list whatever part of it is taken: it shrinks or
    // moves its start up, and only a cut from its middle adds an entry after it.
    if (start != begin) {
      it->second = start - begin;
      if (start + taken != end) free_.emplace(start + taken, end - (start + taken));
    } else if (start + taken != end) {
      *it = {start + taken, end - (start + taken)};
    } else {
      free_.erase(it);
    }
    written_end_ = std::max(written_end_, start + taken);
    return start;
  }
  return std::nullopt;
}

void Pool::Give(uint64_t address, size_t size) {
  auto [it, inserted] = free_.emplace(address, size);
  (void)inserted;
  if (auto next = std::next(it); next != free_.end() && it->first + it->second == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    if (auto previous = std::prev(it); previous->first + previous->second == it->first) {
      previous->second += it->second;
      free_.erase(it);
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
  std::memset(reinterpret_cast<void*>(*address), fill_, taken);
  Poison(*address + size, taken - size);
  allocated_[*address] = {taken, next_sequence_++, {type, size, *address}};
  return address;
}

bool Pool::Free(uint64_t address) {
  const auto found = allocated_.find(address);
  if (found == allocated_.end()) return false;
  const size_t taken = found->second.taken;
  allocated_.erase(found);
  Unpoison(address, taken);
  std::memset(reinterpret_cast<void*>(address), fill_, taken);
  Give(address, taken);
  Poison(address, taken);
  return true;
}

void* Pool::Reserve(size_t size) {
  if (size > SIZE_MAX - kAlignment) throw std::length_error("more than the platform's memory");
  const size_t taken = BlockSize(size);
  const std::optional<uint64_t> address = Take(taken, kAlignment);
  if (!address) throw std::length_error("the emulated platform's memory is full");
  Unpoison(*address, taken);
  std::memset(reinterpret_cast<void*>(*address), 0, taken);
  Poison(*address + size, taken - size);
  reserved_[*address] = taken;
  return reinterpret_cast<void*>(*address);
}

bool Pool::Release(const void* reservation) {
  const auto found = reserved_.find(reinterpret_cast<uint64_t>(reservation));
  if (found == reserved_.end()) return false;
  const auto [address, taken] = *found;
  reserved_.erase(found);
  Give(address, taken);
  Poison(address, taken);
  return true;
}

std::optional<uint64_t> Pool::CarveTop(size_t size, size_t alignment) {
  if (size == 0 || size % kAlignment != 0 || alignment % kAlignment != 0 ||
      (alignment & (alignment - 1)) != 0) {
    throw std::invalid_argument("carved ranges are whole, aligned units of the pool");
  }
  for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
    const auto [begin, length] = *it;
    if (length < size) continue;
    const uint64_t end = begin + length;
    const uint64_t start = (end - size) & ~uint64_t{alignment - 1};
    if (start < begin) continue;
    free_.erase(begin);
    if (start != begin) free_[begin] = start - begin;
    if (start + size != end) free_[start + size] = end - (start + size);
    carved_[start] = size;
    ever_carved_.push_back({start, size});
    Unpoison(start, size);
    return start;
  }
  return std::nullopt;
}

bool Pool::ReturnCarved(uint64_t address) {
  const auto found = carved_.find(address);
  if (found == carved_.end()) return false;
  const size_t size = found->second;
  carved_.erase(found);
  Give(address, size);
  Poison(address, size);
  return true;
}

bool Pool::CarveAt(uint64_t address, size_t size) {
  if (size == 0 || size % kAlignment != 0 || address % kAlignment != 0) return false;
  auto it = free_.upper_bound(address);
  if (it == free_.begin()) return false;
  --it;
  const auto [begin, length] = *it;
  if (address - begin > length || length - (address - begin) < size) return false;
  const uint64_t end = begin + length;
  free_.erase(it);
  if (address != begin) free_[begin] = address - begin;
  if (address + size != end) free_[address + size] = end - (address + size);
  carved_[address] = size;
  ever_carved_.push_back({address, size});
  Unpoison(address, size);
  return true;
}

bool Pool::ForgetCarved(uint64_t address) {
  const auto found = carved_.find(address);
  if (found == carved_.end()) return false;
  forgotten_.push_back({address, found->second});
  carved_.erase(found);
  return true;
}

std::vector<PoolAllocation> Pool::allocations() const {
  std::vector<PoolAllocation> result;
  result.reserve(allocated_.size());
  for (const auto& [address, block] : allocated_) result.push_back(block.allocation);
  auto sequence = [this](const PoolAllocation& allocation) {
    return allocated_.find(allocation.address)->second.sequence;
  };
  std::sort(result.begin(), result.end(), [&](const PoolAllocation& a, const PoolAllocation& b) {
    return sequence(a) < sequence(b);
  });
  return result;
}

std::vector<MappedMemory::Range> Pool::written_ranges() const {
  std::vector<MappedMemory::Range> ranges;
  if (written_end_ != base_) ranges.push_back({base_, written_end_ - base_});
  ranges.insert(ranges.end(), ever_carved_.begin(), ever_carved_.end());
  // Less what is kept beyond the pool, wherever an earlier block overlapped it.
  for (const MappedMemory::Range& kept : forgotten_) ranges = Without(ranges, kept);
  return ranges;
}

Pool::Books Pool::books() const {
  return {next_sequence_, free_,        allocated_,   reserved_,
          carved_,        written_end_, ever_carved_, forgotten_};
}

void Pool::Restore(const Books& books) {
  next_sequence_ = books.next_sequence;
  free_ = books.free;
  allocated_ = books.allocated;
  reserved_ = books.reserved;
  carved_ = books.carved;
  written_end_ = books.written_end;
  ever_carved_ = books.ever_carved;
  forgotten_ = books.forgotten;
}

size_t Pool::free_bytes() const {
  size_t total = 0;
  for (const auto& [address, length] : free_) total += length;
  return total;
}

}  // namespace emu
