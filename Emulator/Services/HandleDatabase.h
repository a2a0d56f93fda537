// A UEFI handle database: protocol interfaces installed on handles, under the rules of the UEFI
// boot services InstallProtocolInterface, InstallMultipleProtocolInterfaces and LocateProtocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Uefi.h>

#include "Emulator/Services/Guid.h"

namespace emu {

struct ProtocolEntry {
  EFI_GUID guid;
  EFI_HANDLE handle;
  void* interface;
  friend bool operator==(const ProtocolEntry&, const ProtocolEntry&) = default;
};

// One handle database per world (boot services and SMM). Handles are opaque non-NULL pointers
// that are never reused; a handle exists while it carries at least one protocol.
class HandleDatabase {
 public:
  using HandleFactory = std::function<EFI_HANDLE()>;

  // `new_handle` gives each new handle (it must never give one twice); without one, the database
  // makes its handles from small host allocations of its own.
  explicit HandleDatabase(HandleFactory new_handle = {});
  HandleDatabase(const HandleDatabase&) = delete;
  HandleDatabase& operator=(const HandleDatabase&) = delete;

  // Installs every pair on one handle, all or nothing. `handle` NULL: EFI_INVALID_PARAMETER.
  // *handle NULL: a new handle, written to *handle on success. *handle not a handle of this
  // database: EFI_INVALID_PARAMETER. A GUID already on the handle, or twice among the pairs:
  // EFI_INVALID_PARAMETER, and none of the pairs is installed. No pairs: EFI_SUCCESS and nothing
  // changes. Interfaces may be NULL.
  EFI_STATUS Install(EFI_HANDLE* handle, std::span<const std::pair<EFI_GUID, void*>> pairs);

  // The interface of the first installation of `guid`. `interface` NULL: EFI_INVALID_PARAMETER;
  // none installed: EFI_NOT_FOUND with *interface set to NULL.
  EFI_STATUS Locate(const EFI_GUID& guid, void** interface) const;
  // As Locate, among the installations from the one numbered `*position` (0-based, in
  // installation order) on; on success *position moves past the one found, so that each
  // installation is found once, as LocateProtocol does for a notification's registration.
  EFI_STATUS LocateFrom(const EFI_GUID& guid, size_t* position, void** interface) const;
  // How many installations there have been: the position of the next one.
  size_t installations() const { return entries_.size(); }

  bool HasHandle(EFI_HANDLE handle) const;

  // Back to the installations it had when `entries` was read; which handles the factory gives
  // from then on is the factory's affair.
  void Restore(const std::vector<ProtocolEntry>& entries) { entries_ = entries; }
  // Every installation, in installation order.
  const std::vector<ProtocolEntry>& entries() const { return entries_; }

 private:
  bool Installed(EFI_HANDLE handle, const EFI_GUID& guid) const;

  HandleFactory new_handle_;
  std::vector<std::unique_ptr<uint64_t>> own_handles_;
  std::vector<ProtocolEntry> entries_;
};

}  // namespace emu
