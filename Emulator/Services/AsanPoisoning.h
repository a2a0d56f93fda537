// AddressSanitizer's view of the emulated memory: whether the build has the checker, and the
// poisoning of ranges nobody may touch (no-ops in any other build).
#pragma once

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// ASan's view of a range, kept to be put back later: the runs of addressable bytes in it (each
// granule addressable in a prefix of 0 to 8 bytes). Empty in any other build.
struct PoisonPicture {
  uint64_t address = 0;
  size_t size = 0;
  struct Run {
    uint64_t address;
    size_t size;
  };
  std::vector<Run> addressable;
};

inline PoisonPicture TakePoisonPicture(uint64_t address, size_t size) {
  PoisonPicture picture{address, size, {}};
#if NAMEBUFFER_ADDRESS_SANITIZER
  constexpr uint64_t kGranule = 8;
  const uint64_t end = address + size;
  for (uint64_t at = address; at < end;) {
    const uint64_t granule_end = std::min(end, (at & ~(kGranule - 1)) + kGranule);
    uint64_t prefix_end = at;
    if (!__asan_address_is_poisoned(reinterpret_cast<void*>(at))) {
      void* poisoned = __asan_region_is_poisoned(reinterpret_cast<void*>(at), granule_end - at);
      prefix_end = poisoned == nullptr ? granule_end : reinterpret_cast<uint64_t>(poisoned);
    }
    if (prefix_end > at) {
      PoisonPicture::Run* last =
          picture.addressable.empty() ? nullptr : &picture.addressable.back();
      if (last != nullptr && last->address + last->size == at) {
        last->size += prefix_end - at;
      } else {
        picture.addressable.push_back({at, prefix_end - at});
      }
    }
    at = granule_end;
  }
#endif
  return picture;
}

// Puts a picture back: its range poisoned but for the runs it had addressable.
inline void PutPoisonPicture(const PoisonPicture& picture) {
  if (!kAddressSanitizer) return;
  Poison(picture.address, picture.size);
  for (const PoisonPicture::Run& run : picture.addressable) Unpoison(run.address, run.size);
}

}  // namespace emu
