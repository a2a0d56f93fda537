// Facts of the built NameBuffer.efi that the PI SMM loader and the SMM page protection rely on,
// read with our own PE/COFF reader from the file the image build left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/PeImage.h"

namespace pe::testing {
namespace {

constexpr bool kRequireImage = NAMEBUFFER_REQUIRE_IMAGE;
constexpr uint32_t kPageSize = 0x1000;

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path ImagePath() { return std::filesystem::absolute(NAMEBUFFER_IMAGE); }

// The image is read and parsed once per test program, whichever suite asks first.
struct LoadedImage {
  bool missing = false;
  std::string error;
  std::optional<PeImage> image;
};

const LoadedImage& Load() {
  static const LoadedImage loaded = [] {
    LoadedImage result;
    const std::optional<std::string> text = ReadFile(ImagePath());
    if (!text) {
      result.missing = true;
      return result;
    }
    try {
      result.image = PeImage::Parse(std::vector<uint8_t>(text->begin(), text->end()));
    } catch (const FormatError& error) {
      result.error = error.what();
    }
    return result;
  }();
  return loaded;
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const LoadedImage& loaded = Load();
    if (loaded.missing) {
      if (kRequireImage) FAIL() << "no image at " << ImagePath() << "; build it first";
      GTEST_SKIP() << "no image at " << ImagePath() << " (NAMEBUFFER_REQUIRE_IMAGE is OFF)";
    }
    ASSERT_TRUE(loaded.image) << ImagePath() << " is not a PE image: " << loaded.error;
  }

  static const PeImage& image() { return *Load().image; }
};

// One header field, masked where only some bits are the fact.
struct HeaderFact {
  const char* name;
  uint64_t (*read)(const PeImage&);
  uint64_t expected;
};

void PrintTo(const HeaderFact& fact, std::ostream* out) { *out << fact.name; }

class HeaderFactTest : public ImageTest, public ::testing::WithParamInterface<HeaderFact> {};

TEST_P(HeaderFactTest, Holds) {
  const HeaderFact& fact = GetParam();
  EXPECT_EQ(fact.read(image()), fact.expected) << std::hex << fact.name;
}

const HeaderFact kHeaderFacts[] = {
    {"Machine", [](const PeImage& i) -> uint64_t { return i.file_header().machine; },
     kMachineAmd64},
    {"Pe32PlusMagic", [](const PeImage& i) -> uint64_t { return i.optional_header().magic; },
     kMagicPe32Plus},
    {"EfiBootServiceDriverSubsystem",
     [](const PeImage& i) -> uint64_t { return i.optional_header().subsystem; },
     kSubsystemEfiBootServiceDriver},
    // A fixed stamp keeps builds of the same sources byte for byte equal.
    {"TimeDateStampZero",
     [](const PeImage& i) -> uint64_t { return i.file_header().time_date_stamp; }, 0},
    // Nothing in SMRAM resolves imports: every service comes through the tables at entry.
    {"NoImportDirectory",
     [](const PeImage& i) -> uint64_t { return i.directory(Directory::kImport).size; }, 0},
    // Page-sized sections let the SMM core map code read-only and data non-executable.
    {"SectionAlignmentIsAPage",
     [](const PeImage& i) -> uint64_t { return i.optional_header().section_alignment; }, kPageSize},
    {"ExecutableImage",
     [](const PeImage& i) -> uint64_t {
       return i.file_header().characteristics & kFileExecutableImage;
     },
     kFileExecutableImage},
    // The SMM core loads the module wherever SMRAM has room, so it must stay relocatable.
    {"RelocationsNotStripped",
     [](const PeImage& i) -> uint64_t {
       return i.file_header().characteristics & kFileRelocsStripped;
     },
     0},
    {"DynamicBase",
     [](const PeImage& i) -> uint64_t {
       return i.optional_header().dll_characteristics & kDllDynamicBase;
     },
     kDllDynamicBase},
};

INSTANTIATE_TEST_SUITE_P(NameBuffer, HeaderFactTest, ::testing::ValuesIn(kHeaderFacts),
                         [](const ::testing::TestParamInfo<HeaderFact>& info) {
                           return std::string(info.param.name);
                         });

// Each page of the loaded image belongs to one section, so that page attributes can follow the
// section's: no page is both writable and executable.
TEST_F(ImageTest, SectionsOwnWholePagesAndNoneIsWritableCode) {
  const OptionalHeader& optional = image().optional_header();
  const uint32_t alignment = optional.section_alignment;
  ASSERT_NE(alignment, 0u);
  ASSERT_FALSE(image().sections().empty());
  EXPECT_EQ(optional.size_of_image % alignment, 0u) << std::hex << optional.size_of_image;

  uint64_t end_of_previous = optional.size_of_headers;
  for (const Section& section : image().sections()) {
    SCOPED_TRACE(section.name);
    EXPECT_EQ(section.virtual_address % alignment, 0u) << std::hex << section.virtual_address;
    EXPECT_GE(section.virtual_address, end_of_previous) << "overlaps what comes before it";
    end_of_previous = uint64_t{section.virtual_address} + section.virtual_size;
    EXPECT_LE(end_of_previous, optional.size_of_image);
    const bool writable = (section.characteristics & kSectionWrite) != 0;
    const bool executable = (section.characteristics & (kSectionExecute | kSectionCode)) != 0;
    EXPECT_FALSE(writable && executable) << std::hex << section.characteristics;
  }
}

// The base relocation directory read entry by entry: the RVAs that DIR64 fixups patch, and
// what is wrong with it.
struct Fixups {
  std::set<uint32_t> dir64;
  std::vector<std::string> problems;
};

Fixups ReadFixups(const PeImage& image) {
  Fixups fixups;
  const DataDirectory directory = image.directory(Directory::kBaseRelocation);
  if (directory.size == 0) return fixups;
  std::vector<BaseRelocationBlock> blocks;
  try {
    blocks = ParseBaseRelocations(image.BytesAt(directory.rva, directory.size));
  } catch (const FormatError& error) {
    fixups.problems.push_back(error.what());
    return fixups;
  }
  for (const BaseRelocationBlock& block : blocks) {
    for (const BaseRelocation& entry : block.entries) {
      std::ostringstream problem;
      problem << std::hex << "block " << block.page_rva << ", entry at RVA " << entry.rva << ": ";
      if (entry.type == kRelocationAbsolute) continue;  // padding to a 32-bit boundary
      if (entry.type != kRelocationDir64) {
        problem << "type " << int{entry.type} << ", but an x64 image has only DIR64 fixups";
        fixups.problems.push_back(problem.str());
        continue;
      }
      const bool inside = std::any_of(
          image.sections().begin(), image.sections().end(),
          [&](const Section& section) { return section.Contains(entry.rva, sizeof(uint64_t)); });
      if (!inside) {
        problem << "DIR64 patches bytes outside every section";
        fixups.problems.push_back(problem.str());
        continue;
      }
      fixups.dir64.insert(entry.rva);
    }
  }
  return fixups;
}

TEST_F(ImageTest, BaseRelocationDirectoryIsWellFormed) {
  if (image().directory(Directory::kBaseRelocation).size == 0) {
    GTEST_SKIP() << "the image has no base relocation directory (it holds no absolute address)";
  }
  const Fixups fixups = ReadFixups(image());
  for (const std::string& problem : fixups.problems) ADD_FAILURE() << problem;
}

// An 8-byte aligned value in a data section that points into the image is an absolute address
// that the loader must fix up when SMRAM puts the module elsewhere: each needs a DIR64 entry.
// Code is left out: clang addresses the image RIP-relative there, and instruction bytes would
// give false matches.
TEST_F(ImageTest, EveryAbsoluteAddressInDataHasAFixup) {
  const std::set<uint32_t> targets = ReadFixups(image()).dir64;
  const uint64_t base = image().optional_header().image_base;
  const uint64_t end = base + image().optional_header().size_of_image;
  for (const Section& section : image().sections()) {
    if (section.characteristics & (kSectionCode | kSectionExecute)) continue;
    const std::span<const uint8_t> bytes = image().SectionBytes(section);
    for (size_t offset = 0; offset + 8 <= bytes.size(); offset += 8) {
      uint64_t value = 0;
      for (unsigned i = 0; i < 8; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
      if (value < base || value >= end) continue;
      const uint32_t rva = section.virtual_address + static_cast<uint32_t>(offset);
      EXPECT_TRUE(targets.contains(rva)) << std::hex << section.name << " holds the address "
                                         << value << " at RVA " << rva << " with no DIR64 fixup";
    }
  }
}

// The linker's map file, which the image build writes beside the image.
std::filesystem::path MapPath() {
  std::filesystem::path map_path = ImagePath();
  map_path.replace_extension(".map");
  return map_path;
}

TEST_F(ImageTest, EntryPointIsModuleEntryPointOfTheMap) {
  const std::filesystem::path map_path = MapPath();
  const std::optional<std::string> text = ReadFile(map_path);
  ASSERT_TRUE(text) << "no map file at " << map_path;
  const LinkMap map = LinkMap::Parse(*text);

  const OptionalHeader& optional = image().optional_header();
  ASSERT_TRUE(map.preferred_load_address()) << "no preferred load address in " << map_path;
  ASSERT_EQ(*map.preferred_load_address(), optional.image_base) << "map of another link?";

  const std::vector<MapSymbol> found = map.Find("_ModuleEntryPoint");
  ASSERT_EQ(found.size(), 1u) << "_ModuleEntryPoint lines in " << map_path;
  const MapSymbol& entry = found.front();
  ASSERT_GE(entry.address, optional.image_base);
  const uint64_t rva = entry.address - optional.image_base;
  EXPECT_EQ(optional.address_of_entry_point, rva) << std::hex << "entry " << entry.address;

  // The map's section:offset must name the same place in the section table, in code.
  ASSERT_GE(entry.section, 1u);
  ASSERT_LE(entry.section, image().sections().size());
  const Section& section = image().sections()[entry.section - 1];
  EXPECT_EQ(uint64_t{section.virtual_address} + entry.offset, rva) << section.name;
  EXPECT_NE(section.characteristics & kSectionExecute, 0u) << section.name << " is not code";
}

// Every line of the public and static lists is a symbol to the reader; a line it skipped would
// leave an address named after the symbol before it.
TEST_F(ImageTest, MapReaderTakesEveryLineOfBothSymbolLists) {
  const std::optional<std::string> text = ReadFile(MapPath());
  ASSERT_TRUE(text) << "no map file at " << MapPath();
  size_t listed = 0;
  bool in_list = false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Publics by Value") != std::string::npos || line == " Static symbols") {
      in_list = true;
    } else if (line.starts_with(" entry point at")) {
      in_list = false;
    } else if (in_list && !line.empty()) {
      ++listed;
    }
  }
  EXPECT_GT(listed, 0u) << "no symbol list in " << MapPath();
  EXPECT_EQ(LinkMap::Parse(*text).symbols().size(), listed);
}

TEST_F(ImageTest, SymbolAtNamesTheEntryPointAndNothingPastTheImage) {
  const std::optional<std::string> text = ReadFile(MapPath());
  ASSERT_TRUE(text) << "no map file at " << MapPath();
  const LinkMap map = LinkMap::Parse(*text);
  const OptionalHeader& optional = image().optional_header();
  const uint64_t entry = optional.image_base + optional.address_of_entry_point;
  const uint64_t end = optional.image_base + optional.size_of_image;
  EXPECT_EQ(map.SymbolAt(entry, end), "_ModuleEntryPoint");
  EXPECT_EQ(map.SymbolAt(entry + 0x1F, end), "_ModuleEntryPoint+0x1F");
  EXPECT_TRUE(map.SymbolAt(end - 1, end)) << "the last byte of the image is past every symbol";
  EXPECT_EQ(map.SymbolAt(end, end), std::nullopt);
  // The headers come before every section, so nothing of the module is named there.
  EXPECT_EQ(map.SymbolAt(optional.image_base + optional.size_of_headers - 1, end), std::nullopt);
}

// Settings a platform team may patch in the built image: each must lie in writable data that the
// file itself holds (not in zero-filled space past the section's raw data), with its build value.
struct PatchableSetting {
  const char* symbol;
  uint32_t size;
  uint64_t build_value;
};

constexpr PatchableSetting kPatchableSettings[] = {
    {"_gPcd_BinaryPatch_PcdPciExpressBaseAddress", 8, 0x80000000},
    {"mDebugPrintErrorLevelOverride", 4, 0},
};

TEST_F(ImageTest, PatchableSettingsLieInWritableDataOfTheFile) {
  const std::filesystem::path map_path = MapPath();
  const std::optional<std::string> text = ReadFile(map_path);
  ASSERT_TRUE(text) << "no map file at " << map_path;
  const LinkMap map = LinkMap::Parse(*text);
  for (const PatchableSetting& setting : kPatchableSettings) {
    SCOPED_TRACE(setting.symbol);
    const std::vector<MapSymbol> found = map.Find(setting.symbol);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_GE(found.front().section, 1u);
    ASSERT_LE(found.front().section, image().sections().size());
    const Section& section = image().sections()[found.front().section - 1];
    EXPECT_NE(section.characteristics & kSectionWrite, 0u) << section.name << " is not writable";
    ASSERT_LE(uint64_t{found.front().offset} + setting.size, section.size_of_raw_data)
        << "past the raw data of " << section.name;
    const auto bytes =
        image().bytes().subspan(section.pointer_to_raw_data + found.front().offset, setting.size);
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) value |= uint64_t{bytes[i]} << (8 * i);
    EXPECT_EQ(value, setting.build_value);
  }
}

std::optional<size_t> Find(std::span<const uint8_t> bytes, std::string_view text) {
  const auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end(),
                              [](uint8_t byte, char ch) { return byte == uint8_t(ch); });
  if (it == bytes.end()) return std::nullopt;
  return static_cast<size_t>(it - bytes.begin());
}

// Assertion reports name files relative to the repository root; nothing of the machine that
// built the image may reach it, or two checkouts would build different bytes.
TEST_F(ImageTest, HoldsNoPathOfTheBuildMachine) {
  const std::string forbidden[] = {
      NAMEBUFFER_SOURCE_DIR,
      ImagePath().parent_path().lexically_normal().string(),
      "/work/",
      // A module file name with anything before it was not made relative.
      "/Ras/Driver/",
      "/FirmwareKit/",
  };
  for (const std::string& text : forbidden) {
    const std::optional<size_t> at = Find(image().bytes(), text);
    EXPECT_FALSE(at) << "\"" << text << "\" at file offset 0x" << std::hex << at.value_or(0);
  }
}

}  // namespace
}  // namespace pe::testing
