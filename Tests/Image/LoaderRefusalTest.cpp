// The whole line the runner prints when the image target's loader refuses a file, for each reason
// it refuses one: scripts and people read these lines, so they are held word for word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Image/PeImage.h"
#include "Tests/Image/DamagedImage.h"

namespace emu::testing {
namespace {

constexpr bool kRequireImage = NAMEBUFFER_REQUIRE_IMAGE;

// The two ways the loader writes numbers: the reader's C "%#x" (lower case, "0" for zero) and the
// loader's own "0x%X".
std::string ReaderHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#" PRIx64, value);
  return text;
}

std::string LoaderHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIX64, value);
  return text;
}

using Image = image_testing::DamagedImage;
using namespace image_testing;  // the offsets the damages write at

struct Refusal {
  const char* name;
  void (*damage)(Image& image);
  // The line, without the "<path> is not a PE image: " that the reader's refusals start with.
  std::string (*says)(const Image& original);
  bool read_by_the_reader;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

const Refusal kRefusals[] = {
    // Refused while the file is read.
    {"NoDosHeader", [](Image& i) { i.bytes[0] = 'X'; },
     [](const Image&) -> std::string { return "no \"MZ\" DOS header"; }, true},
    {"NoPeSignature", [](Image& i) { i.PutPe(0, 0x4550 + 1, 4); },
     [](const Image& i) { return "no \"PE\\0\\0\" signature at e_lfanew " + ReaderHex(i.Pe()); },
     true},
    {"TruncatedInTheOptionalHeader", [](Image& i) { i.bytes.resize(i.Pe() + kOptional + 40); },
     [](const Image& i) {
       return "optional header at file offset " + ReaderHex(i.Pe() + kOptional) + " (+0xf0)" +
              " lies past the end (" + ReaderHex(i.Pe() + kOptional + 40) + ")";
     },
     true},
    {"UnknownMagic", [](Image& i) { i.PutPe(kMagic, 0x107, 2); },
     [](const Image&) -> std::string {
       return "optional header magic 0x107 is neither PE32 nor PE32+";
     },
     true},
    {"MoreDirectoriesThanTheHeaderHolds", [](Image& i) { i.PutPe(kNumberOfDirectories, 17, 4); },
     [](const Image&) -> std::string {
       return "17 data directories do not fit a 240-byte optional header";
     },
     true},
    {"SectionTablePastTheEnd", [](Image& i) { i.PutPe(kNumberOfSections, 1000, 2); },
     [](const Image& i) {
       return "section table at file offset " + ReaderHex(i.Pe() + kSectionTable) + " (+" +
              ReaderHex(1000 * kSectionHeaderSize) + ") lies past the end (" +
              ReaderHex(i.bytes.size()) + ")";
     },
     true},
    {"SectionDataPastTheEnd", [](Image& i) { i.Put(i.SectionHeader(0) + 16, 0x100000, 4); },
     [](const Image& i) {
       return "section raw data at file offset " +
              ReaderHex(i.parsed.sections()[0].pointer_to_raw_data) +
              " (+0x100000) lies past the end (" + ReaderHex(i.bytes.size()) + ")";
     },
     true},
    // Refused by the loader's checks.
    {"MachineIsNotX64", [](Image& i) { i.PutPe(kMachine, 0x14C, 2); },
     [](const Image&) -> std::string { return "machine 0x14C is not x86-64 (0x8664)"; }, false},
    {"Pe32", [](Image& i) { i.PutPe(kMagic, 0x10B, 2); },
     [](const Image&) -> std::string { return "optional header magic 0x10B is not PE32+ (0x20B)"; },
     false},
    {"ApplicationSubsystem", [](Image& i) { i.PutPe(kSubsystem, 10, 2); },
     [](const Image&) -> std::string { return "subsystem 10 is not a boot service driver (11)"; },
     false},
    {"SectionsNotPageAligned", [](Image& i) { i.PutPe(kSectionAlignment, 0x200, 4); },
     [](const Image&) -> std::string { return "section alignment 0x200 is not 4 KiB"; }, false},
    {"ImportsFunctions", [](Image& i) { i.PutPe(kImportSize, 40, 4); },
     [](const Image&) -> std::string {
       return "the image imports functions; a driver image must not";
     },
     false},
    {"NoSizeOfImage", [](Image& i) { i.PutPe(kSizeOfImage, 0, 4); },
     [](const Image&) -> std::string { return "SizeOfImage 0x0 does not hold the headers"; },
     false},
    {"HeadersLargerThanTheImage",
     [](Image& i) { i.PutPe(kSizeOfHeaders, i.parsed.optional_header().size_of_image + 1, 4); },
     [](const Image& i) {
       return "SizeOfImage " + LoaderHex(i.parsed.optional_header().size_of_image) +
              " does not hold the headers";
     },
     false},
    {"SectionPastTheImage",
     [](Image& i) {
       i.Put(i.SectionHeader(i.parsed.sections().size() - 1) + 12,
             i.parsed.optional_header().size_of_image, 4);
     },
     [](const Image& i) {
       return "section " + i.Last().name + " at RVA " +
              LoaderHex(i.parsed.optional_header().size_of_image) + " (+" +
              LoaderHex(i.Last().virtual_size) + ") lies outside the image";
     },
     false},
    {"SectionInTheHeaders", [](Image& i) { i.Put(i.SectionHeader(0) + 12, 0, 4); },
     [](const Image& i) {
       return "section " + i.parsed.sections()[0].name + " at RVA 0x0 (+" +
              LoaderHex(i.parsed.sections()[0].virtual_size) + ") lies outside the image";
     },
     false},
    {"SectionOffAPage",
     [](Image& i) {
       i.Put(i.SectionHeader(i.parsed.sections().size() - 1) + 12, i.Last().virtual_address + 8, 4);
     },
     [](const Image& i) {
       return "section " + i.Last().name + " at RVA " + LoaderHex(i.Last().virtual_address + 8) +
              " (+" + LoaderHex(i.Last().virtual_size) + ") lies outside the image";
     },
     false},
    {"EntryPastTheImage",
     [](Image& i) { i.PutPe(kEntryPoint, i.parsed.optional_header().size_of_image, 4); },
     [](const Image& i) {
       return "entry point RVA " + LoaderHex(i.parsed.optional_header().size_of_image) +
              " lies outside the image";
     },
     false},
    {"NoBaseRelocations", [](Image& i) { i.PutPe(kRelocationSize, 0, 4); },
     [](const Image&) -> std::string {
       return "the image has no base relocations and cannot be placed";
     },
     false},
    {"RelocationsInNoSection", [](Image& i) { i.PutPe(kRelocationRva, 0x100, 4); },
     [](const Image&) -> std::string { return "base relocations: RVA 0x100 is in no section"; },
     false},
    {"RelocationsPastTheirSectionsBytes", [](Image& i) { i.PutPe(kRelocationSize, 0x1000, 4); },
     [](const Image& i) {
       return "base relocations: RVA " + ReaderHex(i.RelocationDirectory().rva) +
              " (+0x1000) runs past the file bytes of section " + i.Last().name;
     },
     false},
    {"BlockHeaderCutAfterItsPage", [](Image& i) { i.PutPe(kRelocationSize, 4, 4); },
     [](const Image&) -> std::string {
       return "base relocations: block size at file offset 0x4 (+0x4) lies past the end (0x4)";
     },
     false},
    {"BlockHeaderCutInItsPage", [](Image& i) { i.PutPe(kRelocationSize, 2, 4); },
     [](const Image&) -> std::string {
       return "base relocations: block page RVA at file offset 0 (+0x4) lies past the end (0x2)";
     },
     false},
    {"SecondBlockHeaderCut",
     [](Image& i) { i.PutPe(kRelocationSize, i.Blocks().front().block_size + 6, 4); },
     [](const Image& i) {
       return "base relocations: block size at file offset " +
              ReaderHex(i.Blocks().front().block_size + 4) + " (+0x4) lies past the end (" +
              ReaderHex(i.Blocks().front().block_size + 6) + ")";
     },
     false},
    {"BlockBelowItsHeader", [](Image& i) { i.Put(i.Relocations() + 4, 6, 4); },
     [](const Image&) -> std::string {
       return "base relocations: relocation block at 0 has size 0x6";
     },
     false},
    {"BlockOffAWord", [](Image& i) { i.Put(i.Relocations() + 4, 10, 4); },
     [](const Image&) -> std::string {
       return "base relocations: relocation block at 0 has size 0xa";
     },
     false},
    {"BlockPastTheDirectory",
     [](Image& i) { i.Put(i.Relocations() + 4, i.RelocationDirectory().size + 8, 4); },
     [](const Image& i) {
       const uint32_t size = i.RelocationDirectory().size;
       return "base relocations: relocation block at file offset 0 (+" + ReaderHex(size + 8) +
              ") lies past the end (" + ReaderHex(size) + ")";
     },
     false},
    // The first entry of the first block made a 32-bit HIGHLOW (type 3).
    {"RelocationOtherThanDir64", [](Image& i) { i.MakeFirstRelocationHighLow(); },
     [](const Image& i) {
       const pe::DataDirectory directory = i.RelocationDirectory();
       const uint32_t rva =
           pe::ParseBaseRelocations(i.parsed.BytesAt(directory.rva, directory.size))
               .front()
               .entries.front()
               .rva;
       return "base relocation of type 3 at RVA " + LoaderHex(rva) + "; only DIR64 is allowed";
     },
     false},
    // The first block's page moved to the end of the image: its first entry patches past it.
    {"RelocationPastTheImage",
     [](Image& i) { i.Put(i.Relocations(), i.parsed.optional_header().size_of_image, 4); },
     [](const Image& i) {
       const pe::DataDirectory directory = i.RelocationDirectory();
       const pe::BaseRelocationBlock block =
           pe::ParseBaseRelocations(i.parsed.BytesAt(directory.rva, directory.size)).front();
       const uint32_t offset = block.entries.front().rva - block.page_rva;
       return "base relocation at RVA " +
              LoaderHex(i.parsed.optional_header().size_of_image + offset) +
              " lies outside the image";
     },
     false},
};

class LoaderRefusal : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(NAMEBUFFER_IMAGE)) {
      if (kRequireImage) FAIL() << "no image at " << NAMEBUFFER_IMAGE << "; build it first";
      GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE << " (NAMEBUFFER_REQUIRE_IMAGE is OFF)";
    }
    path_ = std::filesystem::temp_directory_path() /
            ("loader-refusal-" + std::to_string(::getpid()) + "-" + GetParam().name + ".efi");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
};

TEST_P(LoaderRefusal, SaysWhyInTheLineItAlwaysPrinted) {
  std::ifstream in(NAMEBUFFER_IMAGE, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const Image original(bytes);
  Image damaged = original;
  GetParam().damage(damaged);
  std::ofstream(path_, std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.bytes.data()),
             static_cast<std::streamsize>(damaged.bytes.size()));

  const std::string expected =
      GetParam().read_by_the_reader
          ? path_.string() + " is not a PE image: " + GetParam().says(original)
          : GetParam().says(original);
  try {
    CheckLoadable(ReadImageFile(path_.string()));
    ADD_FAILURE() << "the loader took the image";
  } catch (const ImageRefused& refused) {
    EXPECT_EQ(refused.what(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, LoaderRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

TEST(LoaderRefusalTest, AFileThatCannotBeReadSaysWhich) {
  const std::string path = "/nonexistent/NameBuffer.efi";
  try {
    ReadImageFile(path);
    ADD_FAILURE() << "read a file that is not there";
  } catch (const ImageRefused& refused) {
    EXPECT_EQ(refused.what(), "cannot read image " + path + ": No such file or directory");
  }
}

}  // namespace
}  // namespace emu::testing
