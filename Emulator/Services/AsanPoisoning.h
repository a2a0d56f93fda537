// AddressSanitizer's view of the emulated memory: whether the process has the checker, and the
// poisoning of ranges nobody may touch (no-ops in any other build).
#pragma once

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// 1 when the process links AddressSanitizer's runtime, whose checks then cover the emulated pools
// block by block. A build fact (NAMEBUFFER_ASAN_RUNTIME, set for the whole tree from its flags),
// not a fact of this translation unit: the fuzz tree compiles the platform's plumbing without the
// checker, and that code must still poison what the instrumented module must not touch. Outside
// the tree's build the compiler's own word stands in (g++ __SANITIZE_ADDRESS__, clang
// __has_feature).
#if defined(NAMEBUFFER_ASAN_RUNTIME)
#define NAMEBUFFER_ADDRESS_SANITIZER NAMEBUFFER_ASAN_RUNTIME
#elif defined(__SANITIZE_ADDRESS__)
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
// last byte. The runtime's calls rather than its macros, which are no-ops in a translation unit
// compiled without the checker.
inline void Poison([[maybe_unused]] uint64_t address, [[maybe_unused]] size_t size) {
#if NAMEBUFFER_ADDRESS_SANITIZER
  __asan_poison_memory_region(reinterpret_cast<void*>(address), size);
#endif
}

inline void Unpoison([[maybe_unused]] uint64_t address, [[maybe_unused]] size_t size) {
#if NAMEBUFFER_ADDRESS_SANITIZER
  __asan_unpoison_memory_region(reinterpret_cast<void*>(address), size);
#endif
}

// ASan's view of a range, kept to be put back later: the runs of addressable bytes in it (each
// granule addressable in a prefix of 0 to 8 bytes). Empty in any other build.
struct PoisonPicture {
  uint64_t address = 0;
  size_t size = 0;
  struct Run {
    uint64_t address;
    size_t size;
    friend bool operator==(const Run&, const Run&) = default;
  };
  std::vector<Run> addressable;
};

#if NAMEBUFFER_ADDRESS_SANITIZER
// Reads the shadow itself, a byte a granule (0: all 8 bytes addressable, 1 to 7: that many
// first bytes, negative: none), which neither the checker nor a fuzz build's coverage must watch:
// asking ASan granule by granule costs a build of the services more than the build.
#if defined(__clang__)
__attribute__((no_sanitize("address", "coverage")))
#else
__attribute__((no_sanitize("address")))
#endif
inline PoisonPicture
TakePoisonPicture(uint64_t address, size_t size) {
  PoisonPicture picture{address, size, {}};
  size_t scale = 0;
  size_t offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  const uint64_t granule = uint64_t{1} << scale;
  const uint64_t end = address + size;
  for (uint64_t at = address; at < end;) {
    const uint64_t granule_start = at & ~(granule - 1);
    const uint64_t granule_end = std::min(end, granule_start + granule);
    const auto shadow = *reinterpret_cast<const volatile int8_t*>((at >> scale) + offset);
    const uint64_t prefix = shadow == 0 ? granule : shadow < 0 ? 0 : static_cast<uint64_t>(shadow);
    const uint64_t prefix_end = std::min(granule_end, granule_start + prefix);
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
  return picture;
}
#else
inline PoisonPicture TakePoisonPicture(uint64_t address, size_t size) {
  return {address, size, {}};
}
#endif

// Puts a picture back: its range poisoned but for the runs it had addressable.
inline void PutPoisonPicture(const PoisonPicture& picture) {
  if (!kAddressSanitizer) return;
  Poison(picture.address, picture.size);
  for (const PoisonPicture::Run& run : picture.addressable) Unpoison(run.address, run.size);
}

}  // namespace emu
