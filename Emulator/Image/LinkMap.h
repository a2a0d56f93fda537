// The map file that lld-link writes beside the image (/map): its preferred load address and the
// public symbols with their section:offset and virtual address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pe {

struct MapSymbol {
  std::string name;
  uint32_t section = 0;  // 1-based, as in the section table
  uint32_t offset = 0;
  uint64_t address = 0;  // Rva+Base
  std::string object;

  bool operator==(const MapSymbol&) const = default;
};

// A line of the section table at the top of the map: a piece of output section `section` (1-based)
// at `offset`, `length` bytes long, its name and class (CODE or DATA).
struct MapSectionPiece {
  uint32_t section = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string name;
  std::string type;

  bool operator==(const MapSectionPiece&) const = default;
};

class LinkMap {
 public:
  // Lines that are neither the load address nor a symbol line are skipped, so that a map of an
  // unexpected shape reads as one without those facts rather than as an error.
  static LinkMap Parse(std::string_view text);

  std::optional<uint64_t> preferred_load_address() const { return preferred_load_address_; }
  const std::vector<MapSymbol>& symbols() const { return symbols_; }
  const std::vector<MapSectionPiece>& section_pieces() const { return pieces_; }

  // Every symbol line naming `name` (public and static lists alike).
  std::vector<MapSymbol> Find(std::string_view name) const;

  // `address` (Rva+Base, as the map counts) as the nearest symbol at or below it: "Name" or
  // "Name+0x2A". Of symbols sharing an address, the first listed wins. Empty when no symbol lies
  // at or below `address`, or when `address` is at or past `image_end` (the preferred load
  // address plus SizeOfImage, which the map does not record).
  std::optional<std::string> SymbolAt(uint64_t address,
                                      std::optional<uint64_t> image_end = std::nullopt) const;
  // The symbol SymbolAt names for `address`, or nullptr where it names none.
  const MapSymbol* NearestAtOrBelow(uint64_t address,
                                    std::optional<uint64_t> image_end = std::nullopt) const;

  // The lowest symbol address above `address`: where the code or data at `address` ends at the
  // latest. Empty when no symbol lies above it.
  std::optional<uint64_t> NextAddressAbove(uint64_t address) const;

 private:
  std::optional<uint64_t> preferred_load_address_;
  std::vector<MapSymbol> symbols_;
  std::vector<MapSectionPiece> pieces_;
  std::vector<size_t> by_address_;  // indexes into symbols_, stable-sorted by address
  // Stable-sorted by name, so that Find, which a boot asks for each routine it routes, keeps the
  // map's order among symbols of one name.
  std::vector<size_t> by_name_;
};

}  // namespace pe
