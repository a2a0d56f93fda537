// EFI_GUID values on the host: the registry text form, comparison, and the GUIDs the emulated
// platform itself publishes or looks for.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Guid/HobList.h>
#include <Guid/TscFrequency.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmEndOfDxe.h>
#include <Uefi.h>

// In the global namespace, where EFI_GUID lives, so that argument-dependent lookup finds them
// from any namespace (GoogleTest's EXPECT_EQ included).
bool operator==(const EFI_GUID& a, const EFI_GUID& b);
void PrintTo(const EFI_GUID& guid, std::ostream* out);

namespace emu {

inline constexpr EFI_GUID kSmmBase2ProtocolGuid = EFI_SMM_BASE2_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmAccess2ProtocolGuid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmEndOfDxeProtocolGuid = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
inline constexpr EFI_GUID kHobListGuid = HOB_LIST_GUID;
inline constexpr EFI_GUID kTscFrequencyGuid = TSC_FREQUENCY_GUID;
// UEFI 2.x, section 10.2: EFI_DEVICE_PATH_PROTOCOL, which InstallMultipleProtocolInterfaces checks.
inline constexpr EFI_GUID kDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b);

// The registry form, upper case: "5F419531-7DFB-4FC3-A6DE-38391CB8EA95".
std::string GuidToString(const EFI_GUID& guid);

// Parses the registry form (hex digits of either case, hyphens after digits 8, 12, 16 and 20, no
// braces); anything else gives nullopt.
std::optional<EFI_GUID> GuidFromString(std::string_view text);

}  // namespace emu
