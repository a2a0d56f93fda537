// The emulated PEI phase's HOB list, and HOB lists built from a description.
#include <algorithm>
#include <cstring>
#include <stdexcept>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/HobList.h"

namespace emu {
namespace {

// Serializes descriptions of HOBs into the bytes a HOB consumer walks. BuildHobs lays out any
// sequence, damaged HOBs included, and records where each begins. BuildHobList uses it for the
// GUID HOBs and the end marker, then puts a hand-off HOB in front whose absolute addresses are
// computed from those offsets. Finished lists are kept in a small cache keyed by address and
// contents.
constexpr size_t kHobAlignment = 8;
// The largest HobLength that is a multiple of 8.
constexpr size_t kLongestAlignedHob = 0xFFF8;

template <typename T>
void Append(std::vector<uint8_t>& bytes, const T& value) {
  // Copies the object's raw bytes, so T must be a plain structure without pointers or owned
  // storage.
  const auto* first = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), first, first + sizeof(T));
}

// The length is cut to 16 bits here without a check, so callers must have bounded it.
EFI_HOB_GENERIC_HEADER Header(uint16_t type, size_t length) {
  return EFI_HOB_GENERIC_HEADER{type, static_cast<UINT16>(length), 0};
}

// Rounds up to a multiple of 8; the mask works because 8 is a power of two. 29 gives 36 & ~7 = 32,
// and 32 stays 32.
size_t Aligned(size_t size) { return (size + kHobAlignment - 1) & ~(kHobAlignment - 1); }

}  // namespace

HobSpec GuidExtensionHob(const EFI_GUID& name, std::vector<uint8_t> data) {
  return HobSpec{EFI_HOB_TYPE_GUID_EXTENSION, std::nullopt, name, std::move(data)};
}

HobSpec GuidExtensionHobHolding(const EFI_GUID& name, uint64_t value) {
  std::vector<uint8_t> data(sizeof(value));
  std::memcpy(data.data(), &value, sizeof(value));
  return GuidExtensionHob(name, std::move(data));
}

HobSpec HobOfLength(uint16_t type, uint16_t length) {
  // The comparison keeps the unsigned subtraction from wrapping for a length below 8.
  const size_t body =
      length > sizeof(EFI_HOB_GENERIC_HEADER) ? length - sizeof(EFI_HOB_GENERIC_HEADER) : 0;
  return HobSpec{type, length, std::nullopt, std::vector<uint8_t>(body)};
}

HobSpec EndOfHobList() {
  return HobSpec{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), std::nullopt, {}};
}

BuiltHobs BuildHobs(std::span<const HobSpec> hobs) {
  BuiltHobs built;
  for (const HobSpec& hob : hobs) {
    const size_t held =
        sizeof(EFI_HOB_GENERIC_HEADER) + (hob.name ? sizeof(EFI_GUID) : 0) + hob.data.size();
    size_t length = 0;
    // A given length is written as it stands, neither aligned nor compared with what the HOB
    // holds.
    if (hob.length) {
      length = *hob.length;
    } else {
      length = Aligned(held);
      // The next multiple of 8 is 65536, which would be written as 0 in the 16-bit field.
      if (length > kLongestAlignedHob) {
        throw std::length_error("a HOB holds at most 65528 bytes, header included");
      }
    }
    const size_t start = built.bytes.size();
    built.offsets.push_back(start);
    Append(built.bytes, Header(hob.type, length));
    if (hob.name) Append(built.bytes, *hob.name);
    built.bytes.insert(built.bytes.end(), hob.data.begin(), hob.data.end());
    // Pads with zeros and never cuts what was written. A named HOB with 5 data bytes holds 8 + 16
    // + 5 = 29 and grows to 32; a stated length of 4 still leaves the 8-byte header.
    built.bytes.resize(start + std::max(length, held), 0);
  }
  return built;
}

static std::vector<uint8_t> BuildHobListAt(uint64_t address, const HobListContents& contents);

std::vector<uint8_t> BuildHobList(uint64_t address, const HobListContents& contents) {
  // Every platform builds the same list at the same place, twice (once to learn its size): the
  // last lists built are kept.
  struct Built {
    uint64_t address;
    HobListContents contents;
    std::vector<uint8_t> bytes;
  };
  static std::vector<Built> built;
  for (const Built& list : built) {
    if (list.address == address && list.contents == contents) return list.bytes;
  }
  std::vector<uint8_t> bytes = BuildHobListAt(address, contents);
  constexpr size_t kKept = 4;
  // The entry built first goes first; a hit does not renew an entry's place.
  if (built.size() == kKept) built.erase(built.begin());
  built.push_back({address, contents, bytes});
  return bytes;
}

static std::vector<uint8_t> BuildHobListAt(uint64_t address, const HobListContents& contents) {
  std::vector<HobSpec> hobs;
  for (const GuidHob& hob : contents.guid_hobs) {
    // The header and name take 24 bytes, which leaves 65528 - 24 = 65504 for padded data.
    if (sizeof(EFI_HOB_GUID_TYPE) + Aligned(hob.data.size()) > kLongestAlignedHob) {
      throw std::length_error("a GUID HOB holds at most 65504 bytes of data");
    }
    hobs.push_back(GuidExtensionHob(hob.name, hob.data));
  }
  // Must come last, because offsets.back() below is taken as the end marker's place.
  hobs.push_back(EndOfHobList());
  const BuiltHobs rest = BuildHobs(hobs);
  // With no GUID HOBs the end marker lies at address + 56 and the list ends at address + 64.
  const uint64_t end_of_list = address + sizeof(HobHandoffInfoTable) + rest.offsets.back();
  const uint64_t after_list = address + sizeof(HobHandoffInfoTable) + rest.bytes.size();

  std::vector<uint8_t> bytes;
  HobHandoffInfoTable handoff{};
  handoff.Header = Header(EFI_HOB_TYPE_HANDOFF, sizeof(handoff));
  handoff.Version = kHobHandoffTableVersion;
  handoff.BootMode = kBootWithFullConfiguration;
  handoff.EfiMemoryTop = contents.memory_top;
  handoff.EfiMemoryBottom = contents.memory_bottom;
  handoff.EfiFreeMemoryTop = contents.memory_top;
  // Free memory begins after the list, or at the bottom of the described memory when the list ends
  // below it.
  handoff.EfiFreeMemoryBottom = std::max(after_list, contents.memory_bottom);
  handoff.EfiEndOfHobList = end_of_list;
  Append(bytes, handoff);
  bytes.insert(bytes.end(), rest.bytes.begin(), rest.bytes.end());
  return bytes;
}

}  // namespace emu
