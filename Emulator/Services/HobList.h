// The PI hand-off block lists that the emulated PEI phase leaves for DXE (PI 1.x, volume 3, chapter
// 5) as values for the host's scenarios and tests: the default list's contents and lists described
// HOB by HOB, damaged ones included, written by the platform core (CoreHobList.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Pi/PiHob.h>
#include <Uefi.h>

#include "Emulator/Core/CoreHobList.h"

namespace emu {

// EFI_HOB_HANDOFF_INFO_TABLE, the first HOB of every default list.
using HobHandoffInfoTable = CORE_HOB_HANDOFF_INFO_TABLE;

inline constexpr UINT32 kHobHandoffTableVersion = CORE_HOB_HANDOFF_TABLE_VERSION;
inline constexpr UINT32 kBootWithFullConfiguration = CORE_BOOT_WITH_FULL_CONFIG;

struct GuidHob {
  EFI_GUID name;
  std::vector<uint8_t> data;  // padded with zeros to a multiple of 8 in the list
  friend bool operator==(const GuidHob& a, const GuidHob& b) {
    return std::memcmp(&a.name, &b.name, sizeof a.name) == 0 && a.data == b.data;
  }
};

struct HobListContents {
  uint64_t memory_bottom = 0;  // the memory the hand-off HOB describes
  uint64_t memory_top = 0;
  std::vector<GuidHob> guid_hobs;  // in list order
  friend bool operator==(const HobListContents&, const HobListContents&) = default;
};

// The bytes of the list as it is to lie at `address` (the hand-off HOB holds absolute addresses).
// Every HobLength is a multiple of 8. Throws std::length_error for a GUID HOB whose length would
// not fit HobLength.
std::vector<uint8_t> BuildHobList(uint64_t address, const HobListContents& contents);

// One HOB of a list described HOB by HOB.
struct HobSpec {
  uint16_t type = EFI_HOB_TYPE_UNUSED;
  // HobLength as written; empty: the header, the name and the data, padded to a multiple of 8.
  std::optional<uint16_t> length;
  std::optional<EFI_GUID> name;  // written right after the header, as a GUID-extension HOB's Name
  std::vector<uint8_t> data;     // after the header and the name
  friend bool operator==(const HobSpec& a, const HobSpec& b) {
    const bool same_name = a.name.has_value() == b.name.has_value() &&
                           (!a.name || std::memcmp(&*a.name, &*b.name, sizeof(EFI_GUID)) == 0);
    return a.type == b.type && a.length == b.length && same_name && a.data == b.data;
  }
};

// A GUID-extension HOB carrying `data`, padded with zeros to a multiple of 8.
HobSpec GuidExtensionHob(const EFI_GUID& name, std::vector<uint8_t> data);
// A GUID-extension HOB whose data is one UINT64 (a frequency HOB's hertz).
HobSpec GuidExtensionHobHolding(const EFI_GUID& name, uint64_t value);
// A HOB of `type` whose HobLength is `length`, its body zero. A length below the 8-byte header
// describes a damaged HOB, of which the header alone is written.
HobSpec HobOfLength(uint16_t type, uint16_t length);
// The end-of-list HOB.
HobSpec EndOfHobList();

struct BuiltHobs {
  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets;  // where each described HOB begins, in order
};

// The described HOBs back to back, and nothing else: no hand-off HOB, and no end-of-list HOB
// unless one is described. A HOB takes its HobLength in bytes, or what it holds when that is more
// (a damaged HOB); the next one begins right after. Throws std::length_error when the default
// HobLength of a HOB would not fit its 16 bits.
BuiltHobs BuildHobs(std::span<const HobSpec> hobs);

// The platform core's view of values above: pointers into them, valid as long as they are.
CORE_GUID_HOB CoreGuidHob(const GuidHob& hob);
std::vector<CORE_HOB_SPEC> CoreHobSpecs(std::span<const HobSpec> hobs);

// The texts of a HOB that HobLength cannot cover, in a default list and in a described one.
inline constexpr const char* kGuidHobTooLong = "a GUID HOB holds at most 65504 bytes of data";
inline constexpr const char* kHobTooLong = "a HOB holds at most 65528 bytes, header included";

}  // namespace emu
