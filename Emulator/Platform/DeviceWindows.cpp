// Mapping the device windows once per boot session.
#include "Emulator/Platform/DeviceWindows.h"

#include <sys/mman.h>

#include <algorithm>

#include "Emulator/Core/Board.h"
#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Services/HexText.h"

namespace emu {

// Reserves the address ranges of device windows with inaccessible mappings, so that accesses there
// trap. The DeviceWindows constructor adds to the list held by DeviceWindowMappings, skipping what
// an earlier boot already mapped, and this destructor undoes it at the end. Ranges that were
// already mapped as ASan's shadow are listed but not unmapped here, since the process still needs
// them.
DeviceWindowMappings::~DeviceWindowMappings() {
  fence_.Lift();
  for (const Window& window : windows_) {
    if (window.mapped) munmap(reinterpret_cast<void*>(window.range.base), window.range.size);
  }
}

DeviceWindows::DeviceWindows(const std::vector<AddressRange>& ranges,
                             DeviceWindowMappings& mappings)
    : mappings_(mappings) {
  std::vector<DeviceWindowMappings::Window>& mapped = mappings.windows_;
  for (const AddressRange& range : ranges) {
    const uint64_t base = BoardPageRoundDown(range.base);
    // The end is rounded, not the size: with 4 KiB pages, base 0x1800 and size 0x1000 end at
    // 0x2800, giving base 0x1000 and size 0x2000.
    const uint64_t size = BoardPageRoundUp(range.base + range.size) - base;
    // No process maps its first page (vm.mmap_min_addr): every access there traps already.
    if (base + size <= BOARD_PAGE_SIZE) continue;
    if (std::any_of(mapped.begin(), mapped.end(), [&](const DeviceWindowMappings::Window& window) {
          return window.range.base == base && window.range.size == size;
        })) {
      continue;
    }
    AsanShadowFence::LiftRaised();
    void* at = mmap(reinterpret_cast<void*>(base), size, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    bool ours = true;
    if (at == MAP_FAILED && AsanShadowFence::Covers({base, size})) {
      at = reinterpret_cast<void*>(base);
      ours = false;
    }
    // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
    // elsewhere; that mapping is given back before refusing.
    if (at == MAP_FAILED || reinterpret_cast<uint64_t>(at) != base) {
      if (at != MAP_FAILED) munmap(at, size);
      throw ImageRefused("the device window at " + ShortHexText(base) +
                         " is taken in this process");
    }
    mapped.push_back({{base, size}, ours});
  }
}

}  // namespace emu
