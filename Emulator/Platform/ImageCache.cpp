// The image file, its map and the placed image, kept across the boots of one session.
#include "Emulator/Platform/ImageCache.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Image/InputFile.h"
#include "Emulator/Image/MapCheck.h"
#include "Emulator/Image/PatchableData.h"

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
    // One stat a boot for each file: its time and size together.
    struct stat status {};
    const bool known = ::stat(path.c_str(), &status) == 0;
    const Stamp stamp{status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_size};
    auto found = entries_.find(path);
    if (!known || found == entries_.end() || found->second.stamp != stamp) {
      Contents contents = reader_(path);
      entries_.erase(path);
      found = entries_.emplace(path, Entry{stamp, ++reads_, std::move(contents)}).first;
    }
    if (generation != nullptr) *generation = found->second.generation;
    return found->second.contents;
  }

 private:
  struct Stamp {
    int64_t seconds;
    int64_t nanoseconds;
    int64_t size;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Entry {
    Stamp stamp;
    uint64_t generation;
    Contents contents;
  };
  uint64_t reads_ = 0;
  Reader reader_;
  std::map<std::string, Entry> entries_;
};

LoadableFile ReadLoadable(const std::string& file) {
  LoadableFile loadable = ReadLoadableFile(file);
  CheckLoadable(loadable.image);
  return loadable;
}

// No file is no map: the image boots without symbols. A map that is there but cannot be read is
// refused, as one that is not the image's is.
std::optional<pe::LinkMap> ReadMap(const std::string& file) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return std::nullopt;
  try {
    return pe::LinkMap::Parse(ReadInputFile(file, kMostMapFileBytes, "map"));
  } catch (const InputFileError& unreadable) {
    throw ImageRefused(unreadable.what());
  }
}

// What PatchableImage would find at each setting; a setting it cannot place stays empty.
PatchableValues PatchableValuesOf(const pe::PeImage& image, const pe::LinkMap& map) {
  PatchableValues values;
  try {
    const std::span<const uint8_t> bytes = image.bytes();
    const pe::PatchableImage patchable =
        pe::PatchableImage::Open(std::vector<uint8_t>(bytes.begin(), bytes.end()), map);
    const auto read = [&patchable](const pe::PatchableSetting& setting) -> std::optional<uint64_t> {
      try {
        return patchable.Read(patchable.Locate(setting));
      } catch (const pe::PatchError&) {
        return std::nullopt;
      }
    };
    values.pcie_base = read(pe::kPciExpressBaseAddress);
    if (const std::optional<uint64_t> level = read(pe::kDebugPrintErrorLevelOverride)) {
      values.print_level_override = static_cast<uint32_t>(*level);
    }
  } catch (const pe::PatchError&) {
    // A PE32 image: the loader refuses it before any boot.
  }
  return values;
}

}  // namespace

struct ImageCache::Files {
  FileCache<LoadableFile> images{ReadLoadable};
  FileCache<std::optional<pe::LinkMap>> maps{ReadMap};
};

ImageCache::ImageCache() : files_(std::make_unique<Files>()) {}

ImageCache::~ImageCache() = default;

const LoadableFile& ImageCache::LoadableImage(const std::string& path, uint64_t& generation) {
  return files_->images.Get(path, &generation);
}

const pe::LinkMap* ImageCache::MapOf(const std::string& image_path, const pe::PeImage& image,
                                     uint64_t generation) {
  const std::string map_path = std::filesystem::path(image_path).replace_extension(".map").string();
  uint64_t map_generation = 0;
  const std::optional<pe::LinkMap>& map = files_->maps.Get(map_path, &map_generation);
  if (!map) {
    patchable_ = {};
    return nullptr;
  }
  // Checked once for each pair of files as read: a boot of the same files takes the verdict.
  if (checked_ && checked_->image_path == image_path && checked_->image_generation == generation &&
      checked_->map_generation == map_generation) {
    return &*map;
  }
  checked_.reset();
  try {
    pe::CheckMapOfImage(image, *map);
  } catch (const pe::MapMismatch& mismatch) {
    throw ImageRefused("map " + map_path + " is not the map of image " + image_path + ": " +
                       mismatch.what());
  }
  checked_ = Checked{image_path, generation, map_generation};
  patchable_ = PatchableValuesOf(image, *map);
  return &*map;
}

}  // namespace emu
