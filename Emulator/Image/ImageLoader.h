// Loading a PE32+ driver image as an SMM core does, on the host: the platform core's loader
// (Emulator/Core/CoreImage.h) makes the checks, places and relocates the image and lists its
// protections; this layer reads the file, words each refusal as the runner prints it, applies the
// protections with mprotect and keeps an image placed from one boot to the next.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Image/FirmwareFile.h"
#include "Emulator/Image/PeImage.h"
// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreImage.h"

namespace emu {

// An image that a loader must not run; the message is one line saying why.
class ImageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ImageRefused, with one line that says why, unless the platform core's loader takes
// `image` (CoreImageOpen: an x86-64 PE32+ boot service driver with page-aligned sections inside
// SizeOfImage, no imports, and base relocations of the DIR64 kind only); returns what it found.
CORE_IMAGE CheckLoadable(const pe::PeImage& image);

// Reads and parses `path`; a file that cannot be read or is not a PE image is refused.
pe::PeImage ReadImageFile(const std::string& path);

// What a file given as the image boots: its PE32+ image, and the SMM firmware file it came in
// when it is a firmware volume or file (FirmwareFile.h).
struct LoadableFile {
  pe::PeImage image;
  std::optional<SmmFileInfo> file;
};

// As ReadImageFile, for a bare image, a firmware volume or an SMM firmware file (by content);
// one the platform's reader refuses is refused with one line.
LoadableFile ReadLoadableFile(const std::string& path);

// One image placed in memory that the caller owns: headers and sections copied, relocated for
// that address, and protected as the section flags ask while it is armed.
class PlacedImage {
 public:
  // `memory` is page-aligned, at least SizeOfImage bytes, readable and writable, and lies at an
  // address other than the image's preferred base. The image must have passed CheckLoadable.
  PlacedImage(const pe::PeImage& image, std::span<uint8_t> memory);
  // Takes over `memory` that already holds `image` placed there and armed by an earlier
  // PlacedImage that was Kept: nothing is copied and no protection changes.
  struct AlreadyPlaced {};
  PlacedImage(const pe::PeImage& image, std::span<uint8_t> memory, AlreadyPlaced);
  ~PlacedImage();
  PlacedImage(const PlacedImage&) = delete;
  PlacedImage& operator=(const PlacedImage&) = delete;

  uint64_t base() const { return reinterpret_cast<uint64_t>(memory_.data()); }
  uint64_t size() const { return size_; }
  uint64_t preferred_base() const { return preferred_base_; }
  uint64_t entry() const { return base() + entry_rva_; }
  bool Contains(uint64_t address) const { return address >= base() && address - base() < size_; }
  bool InCode(uint64_t address) const;
  // The sections mapped for execution, as (address, size).
  std::vector<std::pair<uint64_t, uint64_t>> CodeSections() const;
  // The address at which the same byte lies when the image sits at its preferred base, as the
  // link map names it.
  uint64_t PreferredAddressOf(uint64_t address) const { return address - base() + preferred_base_; }

  // Code executable and not writable, read-only data not writable, data not executable, and the
  // headers read-only; Disarm makes every page readable and writable again.
  void Arm();
  void Disarm();
  bool armed() const { return armed_; }

  // The bytes of the writable regions, in region order; restoring them puts a placed image back
  // to that state (the other regions cannot have changed while armed).
  std::vector<uint8_t> WritableBytes() const;
  void RestoreWritable(const std::vector<uint8_t>& bytes);
  // Leaves the pages placed and armed when this object goes, for an AlreadyPlaced successor.
  void Keep() { kept_ = true; }

 private:
  // Copies and relocates the image into `memory` when `place`, else takes it as already there.
  PlacedImage(const CORE_IMAGE& image, std::span<uint8_t> memory, bool place);

  struct Region {
    uint64_t rva;
    uint64_t size;
    int protection;
  };

  std::span<uint8_t> memory_;
  uint64_t size_;
  uint64_t pages_;
  uint64_t preferred_base_;
  uint32_t entry_rva_;
  std::vector<Region> regions_;
  bool armed_ = false;
  bool kept_ = false;
};

}  // namespace emu
