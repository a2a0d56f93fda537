// Reads lld-link's map one line at a time with a cursor, without std::regex: its instantiations
// draw warnings from g++ at -O2 with sanitizers, and warnings are errors here.
#include "Emulator/Image/LinkMap.h"

#include <algorithm>
#include <charconv>

#include "Emulator/Services/HexText.h"

namespace pe {
namespace {

// The characters std::isspace takes in the "C" locale, the map's separators.
constexpr bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

constexpr bool IsHexDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// Consumes a line from the left; each step takes what it expects or reports that it is not there,
// so that a line either matches the whole pattern or is skipped.
class LineCursor {
 public:
  explicit LineCursor(std::string_view line) : rest_(line) {}

  // True when at least one separator was taken.
  bool SkipSpace() {
    const size_t count = CountWhile(IsSpace);
    rest_.remove_prefix(count);
    return count > 0;
  }

  bool Take(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  // Exactly `digits` hex digits when `digits` is given, else a run of at least one; empty when the
  // digits are not there or the value does not fit 64 bits.
  std::optional<uint64_t> TakeHex(std::optional<size_t> digits = std::nullopt) {
    const size_t run = CountWhile(IsHexDigit);
    const size_t count = digits.value_or(run);
    if (count == 0 || run < count) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + count, value, 16);
    if (error != std::errc() || end != rest_.data() + count) return std::nullopt;
    rest_.remove_prefix(count);
    return value;
  }

  // A run of at least one character that is not a separator; empty when there is none.
  std::string_view TakeWord() {
    const size_t count = CountWhile([](char ch) { return !IsSpace(ch); });
    const std::string_view word = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return word;
  }

  // What is left, without the separators at its end.
  std::string_view TakeRest() {
    std::string_view rest = rest_;
    while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
    rest_ = {};
    return rest;
  }

 private:
  template <typename Predicate>
  size_t CountWhile(Predicate predicate) const {
    return static_cast<size_t>(std::find_if_not(rest_.begin(), rest_.end(), predicate) -
                               rest_.begin());
  }

  std::string_view rest_;
};

// "  Preferred load address is 0000000180000000"
std::optional<uint64_t> ParseLoadAddress(std::string_view line) {
  LineCursor cursor(line);
  cursor.SkipSpace();
  if (!cursor.Take("Preferred load address is ")) return std::nullopt;
  const std::optional<uint64_t> address = cursor.TakeHex();
  if (!address) return std::nullopt;
  cursor.SkipSpace();
  if (!cursor.TakeRest().empty()) return std::nullopt;
  return address;
}

// " 0001:00000ea4       _ModuleEntryPoint          0000000180001ea4     Lib:Object.obj"
// The section table lines above the symbols ("0001:00000000 00001e30H .text CODE") fail at the
// third column, which must be a 16-digit address followed by the object column.
std::optional<MapSymbol> ParseSymbol(std::string_view line) {
  LineCursor cursor(line);
  cursor.SkipSpace();
  const std::optional<uint64_t> section = cursor.TakeHex(4);
  if (!section || !cursor.Take(":")) return std::nullopt;
  const std::optional<uint64_t> offset = cursor.TakeHex(8);
  if (!offset || !cursor.SkipSpace()) return std::nullopt;
  const std::string_view name = cursor.TakeWord();
  if (name.empty() || !cursor.SkipSpace()) return std::nullopt;
  const std::optional<uint64_t> address = cursor.TakeHex(16);
  if (!address || !cursor.SkipSpace()) return std::nullopt;
  return MapSymbol{std::string(name), static_cast<uint32_t>(*section),
                   static_cast<uint32_t>(*offset), *address, std::string(cursor.TakeRest())};
}

// " 0001:00000000 000022b0H .text                   CODE"
std::optional<MapSectionPiece> ParseSectionPiece(std::string_view line) {
  LineCursor cursor(line);
  cursor.SkipSpace();
  const std::optional<uint64_t> section = cursor.TakeHex(4);
  if (!section || !cursor.Take(":")) return std::nullopt;
  const std::optional<uint64_t> offset = cursor.TakeHex(8);
  if (!offset || !cursor.SkipSpace()) return std::nullopt;
  const std::optional<uint64_t> length = cursor.TakeHex(8);
  if (!length || !cursor.Take("H") || !cursor.SkipSpace()) return std::nullopt;
  const std::string_view name = cursor.TakeWord();
  if (name.empty() || !cursor.SkipSpace()) return std::nullopt;
  const std::string_view type = cursor.TakeWord();
  if (type.empty()) return std::nullopt;
  cursor.SkipSpace();
  if (!cursor.TakeRest().empty()) return std::nullopt;
  return MapSectionPiece{static_cast<uint32_t>(*section), static_cast<uint32_t>(*offset),
                         static_cast<uint32_t>(*length), std::string(name), std::string(type)};
}

std::string WithOffset(const std::string& name, uint64_t offset) {
  return offset == 0 ? name : name + "+" + emu::ShortHexText(offset);
}

}  // namespace

LinkMap LinkMap::Parse(std::string_view text) {
  LinkMap map;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const std::optional<uint64_t> address = ParseLoadAddress(line)) {
      map.preferred_load_address_ = address;
    } else if (std::optional<MapSymbol> symbol = ParseSymbol(line)) {
      map.symbols_.push_back(std::move(*symbol));
    } else if (std::optional<MapSectionPiece> piece = ParseSectionPiece(line)) {
      map.pieces_.push_back(std::move(*piece));
    }
  }
  map.by_address_.resize(map.symbols_.size());
  for (size_t i = 0; i < map.by_address_.size(); ++i) map.by_address_[i] = i;
  std::stable_sort(map.by_address_.begin(), map.by_address_.end(), [&map](size_t a, size_t b) {
    return map.symbols_[a].address < map.symbols_[b].address;
  });
  map.by_name_.resize(map.symbols_.size());
  for (size_t i = 0; i < map.by_name_.size(); ++i) map.by_name_[i] = i;
  std::stable_sort(map.by_name_.begin(), map.by_name_.end(), [&map](size_t a, size_t b) {
    return map.symbols_[a].name < map.symbols_[b].name;
  });
  return map;
}

std::vector<MapSymbol> LinkMap::Find(std::string_view name) const {
  const auto below = [this](size_t index, std::string_view value) {
    return symbols_[index].name < value;
  };
  const auto above = [this](std::string_view value, size_t index) {
    return value < symbols_[index].name;
  };
  const auto first = std::lower_bound(by_name_.begin(), by_name_.end(), name, below);
  const auto last = std::upper_bound(first, by_name_.end(), name, above);
  std::vector<MapSymbol> found;
  found.reserve(static_cast<size_t>(last - first));
  for (auto it = first; it != last; ++it) found.push_back(symbols_[*it]);
  return found;
}

std::optional<uint64_t> LinkMap::NextAddressAbove(uint64_t address) const {
  const auto above = std::upper_bound(
      by_address_.begin(), by_address_.end(), address,
      [this](uint64_t value, size_t index) { return value < symbols_[index].address; });
  if (above == by_address_.end()) return std::nullopt;
  return symbols_[*above].address;
}

const MapSymbol* LinkMap::NearestAtOrBelow(uint64_t address,
                                           std::optional<uint64_t> image_end) const {
  if (image_end && address >= *image_end) return nullptr;
  // The first symbol above `address`; the run of equal addresses before it starts at the first
  // listed of them.
  const auto above = std::upper_bound(
      by_address_.begin(), by_address_.end(), address,
      [this](uint64_t value, size_t index) { return value < symbols_[index].address; });
  if (above == by_address_.begin()) return nullptr;
  const uint64_t nearest = symbols_[*std::prev(above)].address;
  const auto first = std::lower_bound(
      by_address_.begin(), above, nearest,
      [this](size_t index, uint64_t value) { return symbols_[index].address < value; });
  return &symbols_[*first];
}

std::optional<std::string> LinkMap::SymbolAt(uint64_t address,
                                             std::optional<uint64_t> image_end) const {
  const MapSymbol* symbol = NearestAtOrBelow(address, image_end);
  if (symbol == nullptr) return std::nullopt;
  return WithOffset(symbol->name, address - symbol->address);
}

}  // namespace pe
