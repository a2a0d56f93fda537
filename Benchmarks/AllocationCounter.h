// Heap allocations made through operator new in this process, counted by the benchmark binary's
// own replacement of the global allocation functions (no other binary replaces them).
#pragma once

#include <cstdint>

namespace bench {

struct AllocationCount {
  uint64_t allocations = 0;
  uint64_t bytes = 0;
};

// Every operator new (of any form) made so far in this process.
AllocationCount AllocationsSoFar();

}  // namespace bench
