// The EFI_STATUS values the tests name, written out as UEFI's status code table gives them (errors
// with the high bit set, warnings without) rather than taken from the kit, so that a test holds the
// kit and the emulator to numbers it does not share with them.
#pragma once

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Uefi.h>

namespace emu::testing {

// Inline, so that the suite's own namespace sees these names; a test in another namespace takes
// them with using-declarations from emu::testing::statuses.
inline namespace statuses {

inline constexpr EFI_STATUS kSuccess = 0;

inline constexpr EFI_STATUS kLoadError = 0x8000000000000001ULL;
inline constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002ULL;
inline constexpr EFI_STATUS kUnsupported = 0x8000000000000003ULL;
inline constexpr EFI_STATUS kBufferTooSmall = 0x8000000000000005ULL;
inline constexpr EFI_STATUS kDeviceError = 0x8000000000000007ULL;
inline constexpr EFI_STATUS kOutOfResources = 0x8000000000000009ULL;
inline constexpr EFI_STATUS kNotFound = 0x800000000000000EULL;
inline constexpr EFI_STATUS kAlreadyStarted = 0x8000000000000014ULL;

inline constexpr EFI_STATUS kWarnBufferTooSmall = 0x4;
inline constexpr EFI_STATUS kWarnStaleData = 0x5;

}  // namespace statuses
}  // namespace emu::testing
