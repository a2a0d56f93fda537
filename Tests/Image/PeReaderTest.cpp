// The PE reader itself, on small images laid out here: it must read both optional header layouts
// and refuse bytes it cannot trust rather than read past them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Emulator/Image/PeImage.h"

namespace pe::testing {
namespace {

// Builds a small valid PE image in memory and checks that the parser reads its fields back, then
// breaks it in one way per case and expects FormatError. The image comes from MinimalImage, which
// writes little-endian fields at offsets computed from the header layout, so the offset helpers,
// the builder and the corruption table must agree. Base relocation parsing is tested apart, on
// bare directory bytes that need no image around them.
void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, unsigned size) {
  // Low byte first, so 0x5A4D becomes 4D 5A. The at() call makes a wrong offset throw instead of
  // writing outside the vector.
  for (unsigned i = 0; i < size; ++i) bytes.at(offset + i) = uint8_t(value >> (8 * i));
}

constexpr size_t kPe = 0x40;
constexpr size_t kFile = kPe + 4;
constexpr size_t kOptional = kFile + 20;
constexpr uint32_t kRelocRva = 0x1000;

// PE32+ drops one 4-byte field but widens the image base and four stack and heap sizes to 8 bytes,
// so its directories start 16 bytes later.
size_t DirectoriesOffset(uint16_t magic) {
  return kOptional + (magic == kMagicPe32Plus ? 112 : 96);
}
// The section table follows 16 directories of 8 bytes: 0x138 for PE32 and 0x148 for PE32+.
size_t SectionTableOffset(uint16_t magic) { return DirectoriesOffset(magic) + 16 * 8; }

// A DOS stub, headers with 16 data directories and one section ".reloc" holding a base
// relocation directory at kRelocRva.
std::vector<uint8_t> MinimalImage(uint16_t magic) {
  // Headers fill the first 0x200 bytes and the section's raw data the other 0x200, so the section
  // ends exactly at the end of the file.
  std::vector<uint8_t> bytes(0x400, 0);
  Put(bytes, 0, 0x5A4D, 2);
  Put(bytes, 0x3C, kPe, 4);
  Put(bytes, kPe, 0x00004550, 4);
  Put(bytes, kFile + 0, kMachineAmd64, 2);
  Put(bytes, kFile + 2, 1, 2);
  // The size of the optional header, directories included: 224 bytes for PE32, 240 for PE32+. It
  // must match the layout, since the section table is located from it.
  Put(bytes, kFile + 16, SectionTableOffset(magic) - kOptional, 2);
  Put(bytes, kFile + 18, kFileExecutableImage, 2);
  Put(bytes, kOptional + 0, magic, 2);
  Put(bytes, kOptional + 16, 0x1004, 4);
  // The image base is 8 bytes at offset 24 in PE32+ but 4 bytes at offset 28 in PE32. The
  // directory count sits right before the directories in both.
  if (magic == kMagicPe32Plus) {
    Put(bytes, kOptional + 24, 0x180000000, 8);
    Put(bytes, kOptional + 108, 16, 4);
  } else {
    Put(bytes, kOptional + 28, 0x10000, 4);
    Put(bytes, kOptional + 92, 16, 4);
  }
  Put(bytes, kOptional + 32, 0x1000, 4);
  Put(bytes, kOptional + 36, 0x200, 4);
  Put(bytes, kOptional + 56, 0x2000, 4);
  Put(bytes, kOptional + 60, 0x200, 4);
  Put(bytes, kOptional + 68, kSubsystemEfiBootServiceDriver, 2);
  Put(bytes, kOptional + 70, kDllDynamicBase, 2);
  // Entry 5 is the base relocation directory. Its 12 bytes equal the section's virtual size and
  // the single block written below.
  Put(bytes, DirectoriesOffset(magic) + 5 * 8, kRelocRva, 4);
  Put(bytes, DirectoriesOffset(magic) + 5 * 8 + 4, 12, 4);

  const size_t section = SectionTableOffset(magic);
  // Copies the six letters without a terminator; the last two bytes of the 8-byte name field stay
  // zero and must not show up in the parsed name.
  for (size_t i = 0; i < 6; ++i) bytes[section + i] = uint8_t(".reloc"[i]);
  Put(bytes, section + 8, 0x0C, 4);     // VirtualSize
  Put(bytes, section + 12, 0x1000, 4);  // VirtualAddress
  Put(bytes, section + 16, 0x200, 4);   // SizeOfRawData
  Put(bytes, section + 20, 0x200, 4);   // PointerToRawData
  Put(bytes, section + 36, 0x42000040, 4);
  // One block for page 0x1000: a DIR64 at offset 8 and an ABSOLUTE pad.
  Put(bytes, 0x200, 0x1000, 4);
  // 12 bytes are the 8-byte block header and two 2-byte entries. The second entry is never
  // written, and its zero is the ABSOLUTE pad.
  Put(bytes, 0x204, 12, 4);
  // The top four bits are the type, 0xA, and the low twelve the offset in the page, 8.
  Put(bytes, 0x208, 0xA008, 2);
  return bytes;
}

class LayoutTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(LayoutTest, ReadsHeadersDirectoriesAndSections) {
  const uint16_t magic = GetParam();
  const PeImage image = PeImage::Parse(MinimalImage(magic));
  EXPECT_EQ(image.file_header().machine, kMachineAmd64);
  EXPECT_EQ(image.optional_header().magic, magic);
  // The PE32+ base does not fit in 32 bits, so a reader that took just four bytes would fail here.
  EXPECT_EQ(image.optional_header().image_base, magic == kMagicPe32Plus ? 0x180000000u : 0x10000u);
  EXPECT_EQ(image.optional_header().address_of_entry_point, 0x1004u);
  EXPECT_EQ(image.optional_header().subsystem, kSubsystemEfiBootServiceDriver);
  EXPECT_EQ(image.optional_header().directories.size(), 16u);
  EXPECT_EQ(image.directory(Directory::kBaseRelocation).rva, kRelocRva);
  EXPECT_EQ(image.directory(Directory::kImport).size, 0u);
  ASSERT_EQ(image.sections().size(), 1u);
  EXPECT_EQ(image.sections()[0].name, ".reloc");
  EXPECT_EQ(image.sections()[0].virtual_address, 0x1000u);
}

INSTANTIATE_TEST_SUITE_P(Pe, LayoutTest, ::testing::Values(kMagicPe32, kMagicPe32Plus),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return std::string(info.param == kMagicPe32 ? "Pe32" : "Pe32Plus");
                         });

// One way to break a valid image; the name also becomes the test's name, so it may hold letters
// and digits but no spaces.
struct Corruption {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Corruption& corruption, std::ostream* out) { *out << corruption.name; }

class CorruptImageTest : public ::testing::TestWithParam<Corruption> {};

// Starts from an image that parses, so the refusal can be put down to the one change applied.
TEST_P(CorruptImageTest, IsRefused) {
  std::vector<uint8_t> bytes = MinimalImage(kMagicPe32Plus);
  GetParam().apply(bytes);
  EXPECT_THROW(PeImage::Parse(bytes), FormatError);
}

const size_t kSection = SectionTableOffset(kMagicPe32Plus);

// The numbers just overstep a limit. 17 directories need 112 + 17 * 8 = 248 bytes of a 240-byte
// optional header; 40 section headers of 40 bytes starting at 0x148 run to 0x788 in a 0x400-byte
// file; raw data of 0x400 bytes at 0x200 would end at 0x600.
const Corruption kCorruptions[] = {
    {"Empty", [](std::vector<uint8_t>& b) { b.clear(); }},
    {"NoDosMagic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
    {"LfanewPastTheEnd", [](std::vector<uint8_t>& b) { Put(b, 0x3C, 0x10000, 4); }},
    {"NoPeSignature", [](std::vector<uint8_t>& b) { b[kPe + 2] = 1; }},
    {"UnknownMagic", [](std::vector<uint8_t>& b) { Put(b, kOptional, 0x107, 2); }},
    {"TruncatedInOptionalHeader", [](std::vector<uint8_t>& b) { b.resize(kOptional + 40); }},
    {"MoreDirectoriesThanTheHeaderHolds",
     [](std::vector<uint8_t>& b) { Put(b, kOptional + 108, 17, 4); }},
    {"SectionTablePastTheEnd", [](std::vector<uint8_t>& b) { Put(b, kFile + 2, 40, 2); }},
    {"RawDataPastTheEnd", [](std::vector<uint8_t>& b) { Put(b, kSection + 16, 0x400, 4); }},
};

INSTANTIATE_TEST_SUITE_P(Pe, CorruptImageTest, ::testing::ValuesIn(kCorruptions),
                         [](const ::testing::TestParamInfo<Corruption>& info) {
                           return std::string(info.param.name);
                         });

TEST(PeImageTest, BytesAtStaysInsideTheBytesOfOneSection) {
  const PeImage image = PeImage::Parse(MinimalImage(kMagicPe32Plus));
  const std::span<const uint8_t> directory = image.BytesAt(kRelocRva, 12);
  ASSERT_EQ(directory.size(), 12u);
  EXPECT_EQ(directory[4], 12);
  // 0x1004 + 12 is 0x1010, past the virtual end at 0x100C, although the raw data is long enough to
  // supply the bytes.
  EXPECT_THROW(image.BytesAt(kRelocRva + 4, 12), FormatError);  // past the virtual size
  EXPECT_THROW(image.BytesAt(0x800, 4), FormatError);           // in the headers, no section
}

// An entry's rva is the page plus its low twelve bits: 0xAFF8 on page 0x3000 gives 0x3FF8. The
// second block starts where the first one's size of 12 ends.
TEST(BaseRelocationTest, SplitsBlocksAndEntries) {
  const std::vector<uint8_t> directory = {
      0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0xA0, 0x00, 0x00,  // page 0x1000
      0x00, 0x30, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xF8, 0xAF, 0x10, 0xA0,  // page 0x3000
  };
  const std::vector<BaseRelocationBlock> blocks = ParseBaseRelocations(directory);
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].entries.size(), 2u);
  EXPECT_EQ(blocks[0].entries[0].type, kRelocationDir64);
  EXPECT_EQ(blocks[0].entries[0].rva, 0x1008u);
  EXPECT_EQ(blocks[0].entries[1].type, kRelocationAbsolute);
  ASSERT_EQ(blocks[1].entries.size(), 2u);
  EXPECT_EQ(blocks[1].entries[0].rva, 0x3FF8u);
  EXPECT_EQ(blocks[1].entries[1].rva, 0x3010u);
}

// The last case has a good 12-byte block followed by two stray bytes, too few for another header,
// so leftovers are refused and not ignored.
TEST(BaseRelocationTest, RefusesBlocksThatDoNotTileTheDirectory) {
  const std::vector<std::vector<uint8_t>> malformed = {
      {0x00, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},                          // below header
      {0x00, 0x10, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x08, 0xA0},              // not 4-aligned
      {0x00, 0x10, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08, 0xA0, 0x00, 0x00},  // past the end
      {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x20},
  };
  for (const std::vector<uint8_t>& directory : malformed) {
    SCOPED_TRACE(::testing::PrintToString(directory));
    EXPECT_THROW(ParseBaseRelocations(directory), FormatError);
  }
}

}  // namespace
}  // namespace pe::testing
