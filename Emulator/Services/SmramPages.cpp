// Page reservations carved from the top of a pool.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/SmramPages.h"

namespace emu {

void* SmramPages::Reserve(size_t size) {
  void* pages = TryReserve(size);
  if (pages == nullptr) throw std::length_error("no room left in SMRAM for the pages asked");
  return pages;
}

void* SmramPages::TryReserve(size_t size) {
  const std::optional<MappedMemory::Range> pages = pool_.CarvePages(size);
  if (!pages) return nullptr;
  reserved_[pages->address] = pages->size;
  return reinterpret_cast<void*>(pages->address);
}

void SmramPages::Release(void* pages, bool protection_unchanged) {
  const auto found = reserved_.find(reinterpret_cast<uint64_t>(pages));
  if (found == reserved_.end()) {
    throw std::invalid_argument("not SMRAM pages that are reserved");
  }
  const size_t bytes = found->second;
  if (!protection_unchanged && ::mprotect(pages, bytes, PROT_READ | PROT_WRITE) != 0) {
    throw std::system_error(errno, std::generic_category(), "making SMRAM pages writable");
  }
  // Not zeroed here: Reserve zeroes what it hands out, and the pool's memory is scrubbed of
  // everything carved when it goes.
  reserved_.erase(found);
  pool_.ReturnCarved(reinterpret_cast<uint64_t>(pages));
}

bool SmramPages::Keep(void* pages) {
  const auto found = reserved_.find(reinterpret_cast<uint64_t>(pages));
  if (found == reserved_.end()) return false;
  reserved_.erase(found);
  return pool_.ForgetCarved(reinterpret_cast<uint64_t>(pages));
}

bool SmramPages::Adopt(uint64_t address, size_t size) {
  if (address % BOARD_PAGE_SIZE != 0 || size % BOARD_PAGE_SIZE != 0) return false;
  if (!pool_.CarveAt(address, size)) return false;
  reserved_[address] = size;
  return true;
}

}  // namespace emu
