// A ServicesState put back as it was built, for the next platform of the same settings (what the
// pools gave out and wrote cleared, the built bytes and books restored), and the SMRAM pages one
// platform keeps, placed image and all, for the next.
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/ServicesState.h"

namespace emu {

namespace {

// Whether two settings differ in their HOB lists alone: the lists are built last, over the same
// tables and protocols.
bool SameButForHobLists(const ServicesSettings& a, const ServicesSettings& b) {
  ServicesSettings lists_of_b = a;
  lists_of_b.tsc_frequency_hob = b.tsc_frequency_hob;
  lists_of_b.guid_hobs = b.guid_hobs;
  lists_of_b.hob_list_in_uefi_config_table = b.hob_list_in_uefi_config_table;
  lists_of_b.hob_list_in_smm_config_table = b.hob_list_in_smm_config_table;
  lists_of_b.smm_hob_list_entries = b.smm_hob_list_entries;
  lists_of_b.described_hob_list = b.described_hob_list;
  lists_of_b.described_smm_hob_list = b.described_smm_hob_list;
  return lists_of_b == b;
}

}  // namespace

void ServicesState::RememberBuilt(Built& built) {
  built.boot_books = boot_arena_.books();
  built.smram_books = smram_.books();
  built.boot_entries = boot_handles_.entries();
  built.smm_entries = smm_handles_.entries();
  const std::vector<MappedMemory::Range> boot_written = boot_arena_.written_ranges();
  const std::vector<MappedMemory::Range> smram_written = smram_.written_ranges();
  size_t total = 0;
  for (const auto* written : {&boot_written, &smram_written}) {
    for (const MappedMemory::Range& range : *written) total += range.size;
  }
  built.bytes.reserve(total);
  for (const auto* written : {&boot_written, &smram_written}) {
    for (const MappedMemory::Range& range : *written) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(range.address);
      built.ranges.push_back(range);
      // Under AddressSanitizer the range holds free space and slack the pool poisoned: read
      // whole, then poisoned as it was.
      built.poisoning.push_back(TakePoisonPicture(range.address, range.size));
      Unpoison(range.address, range.size);
      built.bytes.insert(built.bytes.end(), bytes, bytes + range.size);
      PutPoisonPicture(built.poisoning.back());
    }
  }
}

void ServicesState::ReleaseSmramPages() {
  DropKeptSmramPages();
  // Pages still out may carry the protection their user gave them; clearing needs them writable.
  while (!smram_pages_.reserved().empty()) {
    smram_pages_.Release(reinterpret_cast<void*>(smram_pages_.reserved().begin()->first));
  }
}

void ServicesState::PutBack(const Built& built) {
  const std::vector<MappedMemory::Range> boot_written = boot_arena_.written_ranges();
  const std::vector<MappedMemory::Range> smram_written = smram_.written_ranges();
  // Under AddressSanitizer only what this boot may have touched is rewritten, in memory and in
  // the shadow: opened to be cleared, then poisoned as free space, then the built picture over it.
  for (const std::vector<MappedMemory::Range>* written :
       {&boot_written, &smram_written, &built.ranges}) {
    for (const MappedMemory::Range& range : *written) Unpoison(range.address, range.size);
  }
  // The built bytes are put back over their ranges next, and what the pools know holds their
  // fill is as a fresh pool's allocation of it would be: neither needs clearing.
  ClearRanges(boot_written, {built.ranges, boot_arena_.prefilled()});
  ClearRanges(smram_written, {built.ranges, smram_.prefilled()});
  const uint8_t* bytes = built.bytes.data();
  for (const MappedMemory::Range& range : built.ranges) {
    std::memcpy(reinterpret_cast<void*>(range.address), bytes, range.size);
    bytes += range.size;
  }
  if (kAddressSanitizer) {
    for (const auto* written : {&boot_written, &smram_written}) {
      for (const MappedMemory::Range& range : *written) Poison(range.address, range.size);
    }
    for (const PoisonPicture& picture : built.poisoning) PutPoisonPicture(picture);
  }
  boot_arena_.Restore(built.boot_books);
  smram_.Restore(built.smram_books);
  boot_handles_.Restore(built.boot_entries);
  smm_handles_.Restore(built.smm_entries);
}

bool ServicesState::ResetForReuse() {
  if (base_.ranges.empty()) return false;
  // Neither taken nor dropped: nothing placed in or released them, so they are still what the
  // instance that kept them left, and the next boot of that image may take them as it would have.
  if (held_kept_) {
    KeepSmramPages(reinterpret_cast<void*>(held_kept_->address));
    held_kept_.reset();
  }
  ReleaseSmramPages();
  if (built_kept_) {
    PutBack(built_);
  } else {
    PutBack(base_);
    hob_lists_pending_ = true;
  }
  faults_.Reset();
  calls_.clear();
  calls_.reserve(kExpectedCalls);
  observer_ = {};
  direction_flag_handler_ = nullptr;
  notification_caller_ = nullptr;
  clock_ = {};
  notification_runs_.clear();
  registrations_.Count = 0;
  registrations_.NextSequence = 0;
  held_kept_.reset();
  return true;
}

bool ServicesState::ReuseFor(const ServicesSettings& settings) {
  if (!hob_lists_pending_ && settings == settings_) return true;
  if (!SameButForHobLists(settings_, settings)) return false;
  // A boot's settings in a fuzzing session change from one to the next: taking a picture of the
  // lists for each would cost more than building them, so every later boot builds them again.
  if (built_kept_) {
    PutBack(base_);
    built_ = {};
    built_kept_ = false;
  }
  settings_ = settings;
  hob_lists_pending_ = false;
  BuildHobLists();
  return true;
}

ServicesState::~ServicesState() {
  ReleaseSmramPages();
  boot_memory_.Recycle(boot_arena_.written_ranges());
  smram_memory_.Recycle(smram_.written_ranges());
  boot_arena_.LeavePoisoned();
  smram_.LeavePoisoned();
}

void ServicesState::HoldKeptPages() {
  std::optional<ServicesReuse::KeptSmram>& kept = reuse_.kept_smram();
  if (!kept || kept->mapping != smram_memory_.address() ||
      kept->mapping_size != smram_memory_.size()) {
    return;
  }
  if (smram_pages_.Adopt(kept->pages.address, kept->pages.size)) held_kept_ = kept->pages;
  kept.reset();
}

void ServicesState::KeepSmramPages(void* pages) {
  const auto found = smram_pages_.reserved().find(reinterpret_cast<uint64_t>(pages));
  if (found == smram_pages_.reserved().end()) {
    throw std::invalid_argument("not SMRAM pages that are reserved");
  }
  const MappedMemory::Range range{found->first, found->second};
  smram_pages_.Keep(pages);
  reuse_.kept_smram() =
      ServicesReuse::KeptSmram{smram_memory_.address(), smram_memory_.size(), range};
}

void* ServicesState::TakeKeptSmramPages(size_t size) {
  if (!held_kept_ || held_kept_->size != size) return nullptr;
  void* pages = reinterpret_cast<void*>(held_kept_->address);
  held_kept_.reset();
  return pages;
}

void ServicesState::DropKeptSmramPages() {
  if (!held_kept_) return;
  smram_pages_.Release(reinterpret_cast<void*>(held_kept_->address));
  held_kept_.reset();
}

}  // namespace emu
