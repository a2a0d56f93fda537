// The built NameBuffer.ffs and NameBuffer.fv, read by the platform's reader and by an independent
// parser (UEFIExtract): the module found by its GUID and type, its sections in order, the image
// section the very bytes of NameBuffer.efi, and damaged copies refused by both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "Emulator/Core/CoreFirmwareVolume.h"
#include "Tests/FirmwareFile/FileCommands.h"
#include "Tools/namebuffer-ffs/FirmwareFile.h"

namespace fwfile {
namespace {

namespace fs = std::filesystem;

// Checks a built firmware volume by reading it with two parsers, CoreFvReadVolume in process and
// the UEFIExtract program run through a shell, and comparing both with the image and file it was
// made from. BuiltFiles loads the three files afresh for each test, and the damage tests change a
// copy and expect both parsers to object. The last two tests run the writer tool, for repeatable
// output and for refusals. Files for outside programs go in a TempDir, removed with its contents
// at scope end; copying is barred because two owners would remove the same directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of its own.
    std::string pattern = (fs::temp_directory_path() / "namebuffer-ffs.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload that takes an error code does not throw on a failed removal, which in a
    // destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Single quotes keep spaces and shell characters in the path from being interpreted; the path
// itself must hold no single quote.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// What UEFIExtract says of a volume, and the rows of its report.
struct Extracted {
  // What the tool printed on either output stream, less the one line that ExtractReport skips.
  std::vector<std::string> messages;
  std::vector<std::string> rows;  // "Type | Subtype | Name" of each report line, trimmed
};

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  // Text of nothing but spaces has no first character to keep, and substr would throw if given
  // npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

Extracted ExtractReport(const std::vector<uint8_t>& volume) {
  TempDir dir;
  WriteBytes(dir.path() / "volume.fv", volume);
  // Run from inside the directory, so that the report, which is written beside the volume, is
  // removed with it.
  const CommandResult run = RunCommand("cd " + Quoted(dir.path()) + " && " +
                                       NAMEBUFFER_UEFIEXTRACT + " volume.fv report 2>&1");
  Extracted extracted;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // A volume of its own holds no reset vector, and UEFIExtract, made for whole flash images,
    // says so of every image without one: not a word about this volume.
    if (line.find("not a single Volume Top File is found") != std::string::npos) continue;
    extracted.messages.push_back(line);
  }
  std::ifstream report(dir.path() / "volume.fv.report.txt");
  std::string line;
  std::getline(report, line);  // the column names
  while (std::getline(report, line)) {
    std::vector<std::string> columns;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) columns.push_back(Trim(field));
    if (columns.size() < 6) continue;
    // The three columns between subtype and name are left out of the row. Columns after the name
    // are appended, which is how a file's own name gets in: "File | SMM module | -- GUID |
    // NameBuffer".
    std::string row = columns[0] + " | " + columns[1] + " | " + columns[5];
    for (size_t i = 6; i < columns.size(); ++i) row += " | " + columns[i];
    extracted.rows.push_back(row);
  }
  return extracted;
}

// UEFIExtract's dump of the file GUID names: its whole file, or the body of one section type.
std::vector<uint8_t> ExtractDump(const std::vector<uint8_t>& volume, const std::string& mode,
                                 const std::string& type) {
  TempDir dir;
  WriteBytes(dir.path() / "volume.fv", volume);
  const CommandResult run =
      RunCommand("cd " + Quoted(dir.path()) + " && " + NAMEBUFFER_UEFIEXTRACT + " volume.fv " +
                 NAMEBUFFER_FFS_GUID + " -o out -m " + mode + " -t " + type + " 2>&1");
  // Returns on its first pass, with the first entry found. The loop falls through just when the
  // directory is empty, and then the failure carries what the tool printed.
  for (const auto& entry : fs::directory_iterator(dir.path() / "out")) {
    return ReadBytes(entry.path());
  }
  ADD_FAILURE() << "UEFIExtract dumped nothing: " << run.output;
  return {};
}

class BuiltFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(NAMEBUFFER_FV) || !fs::exists(NAMEBUFFER_IMAGE)) {
      // Where an image is required its absence is a failure, elsewhere a skip. Both macros return
      // from SetUp, so the reads below are not tried, and the test body is not run either.
      if (NAMEBUFFER_REQUIRE_IMAGE) FAIL() << "no image build at " << NAMEBUFFER_FV;
      GTEST_SKIP() << "no image build";
    }
    image_ = ReadBytes(NAMEBUFFER_IMAGE);
    file_ = ReadBytes(NAMEBUFFER_FFS);
    volume_ = ReadBytes(NAMEBUFFER_FV);
  }

  static void RequireUefiExtract() {
    if (std::string(NAMEBUFFER_UEFIEXTRACT).empty()) {
      if (NAMEBUFFER_REQUIRE_IMAGE)
        FAIL() << "UEFIExtract (Debian's uefitool-cli) is not installed";
      GTEST_SKIP() << "UEFIExtract is not installed";
    }
  }

  CORE_FV_SMM_FILE ReadOurs() {
    // Room for two although one is expected, so that a second file would show in count. Pe32,
    // Depex and UserInterface of the result point into volume_ and hold only while that vector is
    // unchanged.
    CORE_FV_SMM_FILE found[2];
    UINTN count = 0;
    CORE_FV_RESULT result;
    EXPECT_EQ(CoreFvReadVolume(volume_.data(), volume_.size(), found, 2, &count, &result),
              EFI_SUCCESS)
        << CoreFvProblemText(result.Problem) << " at " << result.Offset;
    EXPECT_EQ(count, 1U);
    return found[0];
  }

  std::vector<uint8_t> image_;
  std::vector<uint8_t> file_;
  std::vector<uint8_t> volume_;
};

std::string Ucs2(const uint8_t* bytes, uint32_t size) {
  std::string text;
  // Keeps the low byte of each two-byte character, enough for ASCII text, and drops an odd byte at
  // the end. The closing zero is kept: 22 bytes for NameBuffer give ten letters and a '\0'.
  for (uint32_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char>(bytes[i]));
  return text;
}

TEST_F(BuiltFiles, OurReaderFindsTheModuleWithItsSettings) {
  const CORE_FV_SMM_FILE found = ReadOurs();
  EXPECT_EQ(FormatGuid(found.Name), NAMEBUFFER_FFS_GUID);
  // Asserted before the comparison, because memcmp reads image_.size() bytes from the section.
  ASSERT_EQ(found.Pe32Size, image_.size());
  EXPECT_EQ(std::memcmp(found.Pe32, image_.data(), image_.size()), 0);
  ASSERT_NE(found.Depex, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(found.Depex, found.Depex + found.DepexSize),
            CompileDepex(NAMEBUFFER_SMM_DEPEX).bytes);
  // The zero is added as a character of its own, since a string built from a literal stops before
  // it.
  EXPECT_EQ(Ucs2(found.UserInterface, found.UserInterfaceSize), std::string("NameBuffer") + '\0');
  EXPECT_EQ(Ucs2(found.VersionString, found.VersionStringSize),
            std::string(NAMEBUFFER_VERSION) + '\0');
  EXPECT_EQ(found.BuildNumber, NAMEBUFFER_FFS_BUILD_NUMBER);
  const auto* header = reinterpret_cast<const CORE_FV_HEADER*>(volume_.data());
  EXPECT_EQ((header->Attributes & CORE_FVB2_ERASE_POLARITY) != 0,
            NAMEBUFFER_FV_ERASE_POLARITY == 1);

  // The .ffs is the file the volume holds, byte for byte, and reads alone too.
  ASSERT_EQ(found.Size, file_.size());
  EXPECT_EQ(std::vector<uint8_t>(volume_.begin() + found.Offset,
                                 volume_.begin() + found.Offset + found.Size),
            file_);
  CORE_FV_SMM_FILE alone;
  CORE_FV_RESULT result;
  // A file on its own has no volume header to take the erase polarity from, so it is passed in.
  EXPECT_EQ(
      CoreFvReadFile(file_.data(), file_.size(), NAMEBUFFER_FV_ERASE_POLARITY, &alone, &result),
      EFI_SUCCESS);
  EXPECT_TRUE(CoreFvLooksLikeSmmFile(file_.data(), file_.size()));
  EXPECT_TRUE(CoreFvLooksLikeVolume(volume_.data(), volume_.size()));
}

TEST_F(BuiltFiles, UefiExtractReadsTheVolumeWithoutComplaint) {
  RequireUefiExtract();
  const Extracted extracted = ExtractReport(volume_);
  // Compared with an empty list, so that a failure prints the messages themselves.
  EXPECT_EQ(extracted.messages, std::vector<std::string>{});
  const std::vector<std::string> expected = {
      "Image | UEFI | UEFI image",
      "Volume | FFSv2 | - 8C8CE578-8A3D-4F1C-9935-896185C32DD3",
      std::string("File | SMM module | -- ") + NAMEBUFFER_FFS_GUID + " | NameBuffer",
      "Section | MM dependency | --- MM dependency section",
      "Section | PE32 image | --- PE32 image section",
      "Section | UI | --- UI section",
      "Section | Version | --- Version section",
      "Free space |  | -- Volume free space",
  };
  EXPECT_EQ(extracted.rows, expected);
  // Type 10 is hexadecimal for a PE32 section, whose body is the image without the section header;
  // the file mode below gives the file with its headers.
  EXPECT_EQ(ExtractDump(volume_, "body", "10"), image_);
  EXPECT_EQ(ExtractDump(volume_, "file", "FF"), file_);
}

// A damage to the built volume, with what our reader and UEFIExtract must say of it. Offsets
// come from the good volume as our reader found it.
struct BuiltDamage {
  const char* what;
  // A plain function pointer, so the damages are lambdas without captures. In file, the Pe32,
  // Depex and UserInterface fields hold offsets into the volume in place of addresses.
  void (*apply)(std::vector<uint8_t>& volume, const CORE_FV_SMM_FILE& file);
  CORE_FV_PROBLEM problem;
  // Text to be found inside one of the messages, not a whole message.
  const char* extract_says;
};

std::span<uint8_t> FileIn(std::vector<uint8_t>& volume, const CORE_FV_SMM_FILE& file) {
  // A view and not a copy, so what SealFile writes through it lands in the volume. It spans the
  // original size, which does not suit a damage that changes the size.
  return std::span<uint8_t>(volume).subspan(file.Offset, file.Size);
}

// Rounds up to a multiple of four: 26 becomes 28, and 28 stays.
size_t AlignUp4(size_t value) { return (value + 3) & ~size_t{3}; }

class DamagedBuiltVolume : public BuiltFiles, public ::testing::WithParamInterface<BuiltDamage> {};

TEST_P(DamagedBuiltVolume, IsReportedByUefiExtractAndRefusedByOurs) {
  RequireUefiExtract();
  const CORE_FV_SMM_FILE good = ReadOurs();
  // Where the sections lie, as offsets in the volume.
  CORE_FV_SMM_FILE located = good;
  const auto base = reinterpret_cast<uintptr_t>(volume_.data());
  // The damage is done to a copy at another address, so these pointers are turned into distances
  // from the start of volume_. VersionString is not converted and must not be used by a damage.
  located.Pe32 = reinterpret_cast<const UINT8*>(reinterpret_cast<uintptr_t>(good.Pe32) - base);
  located.Depex = reinterpret_cast<const UINT8*>(reinterpret_cast<uintptr_t>(good.Depex) - base);
  located.UserInterface =
      reinterpret_cast<const UINT8*>(reinterpret_cast<uintptr_t>(good.UserInterface) - base);
  std::vector<uint8_t> damaged = volume_;
  GetParam().apply(damaged, located);
  // Stops on a damage that changed nothing, including one cut short by its own ASSERT, which
  // returns from the lambda and not from this test.
  ASSERT_NE(damaged, volume_);

  CORE_FV_SMM_FILE found[2];
  UINTN count = 0;
  CORE_FV_RESULT result;
  EXPECT_EQ(CoreFvReadVolume(damaged.data(), damaged.size(), found, 2, &count, &result),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(result.Problem, GetParam().problem) << CoreFvProblemText(result.Problem);

  const Extracted extracted = ExtractReport(damaged);
  ASSERT_FALSE(extracted.messages.empty()) << "UEFIExtract said nothing of the damage";
  bool said = false;
  // One message with the expected text is enough; others may stand beside it.
  for (const std::string& message : extracted.messages) {
    said = said || message.find(GetParam().extract_says) != std::string::npos;
  }
  EXPECT_TRUE(said) << "UEFIExtract said: " << ::testing::PrintToString(extracted.messages);
}

// Takes back the offset stored in a pointer field; such a pointer must not be dereferenced.
size_t At(const UINT8* offset) { return reinterpret_cast<uintptr_t>(offset); }

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedBuiltVolume,
    ::testing::Values(
        BuiltDamage{"volume header checksum", [](auto& v, const auto&) { v[50] ^= 1; },
                    CoreFvProblemHeaderChecksum, "volume header checksum is invalid"},
        BuiltDamage{"file header checksum", [](auto& v, const auto& f) { v[f.Offset + 16] ^= 1; },
                    CoreFvProblemFileHeaderChecksum, "invalid header checksum"},
        BuiltDamage{"file data checksum", [](auto& v, const auto& f) { v[f.Offset + 17] ^= 1; },
                    CoreFvProblemFileDataChecksum, "invalid data checksum"},
        BuiltDamage{"a byte of the image", [](auto& v, const auto& f) { v[At(f.Pe32) + 200] ^= 4; },
                    CoreFvProblemFileDataChecksum, "invalid data checksum"},
        BuiltDamage{"file size past the volume",
                    [](auto& v, const auto& f) {
                      // Bytes 20 to 22 of the file header are its size, low byte first, so 0xFF in
                      // the middle one makes it at least 65,280.
                      v[f.Offset + 21] = 0xFF;
                      // Sealed again so that the size is reported and not a checksum. The span is
                      // the 24-byte header alone, as the file does not have the length it now
                      // claims.
                      SealFile(std::span<uint8_t>(v).subspan(f.Offset, 24));
                    },
                    CoreFvProblemFileSize, "non-UEFI data found in volume's free space"},
        BuiltDamage{"section size past the file",
                    [](auto& v, const auto& f) {
                      // The body follows a 4-byte section header that starts with a 24-bit size,
                      // so this is the middle size byte: the section's 26 bytes become 0x101A, or
                      // 4122.
                      v[At(f.UserInterface) - 4 + 1] = 0x10;
                      // The section header is part of the data under the file's checksum, which
                      // would otherwise be the problem found first.
                      SealFile(FileIn(v, f));
                    },
                    CoreFvProblemSectionSize, "non-UEFI data found in sections area"},
        BuiltDamage{"section off its 4-byte boundary",
                    [](auto& v, const auto& f) {
                      // The version section moved up into the user-interface section's padding,
                      // the file made two bytes shorter: the section starts on no 4-byte boundary.
                      const size_t ui_end = At(f.UserInterface) + f.UserInterfaceSize;
                      // Without padding there would be no gap to close. The section is 26 bytes
                      // long and starts on a boundary, so two bytes of padding follow it.
                      ASSERT_NE(ui_end % 4, 0U);
                      const size_t file_end = f.Offset + f.Size;
                      // Source and destination overlap, which std::copy allows because the
                      // destination starts first.
                      std::copy(v.begin() + static_cast<long>(AlignUp4(ui_end)),
                                v.begin() + static_cast<long>(file_end),
                                v.begin() + static_cast<long>(ui_end));
                      const size_t gap = AlignUp4(ui_end) - ui_end;
                      // The bytes given up at the old end become 0xFF, which is how erased space
                      // reads under erase polarity 1.
                      std::fill(v.begin() + static_cast<long>(file_end - gap),
                                v.begin() + static_cast<long>(file_end), 0xFF);
                      const uint32_t size = f.Size - static_cast<uint32_t>(gap);
                      v[f.Offset + 20] = static_cast<uint8_t>(size);
                      v[f.Offset + 21] = static_cast<uint8_t>(size >> 8);
                      v[f.Offset + 22] = static_cast<uint8_t>(size >> 16);
                      // Spans the new size, which has to be in the header by now; FileIn would
                      // take in the bytes just given up.
                      SealFile(std::span<uint8_t>(v).subspan(f.Offset, size));
                    },
                    CoreFvProblemSectionAlignment, "non-UEFI data found in sections area"}),
    [](const ::testing::TestParamInfo<BuiltDamage>& info) {
      std::string name;
      // Test names may hold letters, digits and underscores, so "file size past the volume"
      // becomes file_size_past_the_volume. Two damages must not end up with the same name.
      for (const char* c = info.param.what; *c; ++c) name.push_back(std::isalnum(*c) ? *c : '_');
      return name;
    });

TEST_F(BuiltFiles, TheWriterMakesTheSameBytesFromTheSameSettingsEveryTime) {
  TempDir dir;
  const std::string command =
      std::string("'") + NAMEBUFFER_FFS_TOOL + "' --pe32 '" + NAMEBUFFER_IMAGE + "' --guid " +
      NAMEBUFFER_FFS_GUID + " --depex '" + NAMEBUFFER_SMM_DEPEX + "' --name NameBuffer --version " +
      NAMEBUFFER_VERSION + " --build-number " + std::to_string(NAMEBUFFER_FFS_BUILD_NUMBER) +
      " --erase-polarity " + std::to_string(NAMEBUFFER_FV_ERASE_POLARITY);
  // The runs write under different names, so a path or a time that found its way into the output
  // would make it differ from the built files.
  for (const char* run : {"a", "b"}) {
    const fs::path ffs = dir.path() / (std::string(run) + ".ffs");
    const fs::path fv = dir.path() / (std::string(run) + ".fv");
    const CommandResult result =
        RunCommand(command + " --ffs " + Quoted(ffs) + " --fv " + Quoted(fv) + " 2>&1");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadBytes(ffs), file_) << run;
    EXPECT_EQ(ReadBytes(fv), volume_) << run;
  }
}

struct Refusal {
  std::string args;
  // The whole of what the tool may write to standard error, closing newline included.
  std::string line;
};

TEST(FirmwareFileTool, RefusesBadSettingsWithOneLineAndWritesNothing) {
  TempDir dir;
  const fs::path image = dir.path() / "image.efi";
  // No real image, just 64 equal bytes: each case is to be refused for a setting, and the expected
  // line names that setting.
  WriteBytes(image, std::vector<uint8_t>(64, 0x4D));
  const std::string good_guid = " --guid 2C5427C9-CE25-41F0-ACC9-760FAB774A0F";
  // The first expression ends where an operand must follow. In the second, BEFORE and a space take
  // 7 columns, the GUID 36 and a space one more, so OR stands at column 45.
  const Refusal cases[] = {
      {good_guid + " --depex 'TRUE AND'",
       "namebuffer-ffs: dependency expression 'TRUE AND' does not compile: expected a GUID, TRUE, "
       "FALSE, NOT or '(' at the end\n"},
      {good_guid + " --depex 'BEFORE 2C5427C9-CE25-41F0-ACC9-760FAB774A0F OR TRUE'",
       "namebuffer-ffs: dependency expression 'BEFORE 2C5427C9-CE25-41F0-ACC9-760FAB774A0F OR "
       "TRUE' does not compile: BEFORE stands alone as the whole expression at column 45\n"},
      {" --guid 2C5427C9", "namebuffer-ffs: file GUID '2C5427C9' is not in 8-4-4-4-12 hex form\n"},
  };
  for (const Refusal& refusal : cases) {
    const fs::path ffs = dir.path() / "out.ffs";
    // In this order the redirections send standard error to the captured output and standard
    // output to nothing, so the comparison sees the complaint alone.
    const CommandResult result =
        RunCommand(std::string("'") + NAMEBUFFER_FFS_TOOL + "' --pe32 " + Quoted(image) +
                   refusal.args + " --ffs " + Quoted(ffs) + " 2>&1 >/dev/null");
    EXPECT_EQ(result.status, 1) << refusal.args;
    EXPECT_EQ(result.output, refusal.line);
    // An empty or partly written output would fail here too, as the file must not exist at all.
    EXPECT_FALSE(fs::exists(ffs));
  }
}

}  // namespace
}  // namespace fwfile
