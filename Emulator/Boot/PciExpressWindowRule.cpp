// A host bridge decodes an ECAM window only on a 256 MiB boundary (PCI Express Base, 7.2.2); the
// window at 0 would cover the platform's own memory, as would one over the boot arena or SMRAM.
#include "Emulator/Boot/PciExpressWindowRule.h"

#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Services/HexText.h"

namespace emu {
namespace {

struct PlatformMemory {
  uint64_t base;
  uint64_t size;
  const char* what;
};

constexpr PlatformMemory kPlatformMemory[] = {
    {BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE, "the boot-services memory"},
    {BOARD_SMRAM_ADDRESS, BOARD_SMRAM_DEFAULT_SIZE, "SMRAM"},
};

}  // namespace

std::optional<std::string> PciExpressWindowProblem(uint64_t base) {
  if (base % PciExpressConfigSpace::kSegmentWindowSize != 0 || base == 0) {
    return "is not a non-zero multiple of 256 MiB (0x10000000)";
  }
  if (base > kHighestPciExpressWindow) {
    return "lies above " + ShortHexText(kHighestPciExpressWindow) +
           ", the top of the address space a window is mapped in";
  }
  for (const auto& [memory, size, what] : kPlatformMemory) {
    if (base < memory + size && memory < base + PciExpressConfigSpace::kWindowSize) {
      return std::string("overlaps ") + what;
    }
  }
  return std::nullopt;
}

}  // namespace emu
