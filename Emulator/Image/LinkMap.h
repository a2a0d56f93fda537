// The map file that lld-link writes beside the image (/map): its preferred load address and the
// public symbols with their section:offset and virtual address.
#pragma once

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
};

class LinkMap {
 public:
  static LinkMap Parse(std::string_view text);

  std::optional<uint64_t> preferred_load_address() const { return preferred_load_address_; }
  const std::vector<MapSymbol>& symbols() const { return symbols_; }

  // Every symbol line naming `name` (public and static lists alike).
  std::vector<MapSymbol> Find(std::string_view name) const;

 private:
  std::optional<uint64_t> preferred_load_address_;
  std::vector<MapSymbol> symbols_;
};

}  // namespace pe
