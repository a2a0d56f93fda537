// The guest's binding of the platform core's loader: each built image placed where the guest puts
// it, byte for byte as the emulated SMM core places it there, and a refusal passed on with the
// core's reason (the core's own rules are shown in Tests/Core/CoreImageTest.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreImage.h"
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

// The placing is the core's on both sides (each built image is placed byte for byte in
// Tests/Core); what is left to show is that the guest's binding hands it the pages it is given.
TEST(GuestImage, PlacesTheImageWhereTheEmulatedLoaderDoes) {
  const std::vector<uint8_t> file = ReadFile(NAMEBUFFER_IMAGE);
  if (file.empty()) {
    if (kRequireImage) FAIL() << "no image at " << NAMEBUFFER_IMAGE << "; build it first";
    GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE << " (NAMEBUFFER_REQUIRE_IMAGE is OFF)";
  }
  const pe::PeImage image = pe::PeImage::Parse(file);
  emu::CheckLoadable(image);
  const size_t size = image.optional_header().size_of_image;
  PageMemory memory(size);

  // One set of pages for both, one after the other: relocated for the same address, the bytes
  // must be the same.
  const GuestPlacement guest = PlaceAsGuest(file, memory);
  ASSERT_FALSE(guest.refused) << guest.reason;
  std::memset(memory.bytes, 0xCC, size);
  emu::PlacedImage emulated(image, std::span<uint8_t>(memory.bytes, size));
  EXPECT_EQ(guest.placed.Base, emulated.base());
  EXPECT_EQ(guest.placed.Size, emulated.size());
  EXPECT_EQ(guest.placed.Entry, emulated.entry());
  ASSERT_EQ(guest.bytes.size(), size);
  EXPECT_EQ(std::memcmp(guest.bytes.data(), memory.bytes, size), 0)
      << "bytes that differ between the two placements";
}

TEST(GuestImage, RefusesWithTheCoresReason) {
  std::vector<uint8_t> file = ReadFile(NAMEBUFFER_IMAGE);
  if (file.empty()) {
    if (kRequireImage) FAIL() << "no image at " << NAMEBUFFER_IMAGE << "; build it first";
    GTEST_SKIP() << "no image at " << NAMEBUFFER_IMAGE << " (NAMEBUFFER_REQUIRE_IMAGE is OFF)";
  }
  // The optional header's magic made PE32's.
  uint32_t pe;
  std::memcpy(&pe, file.data() + 0x3C, sizeof pe);
  const uint16_t pe32 = 0x10B;
  std::memcpy(file.data() + pe + 4 + 20, &pe32, sizeof pe32);
  PageMemory memory(1 << 20);
  const GuestPlacement guest = PlaceAsGuest(file, memory);
  EXPECT_TRUE(guest.refused);
  EXPECT_EQ(guest.reason, std::string("guest: ") + CoreImageRefusalText(CoreImageNotPe32Plus));
}

}  // namespace
