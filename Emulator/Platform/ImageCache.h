// What an image boot leaves for the next one of its boot session: the image file and its link
// map, each read once for as long as it stays the same, and the image kept placed and armed in
// SMRAM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/PeImage.h"

namespace emu {

// An image a platform left placed and armed in SMRAM pages it kept (Services::KeepSmramPages), for
// the next platform that places the same image at the same address: its read-only regions cannot
// have changed while armed, so putting back the writable ones (and clearing the stack) makes it
// what a fresh copy and relocation would, without copying or reprotecting anything.
struct KeptImage {
  std::string path;
  uint64_t generation;  // of the file as read (see LoadableImage)
  bool direct_io;
  void* block;
  size_t block_size;
  std::vector<uint8_t> writable;  // the writable regions as placed, before any boot ran
};

// A session's image files and the one image it keeps placed. What it returns stays valid until
// the same file is asked for again after it changed, or until it goes.
class ImageCache {
 public:
  ImageCache();
  ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The image at `path` (a bare image, or the one a firmware volume or file holds), checked
  // loadable (throws ImageRefused otherwise); `generation` is set to a number that changes
  // whenever the file is read again.
  const LoadableFile& LoadableImage(const std::string& path, uint64_t& generation);
  // The map beside the image at `image_path` (`image`, of `generation`, as LoadableImage gave
  // it), checked to be that image's (pe::CheckMapOfImage); null when there is none. Throws
  // ImageRefused, with one line naming the map, for a map that cannot be read or is another's.
  const pe::LinkMap* MapOf(const std::string& image_path, const pe::PeImage& image,
                           uint64_t generation);
  // The patchable values of the image whose map MapOf checked last.
  const PatchableValues& patchable() const { return patchable_; }
  // The image kept placed, if any: its pages are the session services' (ServicesReuse).
  std::optional<KeptImage>& kept() { return kept_; }

 private:
  struct Files;
  std::unique_ptr<Files> files_;
  // The last map checked and the image it was checked against, by their generations.
  struct Checked {
    std::string image_path;
    uint64_t image_generation;
    uint64_t map_generation;
  };
  std::optional<Checked> checked_;
  PatchableValues patchable_;
  std::optional<KeptImage> kept_;
};

}  // namespace emu
