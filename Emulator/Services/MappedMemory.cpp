// Host mappings of the emulated platform's memory, and the ones kept for the next boot.
#include "Emulator/Services/MappedMemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "Emulator/Services/AsanPoisoning.h"

namespace emu {
namespace {

void (*gMappingsChanging)() = nullptr;

void MappingsChanging() {
  if (gMappingsChanging != nullptr) gMappingsChanging();
}

}  // namespace

void SetMappingsChangingHook(void (*hook)()) { gMappingsChanging = hook; }

void ClearRanges(std::span<const MappedMemory::Range> ranges,
                 std::initializer_list<std::span<const MappedMemory::Range>> zero) {
  for (const MappedMemory::Range& range : ranges) {
    ForEachUncovered(range, zero, [](const MappedMemory::Range& part) {
      std::memset(reinterpret_cast<void*>(part.address), 0, part.size);
    });
  }
}

// Under AddressSanitizer a kept mapping is poisoned whole (but for pages its last owner kept in
// it), as a pool over it would poison its free space: a recycled mapping comes that way, so that
// no boot rewrites the shadow of tens of MiB twice.
RecycledMappings::~RecycledMappings() {
  if (!kept_.empty()) MappingsChanging();
  for (const Kept& kept : kept_) {
    Unpoison(reinterpret_cast<uint64_t>(kept.base), kept.size);
    ::munmap(kept.base, kept.size);
  }
}

MappedMemory::MappedMemory(uint64_t preferred_address, size_t size, RecycledMappings& recycled)
    : recycled_(&recycled), preferred_address_(preferred_address), size_(size) {
  std::vector<RecycledMappings::Kept>& kept = recycled.kept_;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->preferred_address == preferred_address && it->size == size) {
      base_ = it->base;
      poisoned_ = kAddressSanitizer;
      kept.erase(it);
      return;
    }
  }
  Map();
}

MappedMemory::MappedMemory(uint64_t preferred_address, size_t size)
    : preferred_address_(preferred_address), size_(size) {
  Map();
}

void MappedMemory::Map() {
  const uint64_t preferred_address = preferred_address_;
  const size_t size = size_;
  constexpr int kProtection = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
  MappingsChanging();
  // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint, which is as good.
  base_ = ::mmap(reinterpret_cast<void*>(preferred_address), size, kProtection,
                 kFlags | MAP_FIXED_NOREPLACE, -1, 0);
  if (base_ == MAP_FAILED) base_ = ::mmap(nullptr, size, kProtection, kFlags, -1, 0);
  if (base_ == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "mapping emulated memory");
  }
}

MappedMemory::~MappedMemory() {
  if (!recycle_ || recycled_ == nullptr) {
    MappingsChanging();
    Unpoison(address(), size_);
    ::munmap(base_, size_);
    return;
  }
  recycled_->kept_.push_back({base_, preferred_address_, size_});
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

}  // namespace emu
