// The handle database of one world, over the platform core's.
#include <algorithm>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/HandleDatabase.h"

namespace emu {

HandleDatabase::HandleDatabase(HandleFactory new_handle)
    : new_handle_(std::move(new_handle)),
      storage_(std::make_unique_for_overwrite<CORE_PROTOCOL_ENTRY[]>(kCapacity)) {
  if (!new_handle_) {
    new_handle_ = [this] {
      own_handles_.push_back(std::make_unique<uint64_t>(own_handles_.size()));
      return static_cast<EFI_HANDLE>(own_handles_.back().get());
    };
  }
  factory_memory_.Context = this;
  factory_memory_.Reserve = &ReserveFromFactory;
  CoreHandleDatabaseInitialize(&core_, storage_.get(), kCapacity, &factory_memory_, CorePoolBoot);
}

HandleDatabase::HandleDatabase(const CORE_PLATFORM_MEMORY& memory, CORE_POOL_ID pool)
    : storage_(std::make_unique_for_overwrite<CORE_PROTOCOL_ENTRY[]>(kCapacity)) {
  CoreHandleDatabaseInitialize(&core_, storage_.get(), kCapacity, &memory, pool);
}

VOID* HandleDatabase::ReserveFromFactory(VOID* context, CORE_POOL_ID, UINT64) {
  return static_cast<HandleDatabase*>(context)->new_handle_();
}

EFI_STATUS HandleDatabase::Install(EFI_HANDLE* handle,
                                   std::span<const std::pair<EFI_GUID, void*>> pairs) {
  std::vector<CORE_PROTOCOL_PAIR> core_pairs;
  core_pairs.reserve(pairs.size());
  for (const auto& [guid, interface] : pairs) core_pairs.push_back({guid, interface});
  return CoreHandleInstall(&core_, handle, core_pairs.data(), core_pairs.size());
}

EFI_STATUS HandleDatabase::Locate(const EFI_GUID& guid, void** interface) const {
  return CoreHandleLocate(&core_, &guid, interface);
}

EFI_STATUS HandleDatabase::LocateFrom(const EFI_GUID& guid, size_t* position,
                                      void** interface) const {
  UINTN from = *position;
  const EFI_STATUS status = CoreHandleLocateFrom(&core_, &guid, &from, interface);
  *position = from;
  return status;
}

bool HandleDatabase::HasHandle(EFI_HANDLE handle) const { return CoreHandleKnown(&core_, handle); }

void HandleDatabase::Restore(std::span<const ProtocolEntry> entries) {
  const size_t count = std::min(entries.size(), kCapacity);
  for (size_t i = 0; i < count; ++i) {
    core_.Entries[i] = {entries[i].guid, entries[i].handle, entries[i].interface};
  }
  core_.Count = count;
}

std::vector<ProtocolEntry> HandleDatabase::entries() const {
  std::vector<ProtocolEntry> result;
  result.reserve(core_.Count);
  for (size_t i = 0; i < core_.Count; ++i) {
    const CORE_PROTOCOL_ENTRY& entry = core_.Entries[i];
    result.push_back({entry.Guid, entry.Handle, entry.Interface});
  }
  return result;
}

}  // namespace emu
