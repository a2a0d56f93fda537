// The map beside the built image checked against it: the built pair passes, and each fact of
// another link's map (edited here, or a variant's as built) is refused naming what differs.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/MapCheck.h"
#include "Emulator/Image/PeImage.h"

namespace pe::testing {
namespace {

std::optional<std::string> ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path MapOf(std::filesystem::path image) { return image.replace_extension(".map"); }

// The built image and its map, read once; empty when the image build has not run.
struct BuiltPair {
  PeImage image;
  std::string map;
};

const std::optional<BuiltPair>& Built() {
  static const std::optional<BuiltPair> pair = []() -> std::optional<BuiltPair> {
    const std::optional<std::string> image = ReadText(NAMEBUFFER_IMAGE);
    const std::optional<std::string> map = ReadText(MapOf(NAMEBUFFER_IMAGE));
    if (!image || !map) return std::nullopt;
    return BuiltPair{PeImage::Parse(std::vector<uint8_t>(image->begin(), image->end())), *map};
  }();
  return pair;
}

class MapCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Built()) return;
    if (NAMEBUFFER_REQUIRE_IMAGE) FAIL() << "no image and map at " << NAMEBUFFER_IMAGE;
    GTEST_SKIP() << "no image and map at " << NAMEBUFFER_IMAGE;
  }
  static const PeImage& image() { return Built()->image; }
  static const std::string& map() { return Built()->map; }
};

// The message of the check's refusal, or empty when it takes the map.
std::optional<std::string> Refusal(const PeImage& image, const std::string& map_text) {
  try {
    CheckMapOfImage(image, LinkMap::Parse(map_text));
    return std::nullopt;
  } catch (const MapMismatch& mismatch) {
    return mismatch.what();
  }
}

// The built map's one line of `name`.
MapSymbol LineOf(const std::string& map_text, const std::string& name) {
  const std::vector<MapSymbol> found = LinkMap::Parse(map_text).Find(name);
  if (found.size() != 1) throw std::runtime_error(name + " is not listed once");
  return found.front();
}

std::string SymbolLine(const std::string& name, uint32_t section, uint32_t offset,
                       uint64_t address) {
  char line[256];
  std::snprintf(line, sizeof line,
                " %04" PRIx32 ":%08" PRIx32 "       %s %016" PRIx64 "     Edit.obj", section,
                offset, name.c_str(), address);
  return line;
}

// `text` with every line that holds `needle` replaced by `line` (or dropped for an empty one).
std::string WithLineReplaced(const std::string& text, const std::string& needle,
                             const std::string& line) {
  std::string out;
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);) {
    if (each.find(needle) == std::string::npos) {
      out += each + "\n";
    } else if (!line.empty()) {
      out += line + "\n";
    }
  }
  return out;
}

// `name` moved to where `other` lies, its section:offset and address agreeing.
std::string MovedOnto(const std::string& text, const std::string& name, const std::string& other) {
  const MapSymbol to = LineOf(text, other);
  return WithLineReplaced(text, " " + name + " ",
                          SymbolLine(name, to.section, to.offset, to.address));
}

struct MapEdit {
  const char* what;
  std::function<std::string(const PeImage&, const std::string&)> edit;
  const char* says;  // empty: the check takes the edited map
};

void PrintTo(const MapEdit& edit, std::ostream* out) { *out << edit.what; }

const MapEdit kEdits[] = {
    {"BuiltMap", [](const PeImage&, const std::string& map) { return map; }, ""},
    {"UsedSymbolListedTwice",
     // Two lines leave the place a guess: the emulator uses neither, so neither is checked.
     [](const PeImage&, const std::string& map) {
       return map + SymbolLine("AsmReadTsc", 2, 0, 0x180004000) + "\n";
     },
     ""},
    {"OtherLoadAddress",
     [](const PeImage&, const std::string& map) {
       return WithLineReplaced(map, "Preferred load address",
                               "  Preferred load address is 0000000190000000");
     },
     "the map's preferred load address 0x190000000 is not the image's ImageBase 0x180000000"},
    {"TextLongerThanTheImage",
     [](const PeImage&, const std::string& map) {
       return WithLineReplaced(map, " 0001:00000000 ",
                               " 0001:00000000 0000ff00H .text                   CODE");
     },
     "the map's section .text (1:0x0) of 0xFF00 bytes runs past the image's .text of"},
    {"CodeCalledData",
     [](const PeImage&, const std::string& map) {
       return WithLineReplaced(map, " 0001:00000000 ",
                               " 0001:00000000 00000010H .text                   DATA");
     },
     "the map's section .text (1:0x0) is DATA, but the image's .text is code"},
    {"SectionStartingWithAnotherName",
     [](const PeImage&, const std::string& map) {
       return WithLineReplaced(map, " 0002:00000000 ",
                               " 0002:00000000 00000010H .rodata                 DATA");
     },
     "the map's section 2 starts with .rodata, but the image's is .rdata"},
    {"SectionTheImageLacks",
     [](const PeImage&, const std::string& map) {
       return WithLineReplaced(map, " 0003:00000000 ",
                               " 0003:00000000 00000010H .data                   DATA\n"
                               " 0009:00000000 00000010H .extra                  DATA");
     },
     "the map's section .extra (9:0x0) is not one of the image's"},
    {"EntryPointElsewhere",
     [](const PeImage&, const std::string& map) {
       return MovedOnto(map, "_ModuleEntryPoint", "AsmReadTsc");
     },
     "the map's _ModuleEntryPoint"},
    {"RoutineOnOtherCode",
     [](const PeImage&, const std::string& map) {
       return MovedOnto(map, "InternalIoLibPortRead", "InternalIoLibMemoryRead");
     },
     "InternalIoLibPortRead at .text+"},
    {"TimeStampReaderOnTheEntryPoint",
     [](const PeImage&, const std::string& map) {
       return MovedOnto(map, "AsmReadTsc", "_ModuleEntryPoint");
     },
     "AsmReadTsc at .text+"},
    {"RoutineInData",
     [](const PeImage&, const std::string& map) {
       return MovedOnto(map, "InternalIoLibPortWrite", "mSmmHobLibHobList");
     },
     "the map puts InternalIoLibPortWrite in the image's .data, which is not code"},
    {"VariableInCode",
     [](const PeImage&, const std::string& map) {
       return MovedOnto(map, "mSmmHobLibHobList", "SerialPortWrite");
     },
     "the map puts mSmmHobLibHobList in the image's .text, which is not writable data"},
    {"AddressDisagreesWithSectionOffset",
     [](const PeImage&, const std::string& map) {
       const MapSymbol line = LineOf(map, "AsmReadTsc");
       return WithLineReplaced(
           map, " AsmReadTsc ",
           SymbolLine("AsmReadTsc", line.section, line.offset, line.address + 0x10));
     },
     "for AsmReadTsc is not where its section:offset lies in the image"},
    {"VariablePastTheEndOfItsSection",
     [](const PeImage& image, const std::string& map) {
       const Section& data = image.sections().at(2);
       const uint32_t offset = data.virtual_size - 4;
       return WithLineReplaced(
           map, " mSmmHobLibHobList ",
           SymbolLine("mSmmHobLibHobList", 3, offset,
                      image.optional_header().image_base + data.virtual_address + offset));
     },
     "the map puts mSmmHobLibHobList at .data+"},
    {"RoutineShorterThanTheJump",
     [](const PeImage&, const std::string& map) {
       const MapSymbol line = LineOf(map, "InternalIoLibPortRead");
       return map + SymbolLine("Squeezed", line.section, line.offset + 2, line.address + 2) + "\n";
     },
     "InternalIoLibPortRead at .text+"},
    {"SectionOfTheRoutineMissing",
     [](const PeImage&, const std::string& map) {
       const MapSymbol line = LineOf(map, "InternalIoLibPortRead");
       return WithLineReplaced(map, " InternalIoLibPortRead ",
                               SymbolLine("InternalIoLibPortRead", 7, line.offset, line.address));
     },
     "the map puts InternalIoLibPortRead in section 7, but the image has 4"},
};

class MapEditTest : public MapCheckTest, public ::testing::WithParamInterface<MapEdit> {};

TEST_P(MapEditTest, IsRefusedNamingWhatDiffers) {
  const std::optional<std::string> refusal = Refusal(image(), GetParam().edit(image(), map()));
  if (std::string(GetParam().says).empty()) {
    EXPECT_EQ(refusal, std::nullopt);
    return;
  }
  ASSERT_TRUE(refusal) << "the check took the map";
  EXPECT_NE(refusal->find(GetParam().says), std::string::npos) << *refusal;
  EXPECT_EQ(refusal->find('\n'), std::string::npos) << *refusal;
}

INSTANTIATE_TEST_SUITE_P(MapCheck, MapEditTest, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<MapEdit>& info) {
                           return std::string(info.param.what);
                         });

// A variant's map beside the default image is refused, unless every symbol the emulator uses and
// the entry point lie where the image's own map puts them (then nothing it does goes astray).
TEST_F(MapCheckTest, AVariantsMapIsRefusedUnlessItPlacesTheUsedSymbolsAlike) {
  const std::filesystem::path folder = std::filesystem::path(NAMEBUFFER_IMAGE).parent_path();
  const LinkMap own = LinkMap::Parse(map());
  int refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("NameBuffer_") || entry.path().extension() != ".map") continue;
    SCOPED_TRACE(name);
    const std::string text = *ReadText(entry.path());
    if (Refusal(image(), text)) {
      ++refused;
      continue;
    }
    const LinkMap variant = LinkMap::Parse(text);
    EXPECT_EQ(variant.Find("_ModuleEntryPoint"), own.Find("_ModuleEntryPoint"));
    for (const UsedSymbol& used : EmulatorSymbols()) {
      std::vector<MapSymbol> theirs = variant.Find(used.name);
      std::vector<MapSymbol> ours = own.Find(used.name);
      for (MapSymbol& symbol : theirs) symbol.object.clear();
      for (MapSymbol& symbol : ours) symbol.object.clear();
      EXPECT_EQ(theirs, ours) << used.name;
    }
  }
  EXPECT_GT(refused, 0) << "no variant map was built beside " << NAMEBUFFER_IMAGE;
}

}  // namespace
}  // namespace pe::testing
