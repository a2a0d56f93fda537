// The patchable-data checks on the built image: where the settings lie, which bytes a write
// changes, and the edges of the file bytes a value may occupy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "Tests/Patch/PatchFixture.h"

namespace patch_test {
namespace {

using pe::PatchableImage;
using pe::PatchableLocation;
using pe::PatchError;

// Calls the library directly, without the tool: a test opens the built image with its map, locates
// a setting through its symbol and passes that location to Read or Write. Writes change the opened
// object's bytes and not the built files, so tests compare those bytes with the built ones and
// need no temporary folder. SectionEdgeTest instead edits the map, to move a setting to the end of
// its section.
class PatchableImageTest : public BuiltImageTest {};

TEST_F(PatchableImageTest, LocatesBothSettingsInDataWithTheirBuildValues) {
  const PatchableImage image = OpenBuilt(built());
  const PatchableLocation base = image.Locate(pe::kPciExpressBaseAddress);
  const PatchableLocation level = image.Locate(pe::kDebugPrintErrorLevelOverride);
  EXPECT_EQ(image.Read(base), kBuildPciExpressBase);
  EXPECT_EQ(image.Read(level), kBuildPrintLevelOverride);
  EXPECT_EQ(base.size, 8u);
  EXPECT_EQ(level.size, 4u);
  EXPECT_EQ(base.section, ".data");
  EXPECT_EQ(level.section, ".data");
  // The file offset and the RVA name the same byte through the section table.
  for (const PatchableLocation& location : {base, level}) {
    SCOPED_TRACE(location.symbol);
    const std::span<const uint8_t> file = image.image().bytes();
    // BytesAt finds the bytes through the RVA and returns a view into the same buffer as bytes(),
    // so the distance between the two pointers is a file offset.
    EXPECT_EQ(image.image().BytesAt(location.rva, location.size).data() - file.data(),
              static_cast<std::ptrdiff_t>(location.file_offset));
  }
}

TEST_F(PatchableImageTest, WriteChangesTheValueBytesOnlyAndReadsBackAfterReopening) {
  PatchableImage image = OpenBuilt(built());
  const PatchableLocation base = image.Locate(pe::kPciExpressBaseAddress);
  const PatchableLocation level = image.Locate(pe::kDebugPrintErrorLevelOverride);
  // Every byte of both values differs from the build's byte at that place and from its neighbours.
  // All 12 offsets must therefore show up as changed, and a wrong byte order cannot go unnoticed.
  image.Write(base, 0x1122334455667788);
  image.Write(level, 0xA1B2C3D4);

  std::vector<size_t> expected;
  for (uint64_t i = 0; i < 8; ++i) expected.push_back(base.file_offset + i);
  for (uint64_t i = 0; i < 4; ++i) expected.push_back(level.file_offset + i);
  // DifferingOffsets reports ascending offsets, while the linker decides which setting comes first
  // in the file.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DifferingOffsets(built().image, image.bytes()), expected);

  // Little-endian, least significant byte first.
  EXPECT_EQ(image.bytes()[base.file_offset], 0x88);
  EXPECT_EQ(image.bytes()[base.file_offset + 7], 0x11);
  EXPECT_EQ(image.bytes()[level.file_offset], 0xD4);
  EXPECT_EQ(image.bytes()[level.file_offset + 3], 0xA1);

  // Opens a copy of the changed bytes from scratch, which shows that the values are in the file's
  // bytes and that the image still passes the checks of Open.
  const PatchableImage reopened =
      PatchableImage::Open(std::vector<uint8_t>(image.bytes().begin(), image.bytes().end()),
                           pe::LinkMap::Parse(built().map));
  EXPECT_EQ(reopened.Read(reopened.Locate(pe::kPciExpressBaseAddress)), 0x1122334455667788u);
  EXPECT_EQ(reopened.Read(reopened.Locate(pe::kDebugPrintErrorLevelOverride)), 0xA1B2C3D4u);
}

TEST_F(PatchableImageTest, WriteRefusesAValueWiderThanItsSettingAndChangesNothing) {
  PatchableImage image = OpenBuilt(built());
  const PatchableLocation level = image.Locate(pe::kDebugPrintErrorLevelOverride);
  // 0x100000000 is 2^32, the first value that needs a 33rd bit. It must be refused and not cut
  // down to 0.
  EXPECT_THROW(image.Write(level, 0x100000000), PatchError);
  EXPECT_TRUE(DifferingOffsets(built().image, image.bytes()).empty());
  image.Write(level, 0xFFFFFFFF);
  EXPECT_EQ(image.Read(level), 0xFFFFFFFFu);
  const PatchableLocation base = image.Locate(pe::kPciExpressBaseAddress);
  // The library checks the width alone here: all ones is not a multiple of 256 MiB, a rule the
  // tool applies to its option.
  image.Write(base, ~uint64_t{0});
  EXPECT_EQ(image.Read(base), ~uint64_t{0});
}

TEST_F(PatchableImageTest, ReadAndWriteRefuseALocationOutsideTheFile) {
  PatchableImage image = OpenBuilt(built());
  const size_t size = image.bytes().size();
  // Built by hand, since Locate would not return such places. AcrossTheEnd has 4 of its 8 bytes in
  // the file. HugeOffset is 2^64 - 2, where adding the size of 4 wraps round to 2, so a plain
  // check of the sum would pass. The last two start inside the file and are wrong in size alone.
  const PatchableLocation outside[] = {
      {"PastTheEnd", 4, ".data", 0, size},
      {"AcrossTheEnd", 8, ".data", 0, size - 4},
      {"HugeOffset", 4, ".data", 0, ~uint64_t{0} - 1},
      {"NoBytes", 0, ".data", 0, 0},
      {"WiderThan64Bits", 9, ".data", 0, 0},
  };
  for (const PatchableLocation& location : outside) {
    SCOPED_TRACE(location.symbol);
    EXPECT_THROW(image.Read(location), PatchError);
    EXPECT_THROW(image.Write(location, 0), PatchError);
  }
  // Ten refused calls later, no byte may have changed.
  EXPECT_TRUE(DifferingOffsets(built().image, image.bytes()).empty());
}

// A setting moved to the end of the file bytes of its section: it may end at the last byte that
// the file holds and the loader loads, and not one byte later.
struct SectionEdge {
  const char* what;
  pe::PatchableSetting setting;
  int from_end;  // bytes between the value's start and the end of the file-backed bytes
  bool accepted;
};

void PrintTo(const SectionEdge& edge, std::ostream* out) { *out << edge.what; }

class SectionEdgeTest : public PatchableImageTest,
                        public ::testing::WithParamInterface<SectionEdge> {};

// Moves the setting's map line so that it starts from_end bytes before the end of the file-backed
// part of .data, then asks for its location.
TEST_P(SectionEdgeTest, ValueMustEndWithinTheFileBackedBytes) {
  const SectionEdge& edge = GetParam();
  const uint32_t data = SectionNumber(built(), ".data");
  const uint32_t offset = FileBackedSize(built(), ".data") - edge.from_end;
  const std::string map = MoveSymbol(built(), edge.setting.symbol, data, offset);
  // Opening must succeed even for the refused cases; the edge is checked when the setting is
  // located.
  const PatchableImage image = PatchableImage::Open(built().image, pe::LinkMap::Parse(map));
  if (edge.accepted) {
    // The expected offset is worked out separately, from where the section's raw data starts in
    // the file. Section numbers in a map count from 1, hence data - 1.
    EXPECT_EQ(image.Locate(edge.setting).file_offset,
              pe::PeImage::Parse(built().image).sections()[data - 1].pointer_to_raw_data + offset);
  } else {
    EXPECT_THROW(image.Locate(edge.setting), PatchError);
  }
}

// Each setting is tried with exactly its own size left and with one byte less: 8 and 7 for the
// base, 4 and 3 for the print level. With 0 left, the value starts where the file bytes end.
const SectionEdge kSectionEdges[] = {
    {"PciExpressBaseEndsAtTheEdge", pe::kPciExpressBaseAddress, 8, true},
    {"PciExpressBaseOneBytePast", pe::kPciExpressBaseAddress, 7, false},
    {"PrintLevelEndsAtTheEdge", pe::kDebugPrintErrorLevelOverride, 4, true},
    {"PrintLevelOneBytePast", pe::kDebugPrintErrorLevelOverride, 3, false},
    {"PrintLevelStartsAtTheEdge", pe::kDebugPrintErrorLevelOverride, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Data, SectionEdgeTest, ::testing::ValuesIn(kSectionEdges),
                         [](const ::testing::TestParamInfo<SectionEdge>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
}  // namespace patch_test
