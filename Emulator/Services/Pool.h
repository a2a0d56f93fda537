// The emulated platform's pools: the platform core's books (CorePool) over host memory, with what
// only the host has: AddressSanitizer's poisoning, the record of what was written for a mapping
// recycled, and books to go back to for a boot that reuses the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Uefi.h>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/CorePool.h"
// Whether the build poisons (kAddressSanitizer), which owners of a pool ask as well.
#include "Emulator/Services/AsanPoisoning.h"
#include "Emulator/Services/MappedMemory.h"

namespace emu {

struct PoolAllocation {
  EFI_MEMORY_TYPE type;
  size_t size;
  uint64_t address;
  friend bool operator==(const PoolAllocation&, const PoolAllocation&) = default;
};

// A first-fit pool over one range of memory (the rules are CorePool's). It hands out two kinds of
// blocks: allocations made for the image through a pool service, which reports list, and
// reservations for the platform's own structures (tables, protocol instances, handles), which
// they do not. Its books have room for kMaxBlocks allocations, as many reservations, and a carved
// range for every page of the pool (so that page reservations end only when the pages do) and
// kExtraCarved more for smaller ranges: a call that needs more answers as a full pool does.
//
// Under AddressSanitizer the pool poisons what it does not hand out: its free space (what was
// given back included) and the alignment slack after each block's last byte, so that a use
// after FreePool and an overrun into free space or slack are reported where they happen. Block
// addresses are those of any other build: the pool adds no red zone bytes, so an overrun that
// reaches an adjacent block goes unseen. Carved ranges are left unpoisoned for their owner.
class Pool {
 public:
  // A boot makes tens of blocks; a service that would make more than these answers
  // EFI_OUT_OF_RESOURCES.
  static constexpr size_t kMaxBlocks = 4096;
  static constexpr size_t kExtraCarved = 64;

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
  // allocation has an address of its own), or nullopt when no free range is large enough or the
  // books are full.
  std::optional<uint64_t> Allocate(EFI_MEMORY_TYPE type, size_t size);
  // Gives back an outstanding allocation; false (and nothing changes) for any other address.
  bool Free(uint64_t address);
  // Runtime-services blocks start `lead` bytes past a page boundary from now on (see
  // CorePoolSetRuntimeLead); std::invalid_argument for a lead that is not whole units below a page.
  void SetRuntimeLead(uint64_t lead);
  // For an allocation whose last reader is done with it (the platform's final report): writes the
  // fill over its block in the same pass that checks whether its bytes from `offset` on were all
  // zero, and remembers that the block holds the fill, so that the next Allocate of those bytes,
  // after this pool has gone back to earlier books (Restore), need not write them again. The
  // allocation stays outstanding. nullopt, and nothing written, for an address that is none.
  std::optional<bool> RefillCheckingZero(uint64_t address, size_t offset);
  // Ranges known to hold the fill since RefillCheckingZero, until a block is made over them.
  // Restore keeps them: they describe the memory, not the books.
  const std::vector<MappedMemory::Range>& prefilled() const { return prefilled_; }

  // Zeroed memory for the platform's own building; throws std::length_error when the pool is full.
  void* Reserve(size_t size);
  // The same for a service running on the image's stack, where nothing may throw: NULL when the
  // pool is full.
  void* TryReserve(size_t size);
  // Gives back a reservation; false for any other address.
  bool Release(const void* reservation);

  // Takes `size` bytes on an `alignment` boundary (both multiples of BOARD_POOL_ALIGNMENT, the
  // alignment a power of two; std::invalid_argument otherwise) from the top of the highest free
  // range that holds them, for memory that the pool neither lists nor hands out while it is carved
  // (see CorePoolCarveTop). nullopt when no free range holds them.
  std::optional<uint64_t> CarveTop(size_t size, size_t alignment);
  // Whole zeroed pages carved from the top on a page boundary (0 bytes take one page); nullopt
  // when no free range holds them.
  std::optional<MappedMemory::Range> CarvePages(size_t size);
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
  // What SMM may still reach of this pool once DXE has ended: each runtime-services allocation on
  // the whole pages it took (the platform core's CorePoolRuntimeRanges).
  std::vector<MappedMemory::Range> RuntimeRanges() const;
  size_t free_bytes() const;

  // Every range this pool has handed out or carved since it was made, freed ones included: from
  // the base to the highest end of an allocation or reservation, then each carved range, then
  // the prefilled bytes outside those. What was written through the pool's blocks lies inside
  // (an overrun into free space below the highest block as well).
  std::vector<MappedMemory::Range> written_ranges() const;

  // The pool's books: which ranges are free, given out, reserved and carved, and what was ever
  // written. An owner that is used again goes back to the books it had (Restore), and puts back
  // or clears the memory itself.
  struct Books {
    uint64_t handed_end = 0;
    std::vector<CORE_POOL_RANGE> free;
    std::vector<CORE_POOL_BLOCK> allocated;
    std::vector<CORE_POOL_RANGE> reserved;
    std::vector<CORE_POOL_RANGE> carved;
    std::vector<MappedMemory::Range> ever_carved;
    std::vector<MappedMemory::Range> forgotten;  // let go of by ForgetCarved
  };
  Books books() const;
  // Copies the entries in use into the pool's own tables, so that going back allocates nothing.
  void Restore(const Books& books);

 private:
  // The core's hooks: ASan's view of the blocks, and the prefilled ranges a block is made over.
  static BOOLEAN Open(VOID* context, CORE_POOL_USE use, UINT64 address, UINT64 length);
  static VOID Close(VOID* context, UINT64 address, UINT64 length);
  // Whether [address, address + size) lies inside one prefilled range; either way, drops those
  // bytes from the prefilled ranges, as a block is about to be made over them.
  bool TakePrefilled(uint64_t address, size_t size);
  // Carved memory is zero, as it is in a fresh pool: zeroes the prefilled bytes of a range
  // being carved.
  void ClearPrefilled(uint64_t address, size_t size);

  uint64_t base_;
  size_t size_;
  size_t max_carved_;
  CORE_POOL_HOOKS hooks_;
  std::unique_ptr<CORE_POOL_RANGE[]> free_;
  std::unique_ptr<CORE_POOL_BLOCK[]> allocated_;
  std::unique_ptr<CORE_POOL_RANGE[]> reserved_;
  std::unique_ptr<CORE_POOL_RANGE[]> carved_;
  CORE_POOL core_;
  std::vector<MappedMemory::Range> ever_carved_;
  std::vector<MappedMemory::Range> forgotten_;
  std::vector<MappedMemory::Range> prefilled_;
  bool leave_poisoned_ = false;
};

}  // namespace emu
