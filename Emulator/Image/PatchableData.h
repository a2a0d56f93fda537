// Values the module keeps in writable data so that a built image can be changed without building
// it again: located through the link map beside the image, checked against the image first.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/PeImage.h"

namespace pe {

// Raised when the image or its map cannot be trusted to say where a value lies; the message is
// one line that says which fact disagrees.
class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The PatchError of a map that is not the image's (CheckMapOfImage), which callers that know the
// files' names word with them.
class MapOfAnotherImage : public PatchError {
 public:
  using PatchError::PatchError;
};

// A value as the map names it, little-endian in `size` bytes (1 to 8).
struct PatchableSetting {
  std::string_view symbol;
  uint32_t size = 0;
};

inline constexpr PatchableSetting kPciExpressBaseAddress{
    "_gPcd_BinaryPatch_PcdPciExpressBaseAddress", 8};
inline constexpr PatchableSetting kDebugPrintErrorLevelOverride{"mDebugPrintErrorLevelOverride", 4};

// Where a setting's bytes lie in the file.
struct PatchableLocation {
  std::string symbol;
  uint32_t size = 0;
  std::string section;  // its name, for messages
  uint32_t rva = 0;
  uint64_t file_offset = 0;
};

// An image file and the map of its link, known to belong together. Writes change a copy of the
// file's bytes; the parsed headers stay those of the file as read.
class PatchableImage {
 public:
  // Throws PatchError when `file` is not a PE32+ image, or when `map` is not the map of its link
  // (CheckMapOfImage, with the symbols the emulator uses: a patched image is booted with it).
  static PatchableImage Open(std::vector<uint8_t> file, LinkMap map);

  // Throws PatchError unless the map lists `setting` exactly once, at the address its
  // section:offset names, inside the file bytes of a writable data section (bytes past them
  // would be zero-filled space, which no change to the file reaches).
  PatchableLocation Locate(const PatchableSetting& setting) const;

  uint64_t Read(const PatchableLocation& location) const;
  // Throws PatchError when `value` does not fit the location's size or the location is not in
  // this file.
  void Write(const PatchableLocation& location, uint64_t value);

  const PeImage& image() const { return image_; }
  const LinkMap& map() const { return map_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  PatchableImage(PeImage image, LinkMap map, std::vector<uint8_t> bytes);

  std::span<const uint8_t> BytesOf(const PatchableLocation& location) const;

  PeImage image_;
  LinkMap map_;
  std::vector<uint8_t> bytes_;
};

}  // namespace pe
