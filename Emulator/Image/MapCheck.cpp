// The checks of a map against its image, each refusal naming the fact that differs.
#include "Emulator/Image/MapCheck.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Emulator/Services/HexText.h"

namespace pe {
namespace {

// The jump that replaces a routine's start (E9 rel32).
constexpr uint32_t kJumpBytes = 5;

// IN and OUT of every width, with an immediate port or DX; RDTSC.
constexpr std::string_view kPortIn[] = {"\xE4", "\xE5", "\xEC", "\xED"};
constexpr std::string_view kPortOut[] = {"\xE6", "\xE7", "\xEE", "\xEF"};
constexpr std::string_view kReadTsc[] = {"\x0F\x31"};

constexpr UsedSymbol kEmulatorSymbols[] = {
    {"InternalIoLibPortRead", SymbolUse::kRoutineToJump, kJumpBytes, kPortIn},
    {"InternalIoLibPortWrite", SymbolUse::kRoutineToJump, kJumpBytes, kPortOut},
    {"InternalIoLibMemoryRead", SymbolUse::kRoutineToJump, kJumpBytes},
    {"InternalIoLibMemoryWrite", SymbolUse::kRoutineToJump, kJumpBytes},
    {"AsmReadTsc", SymbolUse::kRoutineToJump, kJumpBytes, kReadTsc},
    {"CpuDeadLoop", SymbolUse::kCode},
    {"mSmmHobLibHobList", SymbolUse::kVariable, sizeof(uint64_t)},
};

bool IsCode(const Section& section) {
  return (section.characteristics & (kSectionCode | kSectionExecute)) != 0;
}

const MapSymbol* OnlyLine(const LinkMap& map, std::string_view name,
                          std::vector<MapSymbol>& found) {
  found = map.Find(name);
  return found.size() == 1 ? &found.front() : nullptr;
}

void CheckLoadAddress(const PeImage& image, const LinkMap& map) {
  const uint64_t image_base = image.optional_header().image_base;
  if (!map.preferred_load_address()) throw MapMismatch("the map has no preferred load address");
  if (*map.preferred_load_address() != image_base) {
    throw MapMismatch("the map's preferred load address " +
                      emu::ShortHexText(*map.preferred_load_address()) +
                      " is not the image's ImageBase " + emu::ShortHexText(image_base) +
                      ": the map of another link");
  }
}

void CheckSectionPieces(const PeImage& image, const LinkMap& map) {
  const std::vector<Section>& sections = image.sections();
  for (const MapSectionPiece& piece : map.section_pieces()) {
    const std::string which = piece.name + " (" + std::to_string(piece.section) + ":" +
                              emu::ShortHexText(piece.offset) + ")";
    if (piece.section < 1 || piece.section > sections.size()) {
      throw MapMismatch("the map's section " + which + " is not one of the image's " +
                        std::to_string(sections.size()) + " sections: the map of another link");
    }
    const Section& section = sections[piece.section - 1];
    if (uint64_t{piece.offset} + piece.length > section.virtual_size) {
      throw MapMismatch("the map's section " + which + " of " + emu::ShortHexText(piece.length) +
                        " bytes runs past the image's " + section.name + " of " +
                        emu::ShortHexText(section.virtual_size) + ": the map of another link");
    }
    if ((piece.type == "CODE") != IsCode(section)) {
      throw MapMismatch("the map's section " + which + " is " + piece.type + ", but the image's " +
                        section.name + (IsCode(section) ? " is code" : " is not code") +
                        ": the map of another link");
    }
    if (piece.offset == 0 && piece.name != section.name) {
      throw MapMismatch("the map's section " + std::to_string(piece.section) + " starts with " +
                        piece.name + ", but the image's is " + section.name +
                        ": the map of another link");
    }
  }
}

void CheckEntryPoint(const PeImage& image, const LinkMap& map) {
  const OptionalHeader& optional = image.optional_header();
  const std::vector<MapSymbol> found = map.Find("_ModuleEntryPoint");
  if (found.empty()) throw MapMismatch("the map lists no _ModuleEntryPoint");
  if (found.size() > 1) {
    throw MapMismatch("the map lists _ModuleEntryPoint " + std::to_string(found.size()) + " times");
  }
  const uint64_t expected = optional.image_base + optional.address_of_entry_point;
  if (found.front().address != expected) {
    throw MapMismatch("the map's _ModuleEntryPoint " + emu::ShortHexText(found.front().address) +
                      " is not the image's entry point " + emu::ShortHexText(expected) +
                      ": the map of another link");
  }
}

bool Holds(std::span<const uint8_t> bytes, std::string_view sequence) {
  return std::search(bytes.begin(), bytes.end(), sequence.begin(), sequence.end(),
                     [](uint8_t byte, char ch) { return byte == static_cast<uint8_t>(ch); }) !=
         bytes.end();
}

void CheckUsedSymbol(const PeImage& image, const LinkMap& map, const MapSymbol& line,
                     const UsedSymbol& used) {
  const std::vector<Section>& sections = image.sections();
  const std::string name(used.name);
  if (line.section < 1 || line.section > sections.size()) {
    throw MapMismatch("the map puts " + name + " in section " + std::to_string(line.section) +
                      ", but the image has " + std::to_string(sections.size()));
  }
  const Section& section = sections[line.section - 1];
  const uint64_t image_base = image.optional_header().image_base;
  const uint64_t rva = uint64_t{section.virtual_address} + line.offset;
  if (line.address != image_base + rva) {
    throw MapMismatch("the map's address " + emu::ShortHexText(line.address) + " for " + name +
                      " is not where its section:offset lies in the image (" +
                      emu::ShortHexText(image_base + rva) + ")");
  }
  const uint32_t size = std::max<uint32_t>(used.size, 1);
  if (uint64_t{line.offset} + size > section.virtual_size) {
    throw MapMismatch("the map puts " + name + " at " + section.name + "+" +
                      emu::ShortHexText(line.offset) + ", past the end of the image's " +
                      section.name + " (" + emu::ShortHexText(section.virtual_size) + ")");
  }
  const bool code = IsCode(section);
  const bool writable = (section.characteristics & kSectionWrite) != 0;
  if (used.use == SymbolUse::kVariable ? (code || !writable) : !code) {
    throw MapMismatch("the map puts " + name + " in the image's " + section.name +
                      ", which is not " +
                      (used.use == SymbolUse::kVariable ? "writable data" : "code"));
  }
  if (used.use != SymbolUse::kRoutineToJump) return;
  // The routine runs to the next symbol at the latest, and to the end of its section's bytes.
  const std::span<const uint8_t> file = image.SectionBytes(section);
  uint64_t end = std::min<uint64_t>(file.size(), section.virtual_size);
  if (const std::optional<uint64_t> next = map.NextAddressAbove(line.address)) {
    end = std::min(end, *next - image_base - section.virtual_address);
  }
  if (end < uint64_t{line.offset} + size) {
    throw MapMismatch(name + " at " + section.name + "+" + emu::ShortHexText(line.offset) +
                      " has fewer than the " + std::to_string(size) +
                      " bytes of the jump that replaces it");
  }
  const std::span<const uint8_t> routine = file.subspan(line.offset, end - line.offset);
  if (!used.holds.empty() &&
      std::none_of(used.holds.begin(), used.holds.end(),
                   [routine](std::string_view sequence) { return Holds(routine, sequence); })) {
    throw MapMismatch(name + " at " + section.name + "+" + emu::ShortHexText(line.offset) +
                      " does not hold the instruction it exists to run: not the code the map's "
                      "link put there");
  }
}

}  // namespace

std::span<const UsedSymbol> EmulatorSymbols() { return kEmulatorSymbols; }

void CheckMapOfImage(const PeImage& image, const LinkMap& map, std::span<const UsedSymbol> used) {
  CheckLoadAddress(image, map);
  CheckSectionPieces(image, map);
  CheckEntryPoint(image, map);
  std::vector<MapSymbol> found;
  for (const UsedSymbol& symbol : used) {
    if (const MapSymbol* line = OnlyLine(map, symbol.name, found)) {
      CheckUsedSymbol(image, map, *line, symbol);
    }
  }
}

}  // namespace pe
