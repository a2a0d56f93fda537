// The kit's memory library: ZeroMem clears exactly the bytes it is given at any alignment and
// length, and CompareGuid compares all 128 bits without needing aligned GUIDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

// Last: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Library/BaseMemoryLib.h>

namespace {

constexpr uint8_t kCanary = 0xA5;

TEST(ZeroMem, ClearsExactlyItsBytesAtEveryAlignmentAndLength) {
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length < 80; ++length) {
      alignas(16) std::array<uint8_t, 112> buffer;
      buffer.fill(kCanary);
      VOID* result = ZeroMem(buffer.data() + offset, length);
      EXPECT_EQ(result, buffer.data() + offset);
      for (size_t i = 0; i < buffer.size(); ++i) {
        const bool inside = i >= offset && i < offset + length;
        ASSERT_EQ(buffer[i], inside ? 0 : kCanary)
            << "byte " << i << " of a clear of " << length << " at offset " << offset;
      }
    }
  }
}

TEST(CompareGuid, ComparesEveryBitAtAnyAlignment) {
  alignas(16) uint8_t storage[2 * sizeof(GUID) + 3];
  const GUID guid = {0x5F419531, 0x7DFB, 0x4FC3, {0xA6, 0xDE, 0x38, 0x39, 0x1C, 0xB8, 0xEA, 0x95}};
  auto* left = reinterpret_cast<GUID*>(storage + 1);
  auto* right = reinterpret_cast<GUID*>(storage + 2 + sizeof(GUID));
  std::memcpy(left, &guid, sizeof guid);
  std::memcpy(right, &guid, sizeof guid);
  EXPECT_TRUE(CompareGuid(left, right));
  for (size_t byte = 0; byte < sizeof(GUID); ++byte) {
    reinterpret_cast<uint8_t*>(right)[byte] ^= 0x80;
    EXPECT_FALSE(CompareGuid(left, right)) << "byte " << byte;
    reinterpret_cast<uint8_t*>(right)[byte] ^= 0x80;
  }
}

}  // namespace
