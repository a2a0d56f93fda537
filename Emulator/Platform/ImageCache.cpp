// The image file, its map and the placed image, kept across the boots of one session.
#include "Emulator/Platform/ImageCache.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>

#include "Emulator/Image/ImageLoader.h"

namespace emu {
namespace {

// A file read once for as long as it stays the same: every boot places a fresh copy of the image,
// so neither it nor its map need be read again.
template <typename Contents>
class FileCache {
 public:
  using Reader = std::function<Contents(const std::string&)>;
  explicit FileCache(Reader reader) : reader_(std::move(reader)) {}

  // Throws what the reader throws; a file that cannot be stat'ed is read anyway, so that the
  // reader says why it cannot be had.
  // `generation`, when given, is set to a number that changes whenever the file is read again.
  const Contents& Get(const std::string& path, uint64_t* generation = nullptr) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    const uintmax_t size = error ? 0 : std::filesystem::file_size(path, error);
    auto found = entries_.find(path);
    if (error || found == entries_.end() || found->second.written != written ||
        found->second.size != size) {
      Contents contents = reader_(path);
      entries_.erase(path);
      found = entries_.emplace(path, Entry{written, size, ++reads_, std::move(contents)}).first;
    }
    if (generation != nullptr) *generation = found->second.generation;
    return found->second.contents;
  }

 private:
  struct Entry {
    std::filesystem::file_time_type written;
    uintmax_t size;
    uint64_t generation;
    Contents contents;
  };
  uint64_t reads_ = 0;
  Reader reader_;
  std::map<std::string, Entry> entries_;
};

pe::PeImage ReadLoadable(const std::string& file) {
  pe::PeImage image = ReadImageFile(file);
  CheckLoadable(image);
  return image;
}

std::optional<pe::LinkMap> ReadMap(const std::string& file) {
  std::ifstream map_file(file);
  if (!map_file) return std::nullopt;
  std::stringstream text;
  text << map_file.rdbuf();
  return pe::LinkMap::Parse(text.str());
}

}  // namespace

struct ImageCache::Files {
  FileCache<pe::PeImage> images{ReadLoadable};
  FileCache<std::optional<pe::LinkMap>> maps{ReadMap};
};

ImageCache::ImageCache() : files_(std::make_unique<Files>()) {}

ImageCache::~ImageCache() = default;

const pe::PeImage& ImageCache::LoadableImage(const std::string& path, uint64_t& generation) {
  return files_->images.Get(path, &generation);
}

const std::optional<pe::LinkMap>& ImageCache::MapOf(const std::string& image_path) {
  return files_->maps.Get(std::filesystem::path(image_path).replace_extension(".map").string());
}

}  // namespace emu
