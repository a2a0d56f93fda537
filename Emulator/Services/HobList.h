// The PI hand-off block list that the emulated PEI phase leaves for DXE: a phase hand-off HOB,
// GUID-extension HOBs, and the end-of-list HOB (PI 1.x, volume 3, chapter 5); and lists described
// HOB by HOB, damaged ones included, for the tests of a HOB consumer.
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

namespace emu {

// EFI_HOB_HANDOFF_INFO_TABLE, the first HOB of every list (PI 1.x, volume 3, section 5.3).
struct HobHandoffInfoTable {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(HobHandoffInfoTable) == 56, "EFI_HOB_HANDOFF_INFO_TABLE");
static_assert(offsetof(HobHandoffInfoTable, Version) == 0x08, "Version");
static_assert(offsetof(HobHandoffInfoTable, EfiMemoryTop) == 0x10, "EfiMemoryTop");
static_assert(offsetof(HobHandoffInfoTable, EfiEndOfHobList) == 0x30, "EfiEndOfHobList");

inline constexpr UINT32 kHobHandoffTableVersion = 0x0009;
inline constexpr UINT32 kBootWithFullConfiguration = 0x00;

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

}  // namespace emu
