// EFI_STATUS values and UEFI memory types as a person names them, taken from the firmware kit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

// A status as the command line gives it: "0x" and up to 64 bits of hex digits, a decimal number,
// or an EFI_ name of the kit's Uefi.h (EFI_OUT_OF_RESOURCES). Empty when it is none of these.
std::optional<uint64_t> ParseStatus(std::string_view text);

// UEFI 2.x, appendix D: error codes have the high bit set; everything else is success or a warning.
constexpr bool IsErrorStatus(uint64_t status) { return (status >> 63) != 0; }

// The firmware print library's name of `status` ("Out of Resources"), the same text the module's
// "%r" prints; the 16 upper-case hex digits of the value when the library has no name for it.
std::string StatusName(uint64_t status);

// The kit's macro for `status` ("EFI_OUT_OF_RESOURCES"); "0x" and 16 hex digits when it has none.
std::string StatusMacroName(uint64_t status);

// The UEFI name of a memory type ("EfiRuntimeServicesData"); empty for a value UEFI does not
// define.
std::string_view MemoryTypeName(uint32_t type);

}  // namespace runner
