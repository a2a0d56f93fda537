// The pass that writes a pool's fill back over a block while it checks whether the block's bytes
// were all zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// Whether the `size` bytes at `bytes` were all zero, read in the pass that writes `fill` over
// them: with 32-byte loads and stores where the processor has them (AVX2), bytewise otherwise.
bool FillCheckingZero(uint8_t* bytes, size_t size, uint8_t fill);

}  // namespace emu
