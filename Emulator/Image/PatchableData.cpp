// Checks a map against its image before it is trusted to say where a value lies.
#include "Emulator/Image/PatchableData.h"

#include <utility>

#include "Emulator/Image/MapCheck.h"
#include "Emulator/Services/HexText.h"

namespace pe {
namespace {

// The map's one line for `symbol`; two lines would leave the place to patch a guess.
MapSymbol OnlyLine(const LinkMap& map, std::string_view symbol) {
  const std::vector<MapSymbol> found = map.Find(symbol);
  if (found.empty()) throw PatchError("the map lists no " + std::string(symbol));
  if (found.size() > 1) {
    throw PatchError("the map lists " + std::string(symbol) + " " + std::to_string(found.size()) +
                     " times");
  }
  return found.front();
}

}  // namespace

PatchableImage::PatchableImage(PeImage image, LinkMap map, std::vector<uint8_t> bytes)
    : image_(std::move(image)), map_(std::move(map)), bytes_(std::move(bytes)) {}

PatchableImage PatchableImage::Open(std::vector<uint8_t> file, LinkMap map) {
  std::vector<uint8_t> bytes = file;
  PeImage image = [&file] {
    try {
      return PeImage::Parse(std::move(file));
    } catch (const FormatError& error) {
      throw PatchError(std::string("not a PE image: ") + error.what());
    }
  }();
  if (image.optional_header().magic != kMagicPe32Plus) {
    throw PatchError("a PE32 image, not PE32+");
  }
  try {
    CheckMapOfImage(image, map);
  } catch (const MapMismatch& mismatch) {
    throw MapOfAnotherImage(mismatch.what());
  }
  return PatchableImage(std::move(image), std::move(map), std::move(bytes));
}

PatchableLocation PatchableImage::Locate(const PatchableSetting& setting) const {
  const std::string symbol(setting.symbol);
  const MapSymbol line = OnlyLine(map_, symbol);
  const std::vector<Section>& sections = image_.sections();
  if (line.section < 1 || line.section > sections.size()) {
    throw PatchError("the map puts " + symbol + " in section " + std::to_string(line.section) +
                     ", but the image has " + std::to_string(sections.size()));
  }
  const Section& section = sections[line.section - 1];
  const uint64_t rva = uint64_t{section.virtual_address} + line.offset;
  if (line.address != image_.optional_header().image_base + rva) {
    throw PatchError("the map's address " + emu::ShortHexText(line.address) + " for " + symbol +
                     " is not where its section:offset lies in the image (" +
                     emu::ShortHexText(image_.optional_header().image_base + rva) + ")");
  }
  const bool writable = (section.characteristics & kSectionWrite) != 0;
  const bool code = (section.characteristics & (kSectionCode | kSectionExecute)) != 0;
  if (!writable || code) {
    throw PatchError(symbol + " lies in section " + section.name + ", which is not writable data");
  }
  if (uint64_t{line.offset} + setting.size > image_.SectionBytes(section).size()) {
    throw PatchError(symbol + " lies past the file bytes of section " + section.name);
  }
  return PatchableLocation{symbol, setting.size, section.name, static_cast<uint32_t>(rva),
                           uint64_t{section.pointer_to_raw_data} + line.offset};
}

std::span<const uint8_t> PatchableImage::BytesOf(const PatchableLocation& location) const {
  if (location.size < 1 || location.size > sizeof(uint64_t) ||
      location.file_offset > bytes_.size() ||
      location.size > bytes_.size() - location.file_offset) {
    throw PatchError(location.symbol + " at file offset " +
                     emu::ShortHexText(location.file_offset) + " is not a value in this file");
  }
  return std::span<const uint8_t>(bytes_).subspan(location.file_offset, location.size);
}

uint64_t PatchableImage::Read(const PatchableLocation& location) const {
  const std::span<const uint8_t> bytes = BytesOf(location);
  uint64_t value = 0;
  // The lowest byte comes first: 78 56 34 12 reads as 0x12345678.
  for (size_t i = 0; i < bytes.size(); ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

void PatchableImage::Write(const PatchableLocation& location, uint64_t value) {
  BytesOf(location);
  if (location.size < sizeof(uint64_t) && value >> (8 * location.size) != 0) {
    throw PatchError(emu::ShortHexText(value) + " does not fit the " +
                     std::to_string(location.size) + " bytes of " + location.symbol);
  }
  for (uint32_t i = 0; i < location.size; ++i) {
    bytes_[location.file_offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace pe
