// AddressSanitizer's view of the emulated memory: whether the build has the checker, and the
// poisoning of ranges nobody may touch (no-ops in any other build).
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>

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

// ASan tracks 8-byte granules, the pool's alignment unit, and a poisoned range that starts inside
// one keeps the granule's bytes before it addressable, so the red zone after a block starts at its
// last byte.
inline void Poison(uint64_t address, size_t size) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(address), size);
}

inline void Unpoison(uint64_t address, size_t size) {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(address), size);
}

}  // namespace emu
