// What an image boot leaves for the next one in this process: the image file and its link map,
// each read once for as long as it stays the same, and the image kept placed and armed in SMRAM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/PeImage.h"

namespace emu {

// The image at `path`, checked loadable (throws ImageRefused otherwise); `generation` is set to a
// number that changes whenever the file is read again.
const pe::PeImage& LoadableImage(const std::string& path, uint64_t& generation);

// The map beside an image; empty when there is none.
const std::optional<pe::LinkMap>& MapOf(const std::string& image_path);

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

// The one image kept in this process, if any.
std::optional<KeptImage>& KeptImageOfProcess();

}  // namespace emu
