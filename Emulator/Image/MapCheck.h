// Whether a link map is the map of the image beside it, checked before any address is taken from
// it: the platform jumps into, reads and names code at the places the map gives.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/PeImage.h"

namespace pe {

// The map does not belong to the image; the message is one line that says which fact differs.
class MapMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the emulator does at a symbol, which says what must lie there.
enum class SymbolUse : uint8_t {
  kCode,           // named in reports, or a range of code to watch: code of an executable section
  kRoutineToJump,  // its first bytes are replaced by a jump: code with room for the jump
  kVariable,       // read after a boot: writable data, the whole value inside its section
};

struct UsedSymbol {
  std::string_view name;
  SymbolUse use;
  // kVariable: the value's size; kRoutineToJump: the bytes the jump replaces.
  uint32_t size = 0;
  // kRoutineToJump: byte sequences of which the routine holds at least one (the instruction it
  // exists to run), so that a map whose routine is some other code is told apart; empty: any.
  std::span<const std::string_view> holds = {};
};

// Every symbol the emulator takes from the map beside the image, on either image mode and QEMU.
std::span<const UsedSymbol> EmulatorSymbols();

// Throws MapMismatch unless `map` is the map of `image`'s link: its preferred load address is
// ImageBase; each piece of its section table lies in a section of the image of the same kind
// (code or data), the first piece of each naming it; its single _ModuleEntryPoint is ImageBase +
// AddressOfEntryPoint; and each symbol of `used` that it lists exactly once lies where its
// section:offset says, inside that section, with what its use needs there (a symbol listed twice
// or not at all is one the emulator does not use).
void CheckMapOfImage(const PeImage& image, const LinkMap& map,
                     std::span<const UsedSymbol> used = EmulatorSymbols());

}  // namespace pe
