// The writer's volumes and files read back by the platform's reader: both erase polarities, files
// of other types and deleted ones passed over, and each structure's damage refused with its place.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Core/CoreFirmwareVolume.h"
#include "Tools/namebuffer-ffs/FirmwareFile.h"

namespace fwfile {
namespace {

constexpr const char* kFileGuid = "2C5427C9-CE25-41F0-ACC9-760FAB774A0F";
constexpr uint32_t kFirstFile = 72;  // the header and a block map of one entry and its end

std::vector<uint8_t> Pe32Of(size_t size) {
  std::vector<uint8_t> pe32(size);
  for (size_t i = 0; i < size; ++i) pe32[i] = static_cast<uint8_t>(i * 7 + 3);
  return pe32;
}

std::vector<uint8_t> SmmFile(const std::vector<uint8_t>& pe32, uint8_t polarity,
                             const char* guid = kFileGuid, const std::string& depex = "TRUE") {
  SmmFileSettings settings;
  settings.name = *ParseGuid(guid);
  settings.depex = CompileDepex(depex).bytes;
  settings.pe32 = pe32;
  settings.user_interface = "NameBuffer";
  settings.build_number = 7;
  settings.version = "1.0.0";
  settings.erase_polarity = polarity;
  return BuildSmmFile(settings);
}

std::string Ucs2(const uint8_t* bytes, uint32_t size) {
  std::string text;
  for (uint32_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char>(bytes[i]));
  return text;
}

class BothPolarities : public ::testing::TestWithParam<uint8_t> {};

TEST_P(BothPolarities, TheWritersVolumeReadsBackFileAndSections) {
  const uint8_t polarity = GetParam();
  const std::vector<uint8_t> pe32 = Pe32Of(1001);  // an odd size: the next section is padded
  const std::vector<std::vector<uint8_t>> files = {SmmFile(pe32, polarity)};
  const std::vector<uint8_t> volume = BuildVolume(files, polarity);
  ASSERT_EQ(volume.size() % 4096, 0U);
  EXPECT_TRUE(CoreFvLooksLikeVolume(volume.data(), volume.size()));
  EXPECT_FALSE(CoreFvLooksLikeSmmFile(volume.data(), volume.size()));
  EXPECT_TRUE(CoreFvLooksLikeSmmFile(files[0].data(), files[0].size()));
  // Erased bytes are the polarity's: the file's state and the free space after it.
  EXPECT_EQ(volume[kFirstFile + 23], polarity ? 0xF8 : 0x07);
  EXPECT_EQ(volume.back(), polarity ? 0xFF : 0x00);

  CORE_FV_SMM_FILE found[2];
  UINTN count = 0;
  CORE_FV_RESULT result;
  ASSERT_EQ(CoreFvReadVolume(volume.data(), volume.size(), found, 2, &count, &result), EFI_SUCCESS)
      << CoreFvProblemText(result.Problem) << " at " << result.Offset;
  ASSERT_EQ(count, 1U);
  EXPECT_EQ(FormatGuid(found[0].Name), kFileGuid);
  EXPECT_EQ(found[0].Offset, kFirstFile);
  EXPECT_EQ(found[0].Size, files[0].size());
  ASSERT_EQ(found[0].Pe32Size, pe32.size());
  EXPECT_EQ(std::memcmp(found[0].Pe32, pe32.data(), pe32.size()), 0);
  EXPECT_EQ(std::vector<uint8_t>(found[0].Depex, found[0].Depex + found[0].DepexSize),
            CompileDepex("TRUE").bytes);
  EXPECT_EQ(Ucs2(found[0].UserInterface, found[0].UserInterfaceSize),
            std::string("NameBuffer") + '\0');
  EXPECT_EQ(Ucs2(found[0].VersionString, found[0].VersionStringSize), std::string("1.0.0") + '\0');
  EXPECT_EQ(found[0].BuildNumber, 7);
  // Every section starts on a 4-byte boundary of the volume.
  for (const UINT8* body : {found[0].Depex, found[0].Pe32, found[0].UserInterface}) {
    EXPECT_EQ((body - volume.data()) % 4, 0);
  }

  CORE_FV_SMM_FILE alone;
  EXPECT_EQ(CoreFvReadFile(files[0].data(), files[0].size(), polarity, &alone, &result),
            EFI_SUCCESS);
  EXPECT_EQ(alone.Pe32Size, pe32.size());
  // Read under the other polarity the state is neither complete nor deleted.
  EXPECT_EQ(CoreFvReadFile(files[0].data(), files[0].size(), !polarity, &alone, &result),
            EFI_VOLUME_CORRUPTED);
}

INSTANTIATE_TEST_SUITE_P(ErasePolarity, BothPolarities, ::testing::Values(0, 1));

TEST(FirmwareVolume, ReturnsTheSmmFilesInOrderPassingOverOthersAndDeletedOnes) {
  const std::vector<uint8_t> pe32 = Pe32Of(64);
  std::vector<uint8_t> raw = SmmFile(pe32, 1, "11111111-2222-3333-4444-555555555555");
  reinterpret_cast<CORE_FFS_FILE_HEADER*>(raw.data())->Type = CORE_FV_FILETYPE_RAW;
  SealFile(raw);
  std::vector<uint8_t> deleted = SmmFile(pe32, 1, "66666666-2222-3333-4444-555555555555");
  deleted[23] = static_cast<uint8_t>(~(CORE_FFS_STATE_COMPLETE | CORE_FFS_STATE_DELETED));
  const std::vector<std::vector<uint8_t>> files = {
      SmmFile(Pe32Of(13), 1), raw, deleted,
      SmmFile(pe32, 1, "77777777-2222-3333-4444-555555555555")};
  const std::vector<uint8_t> volume = BuildVolume(files, 1);
  CORE_FV_SMM_FILE found[4];
  UINTN count = 0;
  CORE_FV_RESULT result;
  ASSERT_EQ(CoreFvReadVolume(volume.data(), volume.size(), found, 4, &count, &result), EFI_SUCCESS)
      << CoreFvProblemText(result.Problem);
  ASSERT_EQ(count, 2U);
  EXPECT_EQ(FormatGuid(found[0].Name), kFileGuid);
  EXPECT_EQ(FormatGuid(found[1].Name), "77777777-2222-3333-4444-555555555555");
  EXPECT_EQ(found[1].Offset % 8, 0U);
  EXPECT_EQ(CoreFvReadVolume(volume.data(), volume.size(), found, 1, &count, &result),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(result.Problem, CoreFvProblemTooManyFiles);
  EXPECT_EQ(CoreFvReadFile(raw.data(), raw.size(), 1, found, &result), EFI_UNSUPPORTED);
}

// A damage to the writer's volume, with the problem the reader must name and where.
struct Damage {
  const char* what;
  void (*apply)(std::vector<uint8_t>& volume);
  CORE_FV_PROBLEM problem;
  uint32_t offset;
};

CORE_FFS_FILE_HEADER* FileOf(std::vector<uint8_t>& volume) {
  return reinterpret_cast<CORE_FFS_FILE_HEADER*>(volume.data() + kFirstFile);
}
std::span<uint8_t> FileBytesOf(std::vector<uint8_t>& volume) {
  const auto* size = FileOf(volume)->Size;
  return std::span<uint8_t>(volume).subspan(kFirstFile, size[0] | (size[1] << 8) | (size[2] << 16));
}
void Reseal(std::vector<uint8_t>& volume) {
  SealFile(FileBytesOf(volume));
  SealVolume(volume);
}
// The first section (the dependency expression) starts right after the file header.
constexpr uint32_t kDepexSection = kFirstFile + 24;

class DamagedVolume : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedVolume, IsRefusedNamingTheProblemAndItsPlace) {
  const std::vector<std::vector<uint8_t>> files = {SmmFile(Pe32Of(1001), 1)};
  std::vector<uint8_t> volume = BuildVolume(files, 1);
  GetParam().apply(volume);
  CORE_FV_SMM_FILE found[1];
  UINTN count = 0;
  CORE_FV_RESULT result;
  EXPECT_EQ(CoreFvReadVolume(volume.data(), volume.size(), found, 1, &count, &result),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(result.Problem, GetParam().problem) << CoreFvProblemText(result.Problem);
  EXPECT_EQ(result.Offset, GetParam().offset);
}

INSTANTIATE_TEST_SUITE_P(
    Structures, DamagedVolume,
    ::testing::Values(
        Damage{"signature", [](auto& v) { v[40] = 'X'; }, CoreFvProblemSignature, 40},
        Damage{"revision",
               [](auto& v) {
                 v[55] = 1;
                 SealVolume(v);
               },
               CoreFvProblemSignature, 40},
        Damage{"header checksum", [](auto& v) { v[50] ^= 1; }, CoreFvProblemHeaderChecksum, 50},
        Damage{"header length",
               [](auto& v) {
                 v[48] = 64;
                 SealVolume(v);
               },
               CoreFvProblemHeaderLength, 48},
        Damage{"file system",
               [](auto& v) {
                 v[16] ^= 1;
                 SealVolume(v);
               },
               CoreFvProblemFileSystem, 16},
        Damage{"block map",
               [](auto& v) {
                 v[56] += 1;
                 SealVolume(v);
               },
               CoreFvProblemBlockMap, 56},
        Damage{"volume length",
               [](auto& v) {
                 v.resize(v.size() + 4096, 0xFF);
                 v[32 + 1] += 0x10;
                 v[56] += 1;
                 SealVolume(v);
                 v.erase(v.end() - 4096, v.end());
               },
               CoreFvProblemLength, 32},
        Damage{"file header checksum", [](auto& v) { FileOf(v)->HeaderChecksum ^= 1; },
               CoreFvProblemFileHeaderChecksum, kFirstFile},
        Damage{"file data checksum", [](auto& v) { FileOf(v)->DataChecksum ^= 1; },
               CoreFvProblemFileDataChecksum, kFirstFile + 17},
        Damage{"a byte of the image", [](auto& v) { v[kDepexSection + 100] ^= 0x40; },
               CoreFvProblemFileDataChecksum, kFirstFile + 17},
        Damage{"fixed checksum without the checksum attribute",
               [](auto& v) {
                 FileOf(v)->Attributes = 0;
                 SealFile(FileBytesOf(v));
                 FileOf(v)->DataChecksum = 0xAB;  // outside the header's own checksum
               },
               CoreFvProblemFileDataChecksum, kFirstFile + 17},
        Damage{"file size past the volume",
               [](auto& v) {
                 FileOf(v)->Size[1] = 0xF0;
                 SealFile(std::span<uint8_t>(v).subspan(kFirstFile, 24));
               },
               CoreFvProblemFileSize, kFirstFile + 20},
        Damage{"file size below its header",
               [](auto& v) {
                 FileOf(v)->Size[0] = 8;
                 FileOf(v)->Size[1] = 0;
                 SealFile(std::span<uint8_t>(v).subspan(kFirstFile, 24));
               },
               CoreFvProblemFileSize, kFirstFile + 20},
        Damage{"state under construction",
               [](auto& v) { FileOf(v)->State = static_cast<uint8_t>(~0x03); },
               CoreFvProblemFileState, kFirstFile + 23},
        Damage{"section size past the file",
               [](auto& v) {
                 v[kDepexSection + 1] = 0x80;
                 Reseal(v);
               },
               CoreFvProblemSectionSize, kDepexSection},
        Damage{"section size below its header",
               [](auto& v) {
                 v[kDepexSection] = 2;
                 Reseal(v);
               },
               CoreFvProblemSectionSize, kDepexSection},
        Damage{"section off its 4-byte boundary",
               [](auto& v) {
                 // The image section's odd end is padded; a byte in the padding is where an
                 // unaligned section would start.
                 v[kDepexSection + 8 + 4 + 1001] = 0x01;
                 Reseal(v);
               },
               CoreFvProblemSectionAlignment, kDepexSection + 8 + 4 + 1001},
        Damage{"dependency expression",
               [](auto& v) {
                 v[kDepexSection + 4] = CORE_DEPEX_AND;
                 Reseal(v);
               },
               CoreFvProblemDepex, kDepexSection},
        Damage{"no image section",
               [](auto& v) {
                 v[kDepexSection + 8 + 3] = 0x19;  // the PE32 section made a raw one
                 Reseal(v);
               },
               CoreFvProblemSectionMissing, kDepexSection},
        Damage{"something in the free space", [](auto& v) { v[v.size() - 9] = 0; },
               // After the file of 1086 bytes, on the next 8-byte boundary.
               CoreFvProblemFileSize, 1160}),
    [](const ::testing::TestParamInfo<Damage>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c) {
        name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
      }
      return name;
    });

}  // namespace
}  // namespace fwfile
