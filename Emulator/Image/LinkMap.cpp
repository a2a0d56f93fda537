#include "Emulator/Image/LinkMap.h"

#include <regex>
#include <sstream>

namespace pe {

LinkMap LinkMap::Parse(std::string_view text) {
  // " 0001:00000ea4       _ModuleEntryPoint          0000000180001ea4     Lib:Object.obj"
  static const std::regex kSymbol(
      R"(^\s*([0-9A-Fa-f]{4}):([0-9A-Fa-f]{8})\s+(\S+)\s+([0-9A-Fa-f]{16})\s+(.*?)\s*$)");
  static const std::regex kLoadAddress(R"(^\s*Preferred load address is ([0-9A-Fa-f]+)\s*$)");

  LinkMap map;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, kLoadAddress)) {
      map.preferred_load_address_ = std::stoull(match[1].str(), nullptr, 16);
    } else if (std::regex_match(line, match, kSymbol)) {
      map.symbols_.push_back({match[3].str(),
                              static_cast<uint32_t>(std::stoul(match[1].str(), nullptr, 16)),
                              static_cast<uint32_t>(std::stoul(match[2].str(), nullptr, 16)),
                              std::stoull(match[4].str(), nullptr, 16), match[5].str()});
    }
  }
  return map;
}

std::vector<MapSymbol> LinkMap::Find(std::string_view name) const {
  std::vector<MapSymbol> found;
  for (const MapSymbol& symbol : symbols_) {
    if (symbol.name == name) found.push_back(symbol);
  }
  return found;
}

}  // namespace pe
