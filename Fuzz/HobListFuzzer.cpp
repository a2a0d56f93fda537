// Fuzz target: the HOB lists under both configuration tables (the boot-time list and its SMRAM
// copy), well formed or damaged, described HOB by HOB, with End of DXE after the entry or not.
// Input: the options byte (FuzzBoot.h); the lists' byte: bits 1:0 the boot-time list and bits 3:2
// the SMRAM list (default, none, described; 3 is described too), bits 5:4 the SMM configuration
// table's HOB list entries (as the platform has them, none, one, two), bit 6 no frequency HOB in
// the default lists, bit 7 a PM timer start (three bytes, little-endian) follows; then the HOBs
// of the described lists, the boot-time list's first, each list ended by a stop or at 16 HOBs.
// A HOB: its head byte, bits 1:0 what it is (a GUID extension, the end-of-list HOB, a HOB of any
// type, or the stop of the list), bit 2 a HobLength of its own follows (two bytes), bits 4:3 a
// GUID extension's name (the frequency HOB's, the HOB list's, End of DXE's, or sixteen bytes that
// follow); a HOB of any type has its type next (two bytes); then its data's length and its data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"
#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"

namespace {

using emu::HobListSetting;

constexpr size_t kMostHobsInAList = 16;

HobListSetting::Kind KindOf(uint8_t bits) {
  switch (bits & 3) {
    case 0:
      return HobListSetting::Kind::kDefault;
    case 1:
      return HobListSetting::Kind::kNone;
    default:
      return HobListSetting::Kind::kDescribed;
  }
}

EFI_GUID NameOf(uint8_t choice, fuzz::InputBytes& input) {
  switch (choice & 3) {
    case 0:
      return emu::kTscFrequencyGuid;
    case 1:
      return emu::kHobListGuid;
    case 2:
      return emu::kSmmEndOfDxeProtocolGuid;
    default: {
      EFI_GUID name{};
      const std::vector<uint8_t> bytes = input.Bytes(sizeof name);
      if (!bytes.empty()) std::memcpy(&name, bytes.data(), bytes.size());
      return name;
    }
  }
}

std::vector<emu::HobSpec> ReadHobs(fuzz::InputBytes& input) {
  enum What { kGuidExtension, kEndOfList, kAnyType, kStop };
  std::vector<emu::HobSpec> hobs;
  while (hobs.size() < kMostHobsInAList && !input.empty()) {
    const uint8_t head = input.Byte();
    if ((head & 3) == kStop) break;
    std::optional<uint16_t> length;
    if (head & 0x04) length = static_cast<uint16_t>(input.Little(2));
    emu::HobSpec hob;
    if ((head & 3) == kGuidExtension) {
      hob.type = EFI_HOB_TYPE_GUID_EXTENSION;
      hob.name = NameOf(head >> 3, input);
    } else if ((head & 3) == kEndOfList) {
      hob = emu::EndOfHobList();
    } else {
      hob.type = static_cast<uint16_t>(input.Little(2));
    }
    hob.data = input.Bytes(input.Byte());
    if (length) hob.length = length;
    hobs.push_back(std::move(hob));
  }
  return hobs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes input(data, size);
  if (input.empty()) return 0;
  fuzz::Plan plan = fuzz::BasePlan(input.Byte(), fuzz::Thorough(data, size));
  emu::Scenario& scenario = plan.scenario;
  const uint8_t lists = input.Byte();
  scenario.hob_list.kind = KindOf(lists);
  scenario.smm_hob_list.kind = KindOf(lists >> 2);
  switch ((lists >> 4) & 3) {
    case 1:
      scenario.smm_configuration_table = std::vector<std::string>{};
      break;
    case 2:
      scenario.smm_configuration_table = std::vector<std::string>{"hob_list"};
      break;
    case 3:
      scenario.smm_configuration_table = std::vector<std::string>{"hob_list", "hob_list"};
      break;
  }
  if (lists & 0x40) scenario.tsc_frequency_hob.reset();
  if (lists & 0x80) scenario.pm_timer_start = static_cast<uint32_t>(input.Little(3));
  if (scenario.hob_list.kind == HobListSetting::Kind::kDescribed) {
    scenario.hob_list.hobs = ReadHobs(input);
  }
  if (scenario.smm_hob_list.kind == HobListSetting::Kind::kDescribed) {
    scenario.smm_hob_list.hobs = ReadHobs(input);
  }
  fuzz::BootAndCheck(plan);
  return 0;
}
