// HOB lists of host values, written by the platform core.
#include <stdexcept>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/HobList.h"

namespace emu {
namespace {

void ThrowIfTooLong(EFI_STATUS status, const char* text) {
  if (status == EFI_BAD_BUFFER_SIZE) throw std::length_error(text);
  if (EFI_ERROR(status)) throw std::logic_error("the platform core could not write a HOB list");
}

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

CORE_GUID_HOB CoreGuidHob(const GuidHob& hob) {
  return CORE_GUID_HOB{&hob.name, hob.data.data(), hob.data.size()};
}

std::vector<CORE_HOB_SPEC> CoreHobSpecs(std::span<const HobSpec> hobs) {
  std::vector<CORE_HOB_SPEC> specs;
  specs.reserve(hobs.size());
  for (const HobSpec& hob : hobs) {
    specs.push_back(CORE_HOB_SPEC{hob.type, hob.length.has_value(), hob.length.value_or(0),
                                  hob.name ? &*hob.name : nullptr, hob.data.data(),
                                  hob.data.size()});
  }
  return specs;
}

BuiltHobs BuildHobs(std::span<const HobSpec> hobs) {
  const std::vector<CORE_HOB_SPEC> specs = CoreHobSpecs(hobs);
  UINTN size = 0;
  ThrowIfTooLong(CoreDescribedHobsSize(specs.data(), specs.size(), &size), kHobTooLong);
  std::vector<UINTN> offsets(specs.size());
  BuiltHobs built{std::vector<uint8_t>(size), {}};
  ThrowIfTooLong(
      CoreWriteDescribedHobs(specs.data(), specs.size(), built.bytes.data(), size, offsets.data()),
      kHobTooLong);
  built.offsets.assign(offsets.begin(), offsets.end());
  return built;
}

std::vector<uint8_t> BuildHobList(uint64_t address, const HobListContents& contents) {
  std::vector<CORE_GUID_HOB> guid_hobs;
  guid_hobs.reserve(contents.guid_hobs.size());
  for (const GuidHob& hob : contents.guid_hobs) guid_hobs.push_back(CoreGuidHob(hob));
  const CORE_HOB_LIST_CONTENTS core{contents.memory_bottom, contents.memory_top, guid_hobs.data(),
                                    guid_hobs.size()};
  UINTN size = 0;
  ThrowIfTooLong(CoreHobListSize(&core, &size), kGuidHobTooLong);
  std::vector<uint8_t> bytes(size);
  ThrowIfTooLong(CoreWriteHobList(&core, address, bytes.data(), size), kGuidHobTooLong);
  return bytes;
}

}  // namespace emu
