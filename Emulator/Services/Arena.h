// Memory of the emulated platform: a host mapping at a fixed address where one can be had, and the
// pool carved from it, with the accounting that reports show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Uefi.h>

#include "Emulator/Services/FlatMap.h"

// 1 in a build under AddressSanitizer (g++ says so with __SANITIZE_ADDRESS__, clang with
// __has_feature), whose checks then cover the emulated pools block by block.
#if defined(__SANITIZE_ADDRESS__)
#define NAMEBUFFER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NAMEBUFFER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef NAMEBUFFER_ADDRESS_SANITIZER
#define NAMEBUFFER_ADDRESS_SANITIZER 0
#endif

namespace emu {

inline constexpr bool kAddressSanitizer = NAMEBUFFER_ADDRESS_SANITIZER != 0;

// Zeroed, readable and writable host memory. It is mapped at `preferred_address` when that range
// is free, so that addresses in reports are the same from run to run, and anywhere otherwise.
// Under AddressSanitizer it is unpoisoned when it is unmapped, whatever a pool over it poisoned,
// so that the next mapping at its addresses starts clean.
//
// A boot maps tens of MiB and touches a few pages of them; mapping them afresh costs the unmap and
// a page fault per touched page every boot. So when the owner has said which ranges it may have
// written (Recycle), the mapping outlives the object: those ranges are zeroed and the next
// MappedMemory of the same address and size takes it as it would take a fresh one.
class MappedMemory {
 public:
  // Throws std::system_error when no mapping can be had at all.
  MappedMemory(uint64_t preferred_address, size_t size);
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
  void* base_;
  uint64_t preferred_address_;
  size_t size_;
  bool recycle_ = false;
  bool poisoned_ = false;
};

// Zeroes the bytes of `ranges` (readable and writable memory) that lie outside every range of
// `zero`, which are zero already or about to be written.
void ClearRanges(std::span<const MappedMemory::Range> ranges,
                 std::initializer_list<std::span<const MappedMemory::Range>> zero);

struct PoolAllocation {
  EFI_MEMORY_TYPE type;
  size_t size;
  uint64_t address;
  friend bool operator==(const PoolAllocation&, const PoolAllocation&) = default;
};

// A first-fit pool over one range of memory. It hands out two kinds of blocks: allocations made
// for the image through a pool service, which reports list, and reservations for the platform's
// own structures (tables, protocol instances, handles), which they do not.
//
// Under AddressSanitizer the pool poisons what it does not hand out: its free space (what was
// given back included) and the alignment slack after each block's last byte, so that a use
// after FreePool and an overrun into free space or slack are reported where they happen. Block
// addresses are those of any other build: the pool adds no red zone bytes, so an overrun that
// reaches an adjacent block goes unseen. Carved ranges are left unpoisoned for their owner.
class Pool {
 public:
  // UEFI pool memory is 8-byte aligned.
  static constexpr size_t kAlignment = 8;
  static constexpr size_t kPageSize = 4096;

  // `fill` is written over every allocation when it is made (unless its bytes hold the fill
  // still, see RefillCheckingZero) and when it is freed: UEFI leaves pool contents undefined,
  // and a byte that is not 0 shows an image that forgets to clear what it takes or reads what it
  // gave back.
  // `already_poisoned`: under AddressSanitizer the range is poisoned whole already (a recycled
  // mapping), and its free space needs no poisoning.
  Pool(uint64_t base, size_t size, uint8_t fill, bool already_poisoned = false);
  // Unpoisons the whole range under AddressSanitizer: its memory goes back to its owner; unless
  // told to leave it poisoned, for an owner that keeps it so (MappedMemory::Recycle).
  ~Pool();
  void LeavePoisoned() { leave_poisoned_ = true; }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The address of `size` bytes (at least one alignment unit is taken, so that even a 0-byte
  // allocation has an address of its own), or nullopt when no free range is large enough.
  std::optional<uint64_t> Allocate(EFI_MEMORY_TYPE type, size_t size);
  // Gives back an outstanding allocation; false (and nothing changes) for any other address.
  bool Free(uint64_t address);
  // For an allocation whose last reader is done with it (the platform's final report): writes the
  // fill over its block in the same pass that checks whether its bytes from `offset` on were all
  // zero, and remembers that the block holds the fill, so that the next Allocate of those bytes,
  // after this pool has gone back to earlier books (Restore), need not write them again. The
  // allocation stays outstanding. nullopt, and nothing written, for an address that is none.
  std::optional<bool> RefillCheckingZero(uint64_t address, size_t offset);
  // Ranges known to hold the fill since RefillCheckingZero, until a block is made over them.
  // Restore keeps them: they describe the memory, not the books.
  const std::vector<MappedMemory::Range>& prefilled() const { return prefilled_; }

  // Zeroed memory for the platform's own use; throws std::length_error when the pool is full.
  void* Reserve(size_t size);
  // The same for a service running on the image's stack, where nothing may throw: NULL when the
  // pool is full.
  void* TryReserve(size_t size);
  // Gives back a reservation; false for any other address.
  bool Release(const void* reservation);

  // Takes `size` bytes on an `alignment` boundary (both multiples of kAlignment, the alignment a
  // power of two) from the top of the highest free range that holds them, for memory that the
  // pool neither lists nor hands out while it is carved. Allocations and reservations take the
  // lowest free range first, so carving leaves their addresses as they would be without it for
  // as long as the pool is not nearly full. nullopt when no free range holds them.
  std::optional<uint64_t> CarveTop(size_t size, size_t alignment);
  // Gives back a carved range, untouched; false for any other address.
  bool ReturnCarved(uint64_t address);
  // Carves exactly [address, address + size) (whole aligned units inside one free range); false,
  // and nothing carved, when that range is not all free.
  bool CarveAt(uint64_t address, size_t size);
  // Lets go of a carved range for good: neither free again nor among written_ranges(), because
  // its owner keeps it beyond this pool (see SmramPages::Keep).
  bool ForgetCarved(uint64_t address);

  // Outstanding allocations, in the order they were made.
  std::vector<PoolAllocation> allocations() const;
  size_t free_bytes() const;

  // Every range this pool has handed out or carved since it was made, freed ones included: from
  // the base to the highest end of an allocation or reservation, then each carved range, then
  // the prefilled bytes outside those. What was written through the pool's blocks lies inside
  // (an overrun into free space below the highest block as well).
  std::vector<MappedMemory::Range> written_ranges() const;

 private:
  struct Block {
    size_t taken;  // bytes removed from the free ranges
    uint64_t sequence;
    PoolAllocation allocation;
  };

 public:
  // The pool's books: which ranges are free, given out, reserved and carved, and what was ever
  // written. An owner that is used again goes back to the books it had (Restore), and puts back
  // or clears the memory itself.
  struct Books {
    // A boot's pool holds tens of blocks: room for them from the start.
    static constexpr size_t kExpectedBlocks = 16;
    uint64_t next_sequence = 0;
    // address -> length, never adjacent (merged on give back)
    FlatMap<uint64_t, size_t> free{kExpectedBlocks};
    FlatMap<uint64_t, Block> allocated{kExpectedBlocks};
    FlatMap<uint64_t, size_t> reserved{kExpectedBlocks};
    FlatMap<uint64_t, size_t> carved{kExpectedBlocks};
    uint64_t written_end = 0;
    std::vector<MappedMemory::Range> ever_carved;
    std::vector<MappedMemory::Range> forgotten;  // let go of by ForgetCarved
  };
  const Books& books() const { return books_; }
  // Copies into the containers the pool already has, so that going back allocates nothing.
  void Restore(const Books& books) { books_ = books; }

 private:
  // First fit of `taken` bytes (a whole block size) at an `alignment` boundary.
  std::optional<uint64_t> Take(size_t taken, size_t alignment);
  void Give(uint64_t address, size_t size);
  // Whether [address, address + size) lies inside one prefilled range; either way, drops those
  // bytes from the prefilled ranges, as a block is about to be made over them.
  bool TakePrefilled(uint64_t address, size_t size);
  // Carved memory is zero, as it is in a fresh pool: zeroes the prefilled bytes of a range
  // being carved.
  void ClearPrefilled(uint64_t address, size_t size);

  uint64_t base_;
  size_t size_;
  uint8_t fill_;
  Books books_;
  std::vector<MappedMemory::Range> prefilled_;
  bool leave_poisoned_ = false;
};

}  // namespace emu
