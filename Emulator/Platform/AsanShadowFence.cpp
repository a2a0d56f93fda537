// Fencing ASan's low shadow off for the image's boots: its layout, the process's mappings and the
// pieces of the shadow that nothing below it needs.
#include "Emulator/Platform/AsanShadowFence.h"

#include <sys/mman.h>

#include <cerrno>
#include <system_error>

#include "Emulator/Core/Board.h"
#include "Emulator/Services/AsanPoisoning.h"
#include "Emulator/Services/MappedMemory.h"

#if NAMEBUFFER_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#endif

namespace emu {

#if NAMEBUFFER_ADDRESS_SANITIZER
namespace {

// The highest user address on x86-64 has 47 bits.
constexpr uint64_t kUserAddressEnd = uint64_t{1} << 47;

struct ShadowLayout {
  size_t scale = 0;
  size_t offset = 0;
  uint64_t ShadowOf(uint64_t address) const { return (address >> scale) + offset; }
  // The low shadow, in whole pages: the shadow of [0, offset).
  AddressRange Low() const {
    const uint64_t end = BoardPageRoundDown(ShadowOf(offset - 1) + BOARD_PAGE_SIZE);
    return {offset, end - offset};
  }
  // The end of the gap: the shadow of the upper memory, which starts above the shadow of the
  // highest user address.
  uint64_t GapEnd() const { return ShadowOf(ShadowOf(kUserAddressEnd - 1) + 1); }
};

ShadowLayout Shadow() {
  ShadowLayout layout;
  __asan_get_shadow_mapping(&layout.scale, &layout.offset);
  return layout;
}

struct ProcessMapping {
  uint64_t begin;
  uint64_t end;
  bool accessible;
};

std::vector<ProcessMapping> ProcessMappings() {
  std::vector<ProcessMapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long begin = 0;
    unsigned long long end = 0;
    char access[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, access) != 3) continue;
    mappings.push_back({begin, end, std::string_view(access, 3) != "---"});
  }
  return mappings;
}

// `from` without the `holes`.
std::vector<AddressRange> Without(const AddressRange& from, std::vector<AddressRange> holes) {
  std::sort(holes.begin(), holes.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.base < b.base; });
  std::vector<AddressRange> pieces;
  uint64_t at = from.base;
  const uint64_t end = from.base + from.size;
  for (const AddressRange& hole : holes) {
    const uint64_t hole_end = hole.base + hole.size;
    if (hole_end <= at || hole.base >= end) continue;
    if (hole.base > at) pieces.push_back({at, hole.base - at});
    at = std::max(at, hole_end);
  }
  if (at < end) pieces.push_back({at, end - at});
  return pieces;
}

}  // namespace
#endif

bool AsanShadowFence::Covers([[maybe_unused]] const AddressRange& window) {
#if NAMEBUFFER_ADDRESS_SANITIZER
  const ShadowLayout shadow = Shadow();
  const AddressRange low = shadow.Low();
  if (window.base < low.base || window.base + window.size > shadow.GapEnd()) return false;
  for (const ProcessMapping& mapping : ProcessMappings()) {
    const uint64_t from = std::max(mapping.begin, window.base);
    const uint64_t to = std::min(mapping.end, window.base + window.size);
    if (from >= to || (from >= low.base && to <= low.base + low.size)) continue;
    if (mapping.accessible) return false;
  }
  return true;
#else
  return false;
#endif
}

namespace {

AsanShadowFence* gRaisedFence = nullptr;

}  // namespace

void AsanShadowFence::LiftRaised() {
  if (gRaisedFence != nullptr) gRaisedFence->Lift();
}

void AsanShadowFence::Raise() {
#if NAMEBUFFER_ADDRESS_SANITIZER
  if (raised_) return;
  LiftRaised();
  // The emulated memory lifts the fence before it maps or unmaps anything (see the class).
  SetMappingsChangingHook(&AsanShadowFence::LiftRaised);
  const ShadowLayout shadow = Shadow();
  std::vector<AddressRange> needed;
  for (const ProcessMapping& mapping : ProcessMappings()) {
    if (mapping.begin >= shadow.offset) continue;
    const uint64_t first = BoardPageRoundDown(shadow.ShadowOf(mapping.begin));
    // Up to the shadow of the mapping's end, not of its last byte: poisoning or unpoisoning a
    // range reads the shadow byte of the granule after it, so a pool block that ends where its
    // arena does has ASan read one byte past the arena's shadow, on the next page.
    const uint64_t end = BoardPageRoundDown(
        shadow.ShadowOf(std::min<uint64_t>(mapping.end, shadow.offset)) + BOARD_PAGE_SIZE);
    needed.push_back({first, end - first});
  }
  raised_ = true;
  gRaisedFence = this;
  for (const AddressRange& piece : Without(shadow.Low(), needed)) {
    if (mprotect(reinterpret_cast<void*>(piece.base), piece.size, PROT_NONE) != 0) {
      const int error = errno;
      Lift();
      throw std::system_error(error, std::generic_category(), "fencing ASan's low shadow off");
    }
    fenced_.push_back(piece);
  }
#endif
}

void AsanShadowFence::Lift() {
  for (const AddressRange& piece : fenced_) {
    mprotect(reinterpret_cast<void*>(piece.base), piece.size, PROT_READ | PROT_WRITE);
  }
  fenced_.clear();
  raised_ = false;
  if (gRaisedFence == this) gRaisedFence = nullptr;
}

}  // namespace emu
