// The global allocation functions replaced with counting ones over malloc, so that a benchmark can
// tell how many allocations a boot makes beside how long it takes.
#include "Benchmarks/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
namespace {

// Relaxed: a count read between iterations, never used to order memory.
std::atomic<uint64_t> gAllocations{0};
// Sums the sizes callers asked for, before any rounding: an aligned request of 100 bytes adds 100
// even when 128 are allocated, and a request of 0 adds nothing here though it still counts as an
// allocation.
std::atomic<uint64_t> gBytes{0};

// Called before the block is obtained, so a request that then fails is counted too. The two adds
// are separate, so a reader on another thread can see the new count without its bytes.
void Count(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(size, std::memory_order_relaxed);
}

void* Allocate(std::size_t size) {
  Count(size);
  // malloc(0) may answer nullptr, which operator new must not.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  // The nothrow forms rely on this exception: they catch it and answer nullptr.
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  Count(size);
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  // With alignment 64, a size of 100 rounds to (100 + 63) / 64 * 64 = 128. A size of 0 rounds to
  // 0, so one whole alignment unit is requested instead, which is still a multiple.
  if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return block;
  throw std::bad_alloc();
}

}  // namespace

// Both totals only grow, since no operator delete subtracts from them; the cost of a stretch of
// code is the difference between two calls.
AllocationCount AllocationsSoFar() {
  return {gAllocations.load(std::memory_order_relaxed), gBytes.load(std::memory_order_relaxed)};
}

}  // namespace bench

void* operator new(std::size_t size) { return bench::Allocate(size); }
void* operator new[](std::size_t size) { return bench::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  // Forwards to the single-object form, which does the counting, so an array request is counted
  // once.
  return operator new(size, std::nothrow);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return bench::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return bench::AllocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return bench::AllocateAligned(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return operator new(size, alignment, std::nothrow);
}

// Blocks come from malloc or aligned_alloc, and free releases both, so every delete form can
// ignore its size and alignment arguments. A change of allocator above must change all of these
// together.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
