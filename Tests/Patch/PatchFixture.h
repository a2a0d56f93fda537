// What the patch tests share: the built image and its map read once, a temporary folder for the
// copies they change, and edits of map lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/PatchableData.h"

namespace patch_test {

constexpr bool kRequireImage = NAMEBUFFER_REQUIRE_IMAGE;

// The values the image build gives the settings.
constexpr uint64_t kBuildPciExpressBase = 0x80000000;
constexpr uint64_t kBuildPrintLevelOverride = 0;

inline std::filesystem::path ImagePath() { return std::filesystem::absolute(NAMEBUFFER_IMAGE); }

inline std::filesystem::path MapPath() {
  std::filesystem::path path = ImagePath();
  path.replace_extension(".map");
  return path;
}

// The map of a variant of the module, built beside the image.
inline std::filesystem::path VariantMapPath(const std::string& variant) {
  return ImagePath().parent_path() / ("NameBuffer_" + variant + ".map");
}

inline std::optional<std::string> ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  const std::optional<std::string> text = ReadText(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return std::vector<uint8_t>(text->begin(), text->end());
}

inline void WriteBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  WriteBytes(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The image file and its map as the image build left them.
struct ImageFiles {
  std::vector<uint8_t> image;
  std::string map;
};

// Read once per test program; empty when the image build has not run.
inline const std::optional<ImageFiles>& BuiltFiles() {
  static const std::optional<ImageFiles> files = []() -> std::optional<ImageFiles> {
    const std::optional<std::string> image = ReadText(ImagePath());
    const std::optional<std::string> map = ReadText(MapPath());
    if (!image || !map) return std::nullopt;
    return ImageFiles{std::vector<uint8_t>(image->begin(), image->end()), *map};
  }();
  return files;
}

inline pe::PatchableImage OpenBuilt(const ImageFiles& files) {
  return pe::PatchableImage::Open(files.image, pe::LinkMap::Parse(files.map));
}

// Skips (or fails, when the image is required) every test of the suite without the built image.
class BuiltImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (BuiltFiles()) return;
    if (kRequireImage) FAIL() << "no image and map at " << ImagePath() << "; build them first";
    GTEST_SKIP() << "no image and map at " << ImagePath() << " (NAMEBUFFER_REQUIRE_IMAGE is OFF)";
  }

  static const ImageFiles& built() { return *BuiltFiles(); }
};

// A fresh folder under the system's temporary folder, removed with what it holds.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string name =
        (std::filesystem::temp_directory_path() / "namebuffer-patch-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // The names of what the folder holds, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

// A symbol line in the columns lld-link writes.
inline std::string SymbolLine(std::string_view name, uint32_t section, uint32_t offset,
                              uint64_t address, std::string_view object = "Edited.obj") {
  char columns[64];
  std::snprintf(columns, sizeof columns, " %04" PRIX32 ":%08" PRIX32 "       ", section, offset);
  char tail[32];
  std::snprintf(tail, sizeof tail, " %016" PRIX64 "     ", address);
  std::string name_column(name);
  if (name_column.size() < 26) name_column.resize(26, ' ');
  return columns + name_column + tail + std::string(object);
}

// `map` with each line that lists `symbol` replaced by what `edit` makes of it: nothing drops the
// line, two lines list it twice.
inline std::string EditSymbolLines(
    const std::string& map, std::string_view symbol,
    const std::function<std::string(const pe::MapSymbol&, const std::string& line)>& edit) {
  std::string edited;
  std::istringstream lines(map);
  for (std::string line; std::getline(lines, line);) {
    const pe::LinkMap parsed = pe::LinkMap::Parse(line);
    if (parsed.symbols().size() == 1 && parsed.symbols().front().name == symbol) {
      const std::string replacement = edit(parsed.symbols().front(), line);
      if (!replacement.empty()) edited += replacement + "\n";
    } else {
      edited += line + "\n";
    }
  }
  return edited;
}

// `map` with the line of `symbol` moved to `section`:`offset`, at the address that place has in
// `image`, so that only where it lies is wrong.
inline std::string MoveSymbol(const ImageFiles& files, std::string_view symbol, uint32_t section,
                              uint32_t offset) {
  const pe::PeImage image = pe::PeImage::Parse(files.image);
  const uint64_t address = image.optional_header().image_base +
                           image.sections().at(section - 1).virtual_address + offset;
  return EditSymbolLines(files.map, symbol, [&](const pe::MapSymbol& line, const std::string&) {
    return SymbolLine(line.name, section, offset, address, line.object);
  });
}

// The index (1-based) of the section named `name` in the built image.
inline uint32_t SectionNumber(const ImageFiles& files, std::string_view name) {
  const pe::PeImage image = pe::PeImage::Parse(files.image);
  for (size_t i = 0; i < image.sections().size(); ++i) {
    if (image.sections()[i].name == name) return static_cast<uint32_t>(i + 1);
  }
  throw std::runtime_error("the image has no section " + std::string(name));
}

// The file bytes of a section that are also inside its virtual size.
inline uint32_t FileBackedSize(const ImageFiles& files, std::string_view name) {
  const pe::PeImage image = pe::PeImage::Parse(files.image);
  return static_cast<uint32_t>(
      image.SectionBytes(image.sections().at(SectionNumber(files, name) - 1)).size());
}

// The file offsets at which `a` and `b` differ (a difference in length counts from the shorter's
// end).
inline std::vector<size_t> DifferingOffsets(std::span<const uint8_t> a,
                                            std::span<const uint8_t> b) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) offsets.push_back(i);
  }
  return offsets;
}

}  // namespace patch_test
