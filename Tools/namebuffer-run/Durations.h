// Virtual times as a person reads them: in the unit that keeps the number short.
#pragma once

#include <cstdint>
#include <string>

namespace runner {

// Three decimals, in µs below a millisecond, in ms below a second and in s from a second on:
// 812'500'000 ps is "812.500 µs", 1'500'000'000 ps "1.500 ms", 2'000'000'000'000 ps "2.000 s".
std::string ReadableDuration(uint64_t picoseconds);

// The same for a time the report holds in microseconds.
std::string ReadableMicroseconds(double microseconds);

}  // namespace runner
