// One pass of wide loads and stores that refills a block and reports whether it held zeros.
#include "Emulator/Services/FillCheckingZero.h"

#include <immintrin.h>

#include <cstring>

namespace emu {
namespace {

// The name buffer's 64 KiB go through here on every boot; one pass of 32-byte loads and stores
// costs about what the store alone would, where a comparison and then a fill would be two passes.
__attribute__((target("avx2"))) bool FillCheckingZeroWide(uint8_t* bytes, size_t size,
                                                          uint8_t fill) {
  // Bytewise up to a cache line, so that no load or store of the loop splits one.
  uint8_t seen_bytes = 0;
  size_t at = 0;
  for (; at < size && (reinterpret_cast<uintptr_t>(bytes + at) & 63) != 0; ++at) {
    seen_bytes |= bytes[at];
    bytes[at] = fill;
  }
  const __m256i pattern = _mm256_set1_epi8(static_cast<char>(fill));
  __m256i seen = _mm256_setzero_si256();
  for (; size - at >= 64; at += 64) {
    auto* lanes = reinterpret_cast<__m256i*>(bytes + at);
    seen = _mm256_or_si256(seen,
                           _mm256_or_si256(_mm256_load_si256(lanes), _mm256_load_si256(lanes + 1)));
    _mm256_store_si256(lanes, pattern);
    _mm256_store_si256(lanes + 1, pattern);
  }
  for (; at < size; ++at) {
    seen_bytes |= bytes[at];
    bytes[at] = fill;
  }
  return _mm256_testz_si256(seen, seen) && seen_bytes == 0;
}

}  // namespace

bool FillCheckingZero(uint8_t* bytes, size_t size, uint8_t fill) {
  if (__builtin_cpu_supports("avx2")) return FillCheckingZeroWide(bytes, size, fill);
  const bool zero = size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
  std::memset(bytes, fill, size);
  return zero;
}

}  // namespace emu
