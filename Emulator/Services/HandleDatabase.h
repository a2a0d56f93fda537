// A UEFI handle database, the platform core's (Emulator/Core/CoreHandleDatabase.h) in a C++ view:
// protocol interfaces installed on handles, under the rules of the UEFI boot services
// InstallProtocolInterface, InstallMultipleProtocolInterfaces and LocateProtocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreHandleDatabase.h"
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
  // Installations one database holds; a boot makes a handful in each world.
  static constexpr size_t kCapacity = 1024;

  // `new_handle` gives each new handle (it must never give one twice; nullptr when it has none
  // left); without one, the database makes its handles from small host allocations of its own.
  explicit HandleDatabase(HandleFactory new_handle = {});
  // New handles are reservations of `pool` through `memory`, as the platform's are.
  HandleDatabase(const CORE_PLATFORM_MEMORY& memory, CORE_POOL_ID pool);
  HandleDatabase(const HandleDatabase&) = delete;
  HandleDatabase& operator=(const HandleDatabase&) = delete;

  // CoreHandleInstall's rules (all or nothing; EFI_INVALID_PARAMETER for a NULL `handle`, a
  // handle of no installation here, a GUID on the handle already or twice among the pairs;
  // EFI_OUT_OF_RESOURCES when no handle or room is left).
  EFI_STATUS Install(EFI_HANDLE* handle, std::span<const std::pair<EFI_GUID, void*>> pairs);

  // The interface of the first installation of `guid`. `interface` NULL: EFI_INVALID_PARAMETER;
  // none installed: EFI_NOT_FOUND with *interface set to NULL.
  EFI_STATUS Locate(const EFI_GUID& guid, void** interface) const;
  // As Locate, among the installations from the one numbered `*position` (0-based, in
  // installation order) on; on success *position moves past the one found.
  EFI_STATUS LocateFrom(const EFI_GUID& guid, size_t* position, void** interface) const;
  // How many installations there have been: the position of the next one.
  size_t installations() const { return core_.Count; }

  bool HasHandle(EFI_HANDLE handle) const;

  // Back to the installations it had when `entries` was read; which handles are reserved from
  // then on is the memory's affair.
  void Restore(std::span<const ProtocolEntry> entries);
  // Every installation, in installation order.
  std::vector<ProtocolEntry> entries() const;

  // The database the platform core's services install into.
  CORE_HANDLE_DATABASE* core() { return &core_; }

 private:
  static VOID* ReserveFromFactory(VOID* context, CORE_POOL_ID pool, UINT64 size);

  HandleFactory new_handle_;
  std::vector<std::unique_ptr<uint64_t>> own_handles_;
  CORE_PLATFORM_MEMORY factory_memory_{};
  std::unique_ptr<CORE_PROTOCOL_ENTRY[]> storage_;
  CORE_HANDLE_DATABASE core_{};
};

}  // namespace emu
