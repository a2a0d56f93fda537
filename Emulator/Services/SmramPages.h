// Whole pages of SMRAM for loaded images, carved from the top of the SMRAM pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/Pool.h"

namespace emu {

// The page reservations of one pool. Each is zeroed, readable and writable when it is made, lies
// on a 4 KiB boundary and covers whole 4 KiB pages; while it is out the pool neither lists it
// among its allocations nor hands it out. Reservations still out when this object dies go down
// with the memory under the pool.
class SmramPages {
 public:
  explicit SmramPages(Pool& pool) : pool_(pool) {}
  SmramPages(const SmramPages&) = delete;
  SmramPages& operator=(const SmramPages&) = delete;

  // `size` rounded up to whole pages (0 takes one page, so that every reservation has an address
  // of its own). Throws std::length_error when the pool has no free range that holds them.
  void* Reserve(size_t size);
  // The same for a caller on the image's stack, where nothing may throw: NULL when there is no
  // room.
  void* TryReserve(size_t size);

  // Makes the pages readable and writable again (whatever protection the caller gave them) and
  // gives them back to the pool. Throws std::invalid_argument for an address that
  // Reserve did not give or that was released already, and std::system_error when the host
  // refuses the protection.
  // With `protection_unchanged`, the caller never changed it and none is set.
  void Release(void* pages, bool protection_unchanged = false);

  // Hands a reservation over to whoever keeps it beyond this pool: no longer reserved here, and
  // not among what the pool has written. False for an address Reserve did not give.
  bool Keep(void* pages);
  // Reserves exactly these pages as they stand, neither zeroed nor reprotected: pages an earlier
  // pool's owner kept at the same place. False when they are not free here.
  bool Adopt(uint64_t address, size_t size);

  // The reservations still out: address -> bytes.
  const std::map<uint64_t, size_t>& reserved() const { return reserved_; }

 private:
  Pool& pool_;
  std::map<uint64_t, size_t> reserved_;
};

}  // namespace emu
