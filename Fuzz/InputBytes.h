// A fuzz input read front to back, so that a seed written by hand reads as its fields: each read
// takes the next bytes, and reads past the end give zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

class InputBytes {
 public:
  InputBytes(const uint8_t* data, size_t size) : bytes_(data, size) {}

  bool empty() const { return next_ >= bytes_.size(); }
  size_t remaining() const { return empty() ? 0 : bytes_.size() - next_; }

  uint8_t Byte() { return empty() ? 0 : bytes_[next_++]; }
  // Little-endian, as the platform's registers and HOBs hold their values.
  uint64_t Little(unsigned bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{Byte()} << (8 * i);
    return value;
  }
  // Up to `count` bytes, fewer when the input ends first.
  std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> taken;
    while (taken.size() < count && !empty()) taken.push_back(Byte());
    return taken;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
};

}  // namespace fuzz
