// Virtual time of one emulated boot, in picoseconds, and the counters derived from it.
#pragma once

#include <cstdint>

namespace emu {

class VirtualClock {
 public:
  static constexpr uint64_t kPicosecondsPerMicrosecond = 1'000'000;
  static constexpr uint64_t kPicosecondsPerSecond = 1'000'000'000'000;

  uint64_t now_ps() const { return now_ps_; }
  double now_us() const { return static_cast<double>(now_ps_) / kPicosecondsPerMicrosecond; }
  void Advance(uint64_t picoseconds) { now_ps_ += picoseconds; }
  // Moves time forward to `ps` if it lies ahead; never backwards.
  void AdvanceTo(uint64_t ps) {
    if (ps > now_ps_) now_ps_ = ps;
  }

  // Whole cycles of a counter running at `hertz` since time 0.
  uint64_t Ticks(uint64_t hertz) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(now_ps_) * hertz /
                                 kPicosecondsPerSecond);
  }

 private:
  uint64_t now_ps_ = 0;
};

}  // namespace emu
