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

  // The image at `path`, checked loadable (throws ImageRefused otherwise); `generation` is set to
  // a number that changes whenever the file is read again.
  const pe::PeImage& LoadableImage(const std::string& path, uint64_t& generation);
  // The map beside an image; empty when there is none.
  const std::optional<pe::LinkMap>& MapOf(const std::string& image_path);
  // The image kept placed, if any: its pages are the session services' (ServicesReuse).
  std::optional<KeptImage>& kept() { return kept_; }

 private:
  struct Files;
  std::unique_ptr<Files> files_;
  std::optional<KeptImage> kept_;
};

}  // namespace emu
