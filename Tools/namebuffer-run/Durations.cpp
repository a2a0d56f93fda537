// The unit a virtual time is shown in follows its size, so that a long boot does not read as a
// string of digits.
#include "Tools/namebuffer-run/Durations.h"

#include <cstdio>

#include "Emulator/Machine/VirtualClock.h"

namespace runner {
namespace {

constexpr double kMicrosecondsPerMillisecond = 1e3;
constexpr double kMicrosecondsPerSecond = 1e6;

std::string WithUnit(double value, const char* unit) {
  char text[40];
  std::snprintf(text, sizeof(text), "%.3f %s", value, unit);
  return text;
}

}  // namespace

std::string ReadableMicroseconds(double microseconds) {
  // Decided on the rounded figure, so that 999.9996 µs reads "1.000 ms" and not "1000.000 µs".
  if (microseconds < kMicrosecondsPerMillisecond - 0.0005) return WithUnit(microseconds, "µs");
  if (microseconds < kMicrosecondsPerSecond - 0.5) {
    return WithUnit(microseconds / kMicrosecondsPerMillisecond, "ms");
  }
  return WithUnit(microseconds / kMicrosecondsPerSecond, "s");
}

std::string ReadableDuration(uint64_t picoseconds) {
  return ReadableMicroseconds(static_cast<double>(picoseconds) /
                              emu::VirtualClock::kPicosecondsPerMicrosecond);
}

}  // namespace runner
