// The platform core's loader on the host: each reason it refuses a file, shown on a damaged copy
// of the built image; every built image placed and relocated byte for byte as a loader that
// follows the reader's view of the file places it; and the protections it lists for each section.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Image/PeImage.h"
#include "Tests/Image/DamagedImage.h"
// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreImage.h"

namespace {

constexpr bool kRequireImage = NAMEBUFFER_REQUIRE_IMAGE;
constexpr size_t kPageSize = 4096;

using Image = image_testing::DamagedImage;
using namespace image_testing;  // the offsets the damages write at

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Pages for a placed image, zero-based offsets from a page boundary.
struct Pages {
  explicit Pages(size_t size)
      : size(size), bytes(static_cast<uint8_t*>(std::aligned_alloc(kPageSize, size)), &std::free) {
    std::memset(bytes.get(), 0xCC, size);
  }
  size_t size;
  std::unique_ptr<uint8_t, decltype(&std::free)> bytes;
};

bool BuiltImageMissing() {
  if (std::filesystem::exists(NAMEBUFFER_IMAGE)) return false;
  if (kRequireImage) ADD_FAILURE() << "no image at " << NAMEBUFFER_IMAGE << "; build it first";
  return true;
}

CORE_IMAGE_REFUSAL Open(const std::vector<uint8_t>& file, CORE_IMAGE* image,
                        CORE_IMAGE_PROBLEM* problem = nullptr) {
  return CoreImageOpen(file.data(), file.size(), image, problem);
}

// --- Refusals ---

struct Damage {
  const char* name;
  void (*apply)(Image& image);
  CORE_IMAGE_REFUSAL reason;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

const Damage kDamages[] = {
    {"NoDosMagic", [](Image& i) { i.bytes[0] = 'X'; }, CoreImageNoDosHeader},
    {"ShorterThanADosHeader", [](Image& i) { i.bytes.resize(0x30); }, CoreImageNoDosHeader},
    {"NoPeSignature", [](Image& i) { i.PutPe(0, 0x4550 + 1, 4); }, CoreImageNoPeSignature},
    {"SignaturePastTheEnd", [](Image& i) { i.Put(0x3C, i.bytes.size() - 2, 4); },
     CoreImageNoPeSignature},
    {"CutInTheFileHeader", [](Image& i) { i.bytes.resize(i.Pe() + 10); },
     CoreImageHeadersTruncated},
    {"CutInTheOptionalHeader", [](Image& i) { i.bytes.resize(i.Pe() + kOptional + 40); },
     CoreImageHeadersTruncated},
    {"OptionalHeaderLongerThanTheFile",
     [](Image& i) { i.PutPe(kSizeOfOptionalHeader, i.bytes.size(), 2); },
     CoreImageHeadersTruncated},
    {"SectionTablePastTheEnd", [](Image& i) { i.PutPe(kNumberOfSections, 1000, 2); },
     CoreImageHeadersTruncated},
    {"MachineIsNotX64", [](Image& i) { i.PutPe(kMachine, 0x14C, 2); }, CoreImageMachineNotX64},
    {"Pe32", [](Image& i) { i.PutPe(kMagic, 0x10B, 2); }, CoreImageNotPe32Plus},
    {"UnknownMagic", [](Image& i) { i.PutPe(kMagic, 0x107, 2); }, CoreImageNotPe32Plus},
    {"MoreDirectoriesThanTheHeaderHolds", [](Image& i) { i.PutPe(kNumberOfDirectories, 17, 4); },
     CoreImageDirectoriesOverflow},
    {"SectionDataPastTheEnd",
     [](Image& i) { i.Put(i.SectionHeader(0) + kSectionRawSize, 1 << 20, 4); },
     CoreImageSectionDataOutsideFile},
    {"ApplicationSubsystem", [](Image& i) { i.PutPe(kSubsystem, 10, 2); },
     CoreImageNotBootServiceDriver},
    {"SectionsNotPageAligned", [](Image& i) { i.PutPe(kSectionAlignment, 0x200, 4); },
     CoreImageSectionAlignment},
    {"ImportsFunctions", [](Image& i) { i.PutPe(kImportSize, 40, 4); }, CoreImageImports},
    {"NoSizeOfImage", [](Image& i) { i.PutPe(kSizeOfImage, 0, 4); }, CoreImageSizeOfImage},
    {"HeadersLargerThanTheImage",
     [](Image& i) { i.PutPe(kSizeOfHeaders, i.parsed.optional_header().size_of_image + 1, 4); },
     CoreImageSizeOfImage},
    {"SectionInTheHeaders",
     [](Image& i) { i.Put(i.SectionHeader(0) + kSectionVirtualAddress, 0, 4); },
     CoreImageSectionOutsideImage},
    {"SectionPastTheImage",
     [](Image& i) {
       i.Put(i.SectionHeader(i.LastSection()) + kSectionVirtualSize,
             i.parsed.optional_header().size_of_image, 4);
     },
     CoreImageSectionOutsideImage},
    {"SectionOffAPage",
     [](Image& i) {
       i.Put(i.SectionHeader(i.LastSection()) + kSectionVirtualAddress,
             i.parsed.sections().back().virtual_address + 8, 4);
     },
     CoreImageSectionOutsideImage},
    {"EntryPastTheImage",
     [](Image& i) { i.PutPe(kEntryPoint, i.parsed.optional_header().size_of_image, 4); },
     CoreImageEntryOutsideImage},
    {"NoBaseRelocations", [](Image& i) { i.PutPe(kRelocationSize, 0, 4); }, CoreImageNoRelocations},
    {"RelocationsInTheHeaders", [](Image& i) { i.PutPe(kRelocationRva, 0x100, 4); },
     CoreImageRelocationsInNoSection},
    {"RelocationsPastTheirSectionsBytes", [](Image& i) { i.PutPe(kRelocationSize, 0x1000, 4); },
     CoreImageRelocationsPastSectionData},
    {"BlockHeaderCut", [](Image& i) { i.PutPe(kRelocationSize, 4, 4); },
     CoreImageRelocationBlockTruncated},
    {"SecondBlockHeaderCut",
     [](Image& i) { i.PutPe(kRelocationSize, i.Blocks().front().block_size + 4, 4); },
     CoreImageRelocationBlockTruncated},
    {"BlockBelowItsHeader", [](Image& i) { i.Put(i.Relocations() + 4, 6, 4); },
     CoreImageRelocationBlockSize},
    {"BlockOffAWord", [](Image& i) { i.Put(i.Relocations() + 4, 10, 4); },
     CoreImageRelocationBlockSize},
    {"BlockPastTheDirectory",
     [](Image& i) { i.Put(i.Relocations() + 4, i.RelocationDirectory().size + 8, 4); },
     CoreImageRelocationBlockPastDirectory},
    // The first entry of the first block made a 32-bit HIGHLOW (type 3).
    {"RelocationOtherThanDir64", [](Image& i) { i.MakeFirstRelocationHighLow(); },
     CoreImageRelocationType},
    {"RelocationPastTheImage",
     [](Image& i) { i.Put(i.Relocations(), i.parsed.optional_header().size_of_image, 4); },
     CoreImageRelocationOutsideImage},
};

class CoreImageRefusal : public ::testing::TestWithParam<Damage> {};

TEST_P(CoreImageRefusal, NamesTheReason) {
  if (BuiltImageMissing()) GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
  Image image(ReadFile(NAMEBUFFER_IMAGE));
  GetParam().apply(image);
  CORE_IMAGE placed;
  CORE_IMAGE_PROBLEM problem{};
  EXPECT_EQ(Open(image.bytes, &placed, &problem), GetParam().reason);
  EXPECT_EQ(problem.Reason, GetParam().reason);
  // Without room for the facts, the verdict is the same.
  EXPECT_EQ(Open(image.bytes, &placed), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Damaged, CoreImageRefusal, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

TEST(CoreImageRefusalTable, ShowsEveryReasonWithALineOfItsOwn) {
  std::set<int> shown;
  for (const Damage& damage : kDamages) shown.insert(damage.reason);
  std::set<std::string> texts;
  for (int reason = CoreImageNoDosHeader; reason < CoreImageRefusalCount; ++reason) {
    EXPECT_TRUE(shown.count(reason)) << "no damage shows reason " << reason;
    texts.insert(CoreImageRefusalText(static_cast<CORE_IMAGE_REFUSAL>(reason)));
  }
  EXPECT_EQ(texts.size(), size_t{CoreImageRefusalCount - 1}) << "two reasons share a line";
}

// The facts a refusal gives are those of the file, so a caller can say where it went wrong.
TEST(CoreImageProblem, SaysWhereTheFileWentWrong) {
  if (BuiltImageMissing()) GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
  const Image original(ReadFile(NAMEBUFFER_IMAGE));
  const uint32_t size_of_image = original.parsed.optional_header().size_of_image;
  CORE_IMAGE placed;
  CORE_IMAGE_PROBLEM problem{};

  Image section = original;
  section.Put(section.SectionHeader(section.LastSection()) + kSectionVirtualAddress, size_of_image,
              4);
  ASSERT_EQ(Open(section.bytes, &placed, &problem), CoreImageSectionOutsideImage);
  EXPECT_EQ(problem.Section, original.LastSection());
  EXPECT_EQ(problem.At, size_of_image);
  EXPECT_EQ(problem.Value, original.parsed.sections().back().virtual_size);

  Image relocation = original;
  relocation.MakeFirstRelocationHighLow();
  ASSERT_EQ(Open(relocation.bytes, &placed, &problem), CoreImageRelocationType);
  EXPECT_EQ(problem.At, original.Blocks().front().entries.front().rva);
  EXPECT_EQ(problem.Value, 3u);

  Image block = original;
  block.Put(block.Relocations() + 4, 6, 4);
  ASSERT_EQ(Open(block.bytes, &placed, &problem), CoreImageRelocationBlockSize);
  EXPECT_EQ(problem.At, 0u);
  EXPECT_EQ(problem.Value, 6u);
}

// --- Placement ---

// Every image the image build left beside the default one: the module and its variants.
std::vector<std::filesystem::path> BuiltImages() {
  std::vector<std::filesystem::path> images;
  const std::filesystem::path directory = std::filesystem::path(NAMEBUFFER_IMAGE).parent_path();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".efi") images.push_back(entry.path());
  }
  return images;
}

// The image at `base` as a loader places it from the reader's view of the file: zeros, the
// headers, each section's file bytes, and the difference from ImageBase added to each DIR64.
std::vector<uint8_t> ReferencePlacement(const pe::PeImage& image, uint64_t base) {
  const pe::OptionalHeader& optional = image.optional_header();
  std::vector<uint8_t> placed(optional.size_of_image, 0);
  const std::span<const uint8_t> file = image.bytes();
  std::copy_n(file.begin(), std::min<size_t>(optional.size_of_headers, file.size()),
              placed.begin());
  for (const pe::Section& section : image.sections()) {
    const std::span<const uint8_t> bytes = image.SectionBytes(section);
    std::copy(bytes.begin(), bytes.end(), placed.begin() + section.virtual_address);
  }
  const pe::DataDirectory directory = image.directory(pe::Directory::kBaseRelocation);
  for (const pe::BaseRelocationBlock& block :
       pe::ParseBaseRelocations(image.BytesAt(directory.rva, directory.size))) {
    for (const pe::BaseRelocation& entry : block.entries) {
      if (entry.type != pe::kRelocationDir64) continue;
      uint64_t value;
      std::memcpy(&value, placed.data() + entry.rva, sizeof value);
      value += base - optional.image_base;
      std::memcpy(placed.data() + entry.rva, &value, sizeof value);
    }
  }
  return placed;
}

TEST(CoreImagePlace, PlacesEveryBuiltImageByteForByte) {
  const std::vector<std::filesystem::path> images = BuiltImages();
  if (images.empty() && BuiltImageMissing()) GTEST_SKIP() << "no image beside " << NAMEBUFFER_IMAGE;
  for (const std::filesystem::path& path : images) {
    SCOPED_TRACE(path.string());
    const std::vector<uint8_t> file = ReadFile(path);
    const pe::PeImage reader = pe::PeImage::Parse(file);
    CORE_IMAGE image;
    ASSERT_EQ(Open(file, &image), CoreImageLoadable);
    EXPECT_EQ(image.SizeOfImage, reader.optional_header().size_of_image);
    EXPECT_EQ(image.EntryPoint, reader.optional_header().address_of_entry_point);
    EXPECT_EQ(image.ImageBase, reader.optional_header().image_base);
    EXPECT_EQ(CoreImagePages(&image), (image.SizeOfImage + kPageSize - 1) / kPageSize);

    Pages pages(CoreImagePages(&image) * kPageSize);
    ASSERT_EQ(CoreImagePlace(&image, pages.bytes.get(), pages.size), EFI_SUCCESS);
    const std::vector<uint8_t> expected =
        ReferencePlacement(reader, reinterpret_cast<uint64_t>(pages.bytes.get()));
    size_t differing = 0;
    for (size_t at = 0; at < expected.size(); ++at)
      differing += expected[at] != pages.bytes.get()[at];
    EXPECT_EQ(differing, 0u) << "bytes that differ from the reference placement";
    // The slack of the last page is not the image's: nothing is written there.
    for (size_t at = expected.size(); at < pages.size; ++at) {
      ASSERT_EQ(pages.bytes.get()[at], 0xCC) << "written past SizeOfImage at " << at;
    }
  }
}

// Placed at two addresses, the copies differ exactly in the DIR64 fields, by the distance.
TEST(CoreImagePlace, RelocatesEachDir64ByTheDistanceMoved) {
  if (BuiltImageMissing()) GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
  const Image original(ReadFile(NAMEBUFFER_IMAGE));
  CORE_IMAGE image;
  ASSERT_EQ(Open(original.bytes, &image), CoreImageLoadable);
  const size_t size = CoreImagePages(&image) * kPageSize;
  Pages low(size);
  Pages high(size);
  ASSERT_EQ(CoreImagePlace(&image, low.bytes.get(), size), EFI_SUCCESS);
  ASSERT_EQ(CoreImagePlace(&image, high.bytes.get(), size), EFI_SUCCESS);
  const uint64_t distance =
      reinterpret_cast<uint64_t>(high.bytes.get()) - reinterpret_cast<uint64_t>(low.bytes.get());

  std::set<uint32_t> fields;
  for (const pe::BaseRelocationBlock& block : original.Blocks()) {
    for (const pe::BaseRelocation& entry : block.entries) {
      if (entry.type == pe::kRelocationDir64) fields.insert(entry.rva);
    }
  }
  ASSERT_FALSE(fields.empty());
  std::vector<bool> in_field(image.SizeOfImage, false);
  for (const uint32_t rva : fields) {
    uint64_t at_low;
    uint64_t at_high;
    std::memcpy(&at_low, low.bytes.get() + rva, sizeof at_low);
    std::memcpy(&at_high, high.bytes.get() + rva, sizeof at_high);
    EXPECT_EQ(at_high - at_low, distance) << std::hex << "DIR64 at RVA " << rva;
    // Each field, once placed, points into the image as it did at ImageBase.
    EXPECT_LT(at_low - reinterpret_cast<uint64_t>(low.bytes.get()), image.SizeOfImage)
        << std::hex << "DIR64 at RVA " << rva;
    for (size_t i = 0; i < sizeof(uint64_t); ++i) in_field[rva + i] = true;
  }
  for (size_t at = 0; at < image.SizeOfImage; ++at) {
    if (in_field[at]) continue;
    ASSERT_EQ(low.bytes.get()[at], high.bytes.get()[at]) << std::hex << at;
  }
}

// Nothing promises the alignment of the file's fields: a file that starts at an odd address is
// read as well (under UBSan, a load through a misaligned pointer would end the test).
TEST(CoreImagePlace, ReadsAFileAtAnyAlignment) {
  if (BuiltImageMissing()) GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
  const std::vector<uint8_t> file = ReadFile(NAMEBUFFER_IMAGE);
  std::vector<uint8_t> shifted(file.size() + 1);
  std::copy(file.begin(), file.end(), shifted.begin() + 1);
  CORE_IMAGE aligned;
  CORE_IMAGE odd;
  ASSERT_EQ(Open(file, &aligned), CoreImageLoadable);
  ASSERT_EQ(CoreImageOpen(shifted.data() + 1, file.size(), &odd, nullptr), CoreImageLoadable);
  const size_t size = CoreImagePages(&aligned) * kPageSize;
  Pages first(size);
  Pages second(size);
  ASSERT_EQ(CoreImagePlace(&aligned, first.bytes.get(), size), EFI_SUCCESS);
  ASSERT_EQ(CoreImagePlace(&odd, second.bytes.get(), size), EFI_SUCCESS);
  const std::vector<uint8_t> expected =
      ReferencePlacement(pe::PeImage::Parse(file), reinterpret_cast<uint64_t>(second.bytes.get()));
  EXPECT_EQ(std::memcmp(second.bytes.get(), expected.data(), expected.size()), 0);
}

TEST(CoreImagePlace, RefusesPagesThatCannotHoldTheImageAndWritesNothing) {
  if (BuiltImageMissing()) GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
  const std::vector<uint8_t> file = ReadFile(NAMEBUFFER_IMAGE);
  CORE_IMAGE image;
  ASSERT_EQ(Open(file, &image), CoreImageLoadable);
  const size_t size = CoreImagePages(&image) * kPageSize;
  Pages pages(size + kPageSize);
  EXPECT_EQ(CoreImagePlace(&image, pages.bytes.get(), image.SizeOfImage - 1), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(CoreImagePlace(&image, pages.bytes.get() + 8, size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreImagePlace(&image, nullptr, size), EFI_INVALID_PARAMETER);
  for (size_t at = 0; at < pages.size; ++at) ASSERT_EQ(pages.bytes.get()[at], 0xCC) << at;
}

// --- Protections ---

std::vector<CORE_IMAGE_REGION> RegionsOf(const CORE_IMAGE& image) {
  UINTN count = 0;
  EXPECT_EQ(CoreImageRegions(&image, nullptr, &count), EFI_BUFFER_TOO_SMALL);
  std::vector<CORE_IMAGE_REGION> regions(count);
  EXPECT_EQ(CoreImageRegions(&image, regions.data(), &count), EFI_SUCCESS);
  EXPECT_EQ(count, regions.size());
  return regions;
}

constexpr uint32_t kRead = CORE_IMAGE_ACCESS_READ;
constexpr uint32_t kWrite = CORE_IMAGE_ACCESS_WRITE;
constexpr uint32_t kExecute = CORE_IMAGE_ACCESS_EXECUTE;

// The built module's sections, each with the use its pages allow once placed: code runs and is
// never written, data is written and never run, the relocations are read-only once applied.
TEST(CoreImageRegions, ListsTheHeadersAndEachSectionOfTheBuiltImage) {
  if (BuiltImageMissing()) GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
  const Image original(ReadFile(NAMEBUFFER_IMAGE));
  CORE_IMAGE image;
  ASSERT_EQ(Open(original.bytes, &image), CoreImageLoadable);
  const std::vector<CORE_IMAGE_REGION> regions = RegionsOf(image);
  const std::vector<pe::Section>& sections = original.parsed.sections();
  ASSERT_EQ(regions.size(), sections.size() + 1);

  EXPECT_EQ(regions[0].Rva, 0u);
  EXPECT_EQ(regions[0].Size, kPageSize) << "the headers take one page";
  EXPECT_EQ(regions[0].Access, kRead);
  const struct {
    const char* name;
    uint32_t access;
  } kExpected[] = {
      {".text", kRead | kExecute},
      {".rdata", kRead},
      {".data", kRead | kWrite},
      {".reloc", kRead},
  };
  ASSERT_EQ(sections.size(), std::size(kExpected));
  for (size_t i = 0; i < sections.size(); ++i) {
    SCOPED_TRACE(sections[i].name);
    EXPECT_EQ(sections[i].name, kExpected[i].name);
    EXPECT_EQ(regions[i + 1].Rva, sections[i].virtual_address);
    EXPECT_EQ(regions[i + 1].Size % kPageSize, 0u);
    EXPECT_GE(regions[i + 1].Size, sections[i].virtual_size);
    EXPECT_LT(regions[i + 1].Size - sections[i].virtual_size, kPageSize);
    EXPECT_EQ(regions[i + 1].Access, kExpected[i].access);
  }
}

struct Flags {
  const char* name;
  uint32_t characteristics;
  uint32_t access;
};

void PrintTo(const Flags& flags, std::ostream* out) { *out << flags.name; }

class CoreImageSectionAccess : public ::testing::TestWithParam<Flags> {};

TEST_P(CoreImageSectionAccess, FollowsTheSectionFlags) {
  if (BuiltImageMissing()) GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
  Image image(ReadFile(NAMEBUFFER_IMAGE));
  image.Put(image.SectionHeader(0) + kSectionCharacteristics, GetParam().characteristics, 4);
  CORE_IMAGE core;
  ASSERT_EQ(Open(image.bytes, &core), CoreImageLoadable);
  EXPECT_EQ(RegionsOf(core).at(1).Access, GetParam().access);
}

const Flags kFlags[] = {
    // Code without the execute permission bit stays data: the permissions decide, not the kind.
    {"CodeWithoutExecute", CORE_PE_SECTION_CODE | CORE_PE_SECTION_READ, kRead},
    {"NoAccessBits", 0, kRead},
    {"WriteOnly", CORE_PE_SECTION_WRITE, kRead | kWrite},
    {"ExecuteOnly", CORE_PE_SECTION_EXECUTE, kRead | kExecute},
    {"WritableCode", CORE_PE_SECTION_READ | CORE_PE_SECTION_WRITE | CORE_PE_SECTION_EXECUTE,
     kRead | kWrite | kExecute},
    {"DiscardableData", CORE_PE_SECTION_DISCARDABLE | CORE_PE_SECTION_READ | CORE_PE_SECTION_WRITE,
     kRead},
    {"DiscardableCode", CORE_PE_SECTION_DISCARDABLE | CORE_PE_SECTION_EXECUTE, kRead},
};

INSTANTIATE_TEST_SUITE_P(Flags, CoreImageSectionAccess, ::testing::ValuesIn(kFlags),
                         [](const ::testing::TestParamInfo<Flags>& info) {
                           return std::string(info.param.name);
                         });

TEST(CoreImageRegions, LeavesOutEmptySectionsAndSaysHowManyAreNeeded) {
  if (BuiltImageMissing()) GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE;
  Image image(ReadFile(NAMEBUFFER_IMAGE));
  const size_t sections = image.parsed.sections().size();
  image.Put(image.SectionHeader(1) + kSectionVirtualSize, 0, 4);
  CORE_IMAGE core;
  ASSERT_EQ(Open(image.bytes, &core), CoreImageLoadable);
  std::vector<CORE_IMAGE_REGION> regions(sections + 1);
  UINTN count = sections - 1;
  EXPECT_EQ(CoreImageRegions(&core, regions.data(), &count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, sections) << "the headers and every section but the empty one";
  count = regions.size();
  ASSERT_EQ(CoreImageRegions(&core, regions.data(), &count), EFI_SUCCESS);
  ASSERT_EQ(count, sections);
  for (size_t i = 1; i < count; ++i) {
    EXPECT_NE(regions[i].Rva, image.parsed.sections()[1].virtual_address) << "the empty section";
  }
}

}  // namespace
