// Host memory for the emulated platform: a mapping at a fixed address where one can be had, kept
// by its owner's store of recycled mappings for the next boot of the same layout.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace emu {

class MappedMemory;

// The mappings a run of platforms hands from one to the next (see MappedMemory::Recycle), zeroed,
// each waiting for the next MappedMemory of its address and size that draws on this store. Its
// owner (a boot session) decides how long they live: destroying the store unmaps them all.
class RecycledMappings {
 public:
  RecycledMappings() = default;
  ~RecycledMappings();
  RecycledMappings(const RecycledMappings&) = delete;
  RecycledMappings& operator=(const RecycledMappings&) = delete;

  // How many mappings wait here now.
  size_t size() const { return kept_.size(); }

 private:
  friend class MappedMemory;
  struct Kept {
    void* base;
    uint64_t preferred_address;
    size_t size;
  };
  // A platform has two at a time.
  std::vector<Kept> kept_;
};

// Zeroed, readable and writable host memory. It is mapped at `preferred_address` when that range
// is free, so that addresses in reports are the same from run to run, and anywhere otherwise.
// Under AddressSanitizer it is unpoisoned when it is unmapped, whatever a pool over it poisoned,
// so that the next mapping at its addresses starts clean.
//
// A boot maps tens of MiB and touches a few pages of them; mapping them afresh costs the unmap and
// a page fault per touched page every boot. So when the owner has said which ranges it may have
// written (Recycle), the mapping outlives the object in the store it was drawn from: those ranges
// are zeroed and the next MappedMemory of the same address and size from that store takes it as
// it would take a fresh one.
class MappedMemory {
 public:
  // Throws std::system_error when no mapping can be had at all. Without a store the mapping is
  // this object's alone, unmapped when it goes, recycled or not.
  MappedMemory(uint64_t preferred_address, size_t size);
  MappedMemory(uint64_t preferred_address, size_t size, RecycledMappings& recycled);
  ~MappedMemory();
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;

  uint64_t address() const { return reinterpret_cast<uint64_t>(base_); }
  size_t size() const { return size_; }
  bool Contains(uint64_t address, size_t size) const;

  struct Range {
    uint64_t address;
    size_t size;
  };
  // Keep the mapping for the next object of this address and size instead of unmapping it:
  // `written` covers every byte that may differ from zero, and must be readable and writable.
  // Under AddressSanitizer all of those bytes are left poisoned, like the rest of a pool's free
  // space.
  void Recycle(const std::vector<Range>& written);
  // Under AddressSanitizer: a recycled mapping, poisoned whole as a pool's free space is (see
  // Pool's constructor). False in other builds.
  bool poisoned() const { return poisoned_; }

 private:
  // Maps size_ bytes at preferred_address_, or anywhere when that is taken.
  void Map();

  void* base_;
  RecycledMappings* recycled_ = nullptr;
  uint64_t preferred_address_;
  size_t size_;
  bool recycle_ = false;
  bool poisoned_ = false;
};

// Called before emulated memory is mapped or unmapped, by anyone of this process: whatever holds a
// picture of the process's mappings that the change would make wrong (AddressSanitizer's shadow
// fence, Emulator/Platform/AsanShadowFence.h) drops it there. One hook for the process; none at
// first.
void SetMappingsChangingHook(void (*hook)());

// Zeroes the bytes of `ranges` (readable and writable memory) that lie outside every range of
// `zero`, which are zero already or about to be written.
void ClearRanges(std::span<const MappedMemory::Range> ranges,
                 std::initializer_list<std::span<const MappedMemory::Range>> zero);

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

}  // namespace emu
