// The emulated PEI phase's HOB list.
#include <algorithm>
#include <stdexcept>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/HobList.h"

namespace emu {
namespace {

constexpr size_t kHobAlignment = 8;

template <typename T>
void Append(std::vector<uint8_t>& bytes, const T& value) {
  const auto* first = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), first, first + sizeof(T));
}

EFI_HOB_GENERIC_HEADER Header(uint16_t type, size_t length) {
  return EFI_HOB_GENERIC_HEADER{type, static_cast<UINT16>(length), 0};
}

}  // namespace

std::vector<uint8_t> BuildHobList(uint64_t address, const HobListContents& contents) {
  size_t guid_hob_bytes = 0;
  std::vector<size_t> lengths;
  for (const GuidHob& hob : contents.guid_hobs) {
    const size_t padded = (hob.data.size() + kHobAlignment - 1) & ~(kHobAlignment - 1);
    const size_t length = sizeof(EFI_HOB_GUID_TYPE) + padded;
    if (length > 0xFFF8) throw std::length_error("a GUID HOB holds at most 65504 bytes of data");
    lengths.push_back(length);
    guid_hob_bytes += length;
  }
  const uint64_t end_of_list = address + sizeof(HobHandoffInfoTable) + guid_hob_bytes;
  const uint64_t after_list = end_of_list + sizeof(EFI_HOB_GENERIC_HEADER);

  std::vector<uint8_t> bytes;
  HobHandoffInfoTable handoff{};
  handoff.Header = Header(EFI_HOB_TYPE_HANDOFF, sizeof(handoff));
  handoff.Version = kHobHandoffTableVersion;
  handoff.BootMode = kBootWithFullConfiguration;
  handoff.EfiMemoryTop = contents.memory_top;
  handoff.EfiMemoryBottom = contents.memory_bottom;
  handoff.EfiFreeMemoryTop = contents.memory_top;
  handoff.EfiFreeMemoryBottom = std::max(after_list, contents.memory_bottom);
  handoff.EfiEndOfHobList = end_of_list;
  Append(bytes, handoff);

  for (size_t i = 0; i < contents.guid_hobs.size(); ++i) {
    const GuidHob& hob = contents.guid_hobs[i];
    EFI_HOB_GUID_TYPE header{};
    header.Header = Header(EFI_HOB_TYPE_GUID_EXTENSION, lengths[i]);
    header.Name = hob.name;
    Append(bytes, header);
    bytes.insert(bytes.end(), hob.data.begin(), hob.data.end());
    bytes.resize(bytes.size() + lengths[i] - sizeof(header) - hob.data.size(), 0);
  }

  Append(bytes, Header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER)));
  return bytes;
}

}  // namespace emu
