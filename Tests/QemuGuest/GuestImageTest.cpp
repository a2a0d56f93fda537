// The guest places each built image byte for byte as the emulated SMM core places it, and refuses
// what that loader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Image/PeImage.h"
#include "GuestImage.h"

namespace {

// Places images with the guest's loader and with the emulated one and compares the outcomes. For
// intact images, PlaceAsGuest copies the guest's bytes out, then PlacedImage relocates the same
// file over the same pages, and base, size, entry and contents must match. For refusals, each
// Damage alters the default image in memory and both loaders must reject it. With no image built,
// the tests skip, or fail when this constant is true.
constexpr bool kRequireImage = NAMEBUFFER_REQUIRE_IMAGE;
constexpr size_t kPageSize = 4096;

// A file that cannot be opened gives an empty vector, which the refusal test takes as a missing
// image.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every image the image build left beside the default one: the module and its variants.
std::vector<std::filesystem::path> BuiltImages() {
  std::vector<std::filesystem::path> images;
  const std::filesystem::path directory = std::filesystem::path(NAMEBUFFER_IMAGE).parent_path();
  std::error_code error;
  // With the error_code overload a missing directory gives an empty range and no exception, so the
  // caller sees an empty list and decides between skip and failure.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".efi") images.push_back(entry.path());
  }
  return images;
}

// Owns page-aligned memory. Copying is deleted because two owners would free the same block twice.
struct PageMemory {
  explicit PageMemory(size_t size)
      : size(size), bytes(static_cast<uint8_t*>(std::aligned_alloc(kPageSize, size))) {}
  ~PageMemory() { std::free(bytes); }
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;
  size_t size;
  uint8_t* bytes;
};

// The guest's verdict: the placed bytes, or the reason it gave for refusing.
struct GuestPlacement {
  bool refused = false;
  std::string reason;
  // A copy, because the test writes the emulated placement over the same pages afterwards.
  std::vector<uint8_t> bytes;
  GUEST_PLACED_IMAGE placed{};
};

// Asks for the size before placing, so that nothing is written unless the image fits the memory.
// Only runtime_error becomes a refusal; any other exception reaches the test.
GuestPlacement PlaceAsGuest(const std::vector<uint8_t>& file, PageMemory& memory) {
  GuestPlacement result;
  try {
    const UINT64 size = GuestImageSize(file.data(), file.size());
    // Caught below like the guest's own errors, so an image too large for the pages comes back as
    // refused, with this text as the reason.
    if (size > memory.size) throw std::runtime_error("larger than the test's pages");
    GuestImagePlace(file.data(), file.size(), memory.bytes, &result.placed);
    result.bytes.assign(memory.bytes, memory.bytes + size);
  } catch (const std::runtime_error& error) {
    result.refused = true;
    result.reason = error.what();
  }
  return result;
}

TEST(GuestImage, PlacesEveryBuiltImageAsTheEmulatedLoader) {
  const std::vector<std::filesystem::path> images = BuiltImages();
  if (images.empty()) {
    if (kRequireImage) FAIL() << "no image beside " << NAMEBUFFER_IMAGE << "; build it first";
    GTEST_SKIP() << "no image beside " << NAMEBUFFER_IMAGE << " (NAMEBUFFER_REQUIRE_IMAGE is OFF)";
  }
  for (const std::filesystem::path& path : images) {
    // Names the image in each failure below, since one test body goes through all of them.
    SCOPED_TRACE(path.string());
    const std::vector<uint8_t> file = ReadFile(path);
    const pe::PeImage image = pe::PeImage::Parse(file);
    emu::CheckLoadable(image);
    const size_t size = image.optional_header().size_of_image;
    PageMemory memory(size);

    // One set of pages for both, one after the other: relocated for the same address, the bytes
    // must be the same.
    const GuestPlacement guest = PlaceAsGuest(file, memory);
    ASSERT_FALSE(guest.refused) << guest.reason;
    // Wipes the guest's result. Otherwise a byte the emulated loader failed to write would still
    // hold the guest's value and compare equal.
    std::memset(memory.bytes, 0xCC, size);
    emu::PlacedImage emulated(image, std::span<uint8_t>(memory.bytes, size));
    EXPECT_EQ(guest.placed.Base, emulated.base());
    EXPECT_EQ(guest.placed.Size, emulated.size());
    EXPECT_EQ(guest.placed.Entry, emulated.entry());
    ASSERT_EQ(guest.bytes.size(), size);
    // Counted and not compared as whole vectors, so a mismatch reports one number in place of a
    // dump of the image.
    size_t differing = 0;
    for (size_t at = 0; at < size; ++at) differing += guest.bytes[at] != memory.bytes[at];
    EXPECT_EQ(differing, 0u) << "bytes that differ between the two placements";
  }
}

// One change to the default image that makes a loader refuse it.
struct Damage {
  std::string name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*apply)(std::vector<uint8_t>& file);
};

// The four bytes at 0x3C of the DOS header give the file offset of the PE signature, from which
// the other header offsets are counted.
uint32_t PeHeader(const std::vector<uint8_t>& file) {
  uint32_t offset;
  std::memcpy(&offset, file.data() + 0x3C, sizeof offset);
  return offset;
}

// Callers name T, since it sets how many bytes change: Put<uint16_t> with 0x14C writes 4C 01,
// where a deduced int would also overwrite the two bytes after them. The offset must lie inside
// the file; nothing checks it.
template <typename T>
void Put(std::vector<uint8_t>& file, size_t offset, T value) {
  std::memcpy(file.data() + offset, &value, sizeof value);
}

// Copies the bytes out because a field's offset need not suit the alignment of T.
template <typename T>
T Get(const std::vector<uint8_t>& file, size_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

// Offsets from the PE signature (Microsoft PE/COFF specification, sections 3 and 4).
constexpr size_t kOptional = 4 + 20;

const Damage kDamages[] = {
    {"MachineIsNotX64", [](std::vector<uint8_t>& f) { Put<uint16_t>(f, PeHeader(f) + 4, 0x14C); }},
    {"NotPe32Plus",
     [](std::vector<uint8_t>& f) { Put<uint16_t>(f, PeHeader(f) + kOptional, 0x10B); }},
    {"ApplicationSubsystem",
     [](std::vector<uint8_t>& f) { Put<uint16_t>(f, PeHeader(f) + kOptional + 68, 10); }},
    {"SectionsNotPageAligned",
     [](std::vector<uint8_t>& f) { Put<uint32_t>(f, PeHeader(f) + kOptional + 32, 0x200); }},
    {"NoBaseRelocations",
     [](std::vector<uint8_t>& f) {
       // Data directories start 112 bytes into the optional header, 8 bytes each, address before
       // size. The size in entry 5 is therefore at 112 + 40 + 4 = 156.
       Put<uint32_t>(f, PeHeader(f) + kOptional + 112 + 5 * 8 + 4, 0);
     }},
    {"ImportsFunctions",
     [](std::vector<uint8_t>& f) { Put<uint32_t>(f, PeHeader(f) + kOptional + 112 + 8 + 4, 40); }},
    {"EntryPastTheImage",
     [](std::vector<uint8_t>& f) {
       const size_t optional = PeHeader(f) + kOptional;
       // The entry point becomes the image's own size, the first address past its end and so the
       // smallest one out of range.
       Put<uint32_t>(f, optional + 16, Get<uint32_t>(f, optional + 56));
     }},
    // The first relocation entry of the first block made a 32-bit HIGHLOW (type 3).
    {"RelocationOtherThanDir64",
     [](std::vector<uint8_t>& f) {
       const size_t optional = PeHeader(f) + kOptional;
       const uint32_t rva = Get<uint32_t>(f, optional + 112 + 5 * 8);
       // The section headers follow the optional header, whose length is read from the file header
       // and not assumed.
       const size_t sections = optional + Get<uint16_t>(f, PeHeader(f) + 4 + 16);
       for (uint16_t i = 0; i < Get<uint16_t>(f, PeHeader(f) + 6); ++i) {
         const size_t header = sections + i * 40;
         const uint32_t address = Get<uint32_t>(f, header + 12);
         const uint32_t size = Get<uint32_t>(f, header + 8);
         if (rva < address || rva >= address + size) continue;
         // Turns the address into a file offset and steps over the block's 8-byte header. With the
         // section at 0x5000, its data at file offset 0x4800 and rva 0x5000, the entry is at
         // 0x4808.
         const size_t entry = Get<uint32_t>(f, header + 20) + (rva - address) + 8;
         // The top four bits are the type and the low twelve the offset in the page, which stays:
         // 0xA010 becomes 0x3010.
         Put<uint16_t>(f, entry,
                       static_cast<uint16_t>((Get<uint16_t>(f, entry) & 0x0FFF) | 0x3000));
       }
     }},
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class GuestImageRefusal : public testing::TestWithParam<Damage> {};

TEST_P(GuestImageRefusal, RefusesWhatTheEmulatedLoaderRefuses) {
  std::vector<uint8_t> file = ReadFile(NAMEBUFFER_IMAGE);
  if (file.empty()) {
    if (kRequireImage) FAIL() << "no image at " << NAMEBUFFER_IMAGE << "; build it first";
    GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE << " (NAMEBUFFER_REQUIRE_IMAGE is OFF)";
  }
  GetParam().apply(file);
  bool emulated_refused = false;
  try {
    emu::CheckLoadable(pe::PeImage::Parse(file));
  } catch (const std::exception&) {
    // Either step may refuse, the parse or the loadable check; both count.
    emulated_refused = true;
  }
  PageMemory memory(1 << 20);
  const GuestPlacement guest = PlaceAsGuest(file, memory);
  // Checked as well as the guest, so a change that no longer makes the emulated loader refuse is
  // noticed.
  EXPECT_TRUE(emulated_refused);
  EXPECT_TRUE(guest.refused) << "the guest placed an image the emulated loader refuses";
}

INSTANTIATE_TEST_SUITE_P(Damaged, GuestImageRefusal, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) {
                           // Becomes part of the test's name, so it must be unique and hold only
                           // letters, digits and underscores.
                           return info.param.name;
                         });

}  // namespace
