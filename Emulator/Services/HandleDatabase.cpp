// The handle database of one world.
#include <algorithm>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HandleDatabase.h"

namespace emu {

// Keeps protocol installations in one vector whose order is the installation order, which lookups
// by position rely on. Handles have no record of their own: one is known only while some entry
// names it. Install checks everything before it asks the factory for a handle or adds an entry,
// and Locate is LocateFrom started at position 0.
HandleDatabase::HandleDatabase(HandleFactory new_handle) : new_handle_(std::move(new_handle)) {
  // A boot installs a handful of protocols in each world.
  entries_.reserve(8);
  // The address of a heap integer serves as the handle. Each is allocated separately, so growth of
  // own_handles_ moves no handle, and none is freed before the database, so no address comes back
  // even after Restore.
  if (!new_handle_) {
    new_handle_ = [this] {
      own_handles_.push_back(std::make_unique<uint64_t>(own_handles_.size()));
      return static_cast<EFI_HANDLE>(own_handles_.back().get());
    };
  }
}

EFI_STATUS HandleDatabase::Install(EFI_HANDLE* handle,
                                   std::span<const std::pair<EFI_GUID, void*>> pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*handle != nullptr && !HasHandle(*handle)) return EFI_INVALID_PARAMETER;
  if (pairs.empty()) return EFI_SUCCESS;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const EFI_GUID& guid = pairs[i].first;
    if (*handle != nullptr && Installed(*handle, guid)) return EFI_INVALID_PARAMETER;
    // Comparing with the earlier pairs is enough to meet every combination once.
    for (size_t j = 0; j < i; ++j) {
      if (pairs[j].first == guid) return EFI_INVALID_PARAMETER;
    }
  }
  const EFI_HANDLE target = *handle != nullptr ? *handle : new_handle_();
  for (const auto& [guid, interface] : pairs) entries_.push_back({guid, target, interface});
  *handle = target;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Locate(const EFI_GUID& guid, void** interface) const {
  size_t position = 0;
  return LocateFrom(guid, &position, interface);
}

EFI_STATUS HandleDatabase::LocateFrom(const EFI_GUID& guid, size_t* position,
                                      void** interface) const {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  // A position at or past the end skips the loop. On failure *position stays as it was, so a later
  // call still finds an installation added since.
  for (size_t i = *position; i < entries_.size(); ++i) {
    if (entries_[i].guid == guid) {
      *interface = entries_[i].interface;
      *position = i + 1;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

bool HandleDatabase::HasHandle(EFI_HANDLE handle) const {
  return handle != nullptr &&
         std::any_of(entries_.begin(), entries_.end(),
                     [&](const ProtocolEntry& entry) { return entry.handle == handle; });
}

bool HandleDatabase::Installed(EFI_HANDLE handle, const EFI_GUID& guid) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const ProtocolEntry& entry) {
    return entry.handle == handle && entry.guid == guid;
  });
}

}  // namespace emu
