// The board's two pools as a test hands them to the platform core: bump allocators over two
// buffers that log every reservation and release, and can be made to run out after N reservations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CorePlatformMemory.h"

namespace core_test {

class TestMemory {
 public:
  struct Reservation {
    CORE_POOL_ID pool;
    uint64_t size;
    uint64_t address;
  };

  static constexpr size_t kPoolSize = 512 << 10;
  // What a pool holds before a reservation: not zero, so that a structure that relied on bytes
  // the core did not write, or on a reservation the hooks did not clear, shows.
  static constexpr uint8_t kUnwritten = 0xCC;

  TestMemory() {
    for (std::vector<uint8_t>& pool : pools_) pool.assign(kPoolSize, kUnwritten);
    memory_.Context = this;
    memory_.Allocate = [](void*, CORE_POOL_ID, UINT32, UINT64) -> UINT64 { return 0; };
    memory_.Free = [](void*, CORE_POOL_ID, UINT64) -> BOOLEAN { return FALSE; };
    memory_.Reserve = [](void* context, CORE_POOL_ID pool, UINT64 size) -> VOID* {
      return static_cast<TestMemory*>(context)->Reserve(pool, size);
    };
    memory_.Release = [](void* context, CORE_POOL_ID pool, const VOID* reservation) -> BOOLEAN {
      static_cast<TestMemory*>(context)->released.push_back(
          {pool, 0, reinterpret_cast<uint64_t>(reservation)});
      return TRUE;
    };
  }
  TestMemory(const TestMemory&) = delete;
  TestMemory& operator=(const TestMemory&) = delete;

  const CORE_PLATFORM_MEMORY* memory() const { return &memory_; }
  // Reservations after the next `count` answer NULL, as a full pool's do.
  void RunOutAfter(size_t count) { left_ = count; }
  // Where pool `pool` starts, for addresses relative to it.
  uint64_t base(CORE_POOL_ID pool) const { return reinterpret_cast<uint64_t>(pools_[pool].data()); }

  std::vector<Reservation> reserved;
  std::vector<Reservation> released;

 private:
  VOID* Reserve(CORE_POOL_ID pool, UINT64 size) {
    constexpr uint64_t kAlignment = 8;
    const uint64_t taken = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (left_ == 0 || taken > kPoolSize - used_[pool]) return nullptr;
    --left_;
    uint8_t* at = pools_[pool].data() + used_[pool];
    used_[pool] += taken;
    std::memset(at, 0, taken);
    reserved.push_back({pool, size, reinterpret_cast<uint64_t>(at)});
    return at;
  }

  std::vector<uint8_t> pools_[CorePoolCount];
  uint64_t used_[CorePoolCount] = {};
  size_t left_ = std::numeric_limits<size_t>::max();
  CORE_PLATFORM_MEMORY memory_{};
};

// The CRC32 of IEEE 802.3 bit by bit, straight from the reflected polynomial: no table shared with
// the code under test.
inline uint32_t BitwiseCrc32(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

}  // namespace core_test
