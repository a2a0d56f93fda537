// namebuffer-patch run as a child process on copies of the built image: what it writes, what it
// leaves alone, and each input it refuses with its exit status.

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Tests/Patch/PatchFixture.h"
#include "Tests/Runner/ChildProcess.h"

namespace patch_test {
namespace {

using runner_test::ProcessResult;
using runner_test::RunProcess;

// Exit statuses the cases tell apart. 0 covers a finished patch and also --help, 1 an output that
// cannot be written although the input was good, and 2 input that is turned down with no file
// written or changed.
constexpr int kExitPatched = 0;
constexpr int kExitNotWritten = 1;
constexpr int kExitRefused = 2;

// Runs the tool the build names in NAMEBUFFER_PATCH and waits for its result. Every argument is an
// element of its own, which lets BaseEmpty hand over an empty string as the value of --pcie-base.
ProcessResult RunPatch(const std::vector<std::string>& arguments) {
  return RunProcess(NAMEBUFFER_PATCH, arguments);
}

// Builds text for messages, not for running: nothing is quoted, so an empty argument shows up as a
// lone extra space.
std::string Joined(const std::vector<std::string>& arguments) {
  std::string text = "namebuffer-patch";
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

// A refusal or failure is exactly one line on standard error, nothing on standard output.
void ExpectOneLineSaying(const ProcessResult& result, const std::string& fragment) {
  // Standard output must stay empty, so a script that captures it never takes an error for a
  // result.
  EXPECT_EQ(result.out, "");
  // Has to stop here when the text is empty, because back() on an empty string is undefined.
  // ASSERT leaves this helper alone; the calling test goes on with its own checks.
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.back(), '\n') << result.err;
  // With the check above that the text ends in a newline, a count of one means a single complete
  // line.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_TRUE(result.err.starts_with("namebuffer-patch: ")) << result.err;
  EXPECT_NE(result.err.find(fragment), std::string::npos)
      << "\"" << fragment << "\" not in: " << result.err;
}

// The settings read back from an image file with the built map.
struct Values {
  uint64_t pcie_base;
  uint64_t print_level_override;
  // Lets EXPECT_EQ compare both settings at once, so a case that sets one of them also checks that
  // the other kept its value.
  bool operator==(const Values&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, where
// hexadecimal is easier to compare with the options than raw bytes.
void PrintTo(const Values& values, std::ostream* out) {
  *out << std::hex << "{pcie_base 0x" << values.pcie_base << ", print_level_override 0x"
       << values.print_level_override << "}";
}

// Opens the bytes with the map and locates both settings, even if the caller cares about one. The
// built map also fits a patched file, since patching overwrites values and moves nothing.
// RefusalTest depends on the pe::PatchError that escapes from here when the files do not fit.
Values ValuesIn(const std::vector<uint8_t>& file, const std::string& map) {
  const pe::PatchableImage image = pe::PatchableImage::Open(file, pe::LinkMap::Parse(map));
  return {image.Read(image.Locate(pe::kPciExpressBaseAddress)),
          image.Read(image.Locate(pe::kDebugPrintErrorLevelOverride))};
}

// The file offsets of a setting's bytes in the built image.
std::vector<size_t> OffsetsOf(const pe::PatchableSetting& setting) {
  // Dereferences BuiltFiles() directly, so this may be called only from tests whose SetUp has
  // already found the built image. A setting of 8 bytes at file offset 0x1000 gives 0x1000 to
  // 0x1007.
  const pe::PatchableLocation location = OpenBuilt(*BuiltFiles()).Locate(setting);
  std::vector<size_t> offsets;
  for (uint32_t i = 0; i < location.size; ++i) offsets.push_back(location.file_offset + i);
  return offsets;
}

// The built image and its map copied into a temporary folder, as the image build names them.
class PatchToolTest : public BuiltImageTest {
 protected:
  // Gives each test its own writable copies, so a patch never touches the build's files.
  void SetUp() override {
    BuiltImageTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only. Without this
    // check built() would dereference an empty optional.
    if (IsSkipped() || HasFatalFailure()) return;
    WriteBytes(image_path(), built().image);
    // The map sits beside the image under the same stem, which is where the tool looks when no
    // --map is given.
    WriteText(folder_ / "NameBuffer.map", built().map);
  }

  std::filesystem::path image_path() const { return folder_ / "NameBuffer.efi"; }
  // Only names the output; SetUp does not create it, so its presence after a run means the tool
  // wrote it.
  std::filesystem::path out_path() const { return folder_ / "Patched.efi"; }

  // GoogleTest constructs a new fixture object for every test, so each one starts with an empty
  // folder that is removed when the object is destroyed.
  TemporaryFolder folder_;
};

// Accepted options, the values they leave in the output and which settings they change: every
// byte of the file outside those settings stays as built.
struct Accepted {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts in names.
  const char* what;
  std::vector<std::string> options;
  // Holds both settings, with the build's value for one that the options leave out.
  Values expected;
};

void PrintTo(const Accepted& accepted, std::ostream* out) { *out << Joined(accepted.options); }

class AcceptedTest : public PatchToolTest, public ::testing::WithParamInterface<Accepted> {};

TEST_P(AcceptedTest, WritesTheValuesAndNothingElse) {
  std::vector<std::string> arguments = GetParam().options;
  // The options come first, then the image and -o. This is a copy of the parameter's list, as the
  // table itself is const.
  arguments.insert(arguments.end(), {image_path().string(), "-o", out_path().string()});
  const ProcessResult result = RunPatch(arguments);
  // Stops the test on failure, because the output file may not exist and ReadBytes would throw.
  ASSERT_EQ(result.exit_status, kExitPatched) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  const std::vector<uint8_t> out = ReadBytes(out_path());
  EXPECT_EQ(ValuesIn(out, built().map), GetParam().expected);
  // Both settings are allowed to differ even when the case sets just one; an unwanted change to
  // the other is caught by the comparison of values above.
  std::vector<size_t> allowed = OffsetsOf(pe::kPciExpressBaseAddress);
  const std::vector<size_t> level = OffsetsOf(pe::kDebugPrintErrorLevelOverride);
  allowed.insert(allowed.end(), level.begin(), level.end());
  // A longer output fails here too, since DifferingOffsets also reports the offsets past the end
  // of the shorter file.
  for (const size_t offset : DifferingOffsets(built().image, out)) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), offset), allowed.end())
        << "byte 0x" << std::hex << offset << " changed";
  }
  // With -o the image is input only and must keep its bytes.
  EXPECT_EQ(ReadBytes(image_path()), built().image) << "the input changed";
}

const Accepted kAccepted[] = {
    {"Both",
     {"--pcie-base", "0xE0000000", "--print-level-override", "0x80000000"},
     {0xE0000000, 0x80000000}},
    {"PciExpressBaseAlone", {"--pcie-base", "0xE0000000"}, {0xE0000000, kBuildPrintLevelOverride}},
    {"PrintLevelAlone",
     {"--print-level-override", "0x80000000"},
     {kBuildPciExpressBase, 0x80000000}},
    {"Decimal",
     {"--pcie-base", "3758096384", "--print-level-override", "2147483648"},
     {0xE0000000, 0x80000000}},
    {"UpperCasePrefixAndDigits", {"--pcie-base", "0XF0000000"}, {0xF0000000, 0}},
    {"LowestWindow", {"--pcie-base", "0x10000000"}, {0x10000000, 0}},
    {"HighestWindow", {"--pcie-base", "0x7F0000000000"}, {0x7F0000000000, 0}},
    {"BaseAbove4GiB", {"--pcie-base", "0x4000000000"}, {0x4000000000, 0}},
    {"WidestPrintLevel",
     {"--print-level-override", "0xFFFFFFFF"},
     {kBuildPciExpressBase, 0xFFFFFFFF}},
    {"BuildValuesAgain",
     {"--pcie-base", "0x80000000", "--print-level-override", "0"},
     {kBuildPciExpressBase, kBuildPrintLevelOverride}},
};

INSTANTIATE_TEST_SUITE_P(NamebufferPatch, AcceptedTest, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<Accepted>& info) {
                           // Names a test after its case instead of its index, so adding a row in
                           // the middle does not rename the others.
                           return std::string(info.param.what);
                         });

TEST_F(PatchToolTest, PatchesInPlaceKeepingThePermissionsAndNoTemporaryFile) {
  // A newly created file normally gets no execute bits, so 0750 shows whether the mode was carried
  // over if the tool replaces the file with a new one.
  std::filesystem::permissions(image_path(), std::filesystem::perms(0750));
  // Without -o the image is both input and output.
  const ProcessResult result = RunPatch(
      {"--pcie-base", "0xE0000000", "--print-level-override", "0x80000000", image_path().string()});
  ASSERT_EQ(result.exit_status, kExitPatched) << result.err;
  EXPECT_EQ(ValuesIn(ReadBytes(image_path()), built().map), (Values{0xE0000000, 0x80000000}));
  EXPECT_EQ(std::filesystem::status(image_path()).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0750));
  // The exact list of names is compared, so a temporary file left in the folder fails the test
  // whatever it is called.
  EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"NameBuffer.efi", "NameBuffer.map"}));
}

// Patches in place twice, away from the build's values and back. Equal bytes at the end mean that
// the tool leaves no trace beyond the two values.
TEST_F(PatchToolTest, PatchingBackToTheBuildValuesGivesTheBuiltBytes) {
  ASSERT_EQ(RunPatch({"--pcie-base", "0xE0000000", "--print-level-override", "0x80000000",
                      image_path().string()})
                .exit_status,
            kExitPatched);
  // Proves that the first run changed something; otherwise the final comparison would also pass
  // for a tool that does nothing.
  ASSERT_NE(ReadBytes(image_path()), built().image);
  const ProcessResult result =
      RunPatch({"--pcie-base", "0x80000000", "--print-level-override", "0", image_path().string()});
  ASSERT_EQ(result.exit_status, kExitPatched) << result.err;
  EXPECT_EQ(ReadBytes(image_path()), built().image);
}

TEST_F(PatchToolTest, MapOptionNamesAMapElsewhere) {
  std::filesystem::create_directory(folder_ / "elsewhere");
  const std::filesystem::path image = folder_ / "elsewhere" / "Module.efi";
  // The image changes both folder and stem, so no map lies beside it under its own name and the
  // run can succeed only through --map.
  std::filesystem::rename(image_path(), image);
  const ProcessResult result = RunPatch({"--map", (folder_ / "NameBuffer.map").string(),
                                         "--pcie-base", "0xE0000000", image.string()});
  ASSERT_EQ(result.exit_status, kExitPatched) << result.err;
  EXPECT_EQ(ValuesIn(ReadBytes(image), built().map), (Values{0xE0000000, 0}));
}

TEST_F(PatchToolTest, VerbosePrintsEachValueBeforeAndAfter) {
  const ProcessResult result =
      RunPatch({"--verbose", "--pcie-base", "0xE0000000", "--print-level-override", "0x80000000",
                image_path().string(), "-o", out_path().string()});
  ASSERT_EQ(result.exit_status, kExitPatched) << result.err;
  EXPECT_EQ(result.err, "");
  // The whole text is compared, so order, spacing and width count. Digits follow the size of the
  // setting: 16 for the 8-byte base and 8 for the 4-byte print level. The values before the arrow
  // are the build's.
  EXPECT_EQ(result.out,
            "PcdPciExpressBaseAddress (_gPcd_BinaryPatch_PcdPciExpressBaseAddress): "
            "0x0000000080000000 -> 0x00000000E0000000\n"
            "PrintLevelOverride (mDebugPrintErrorLevelOverride): 0x00000000 -> 0x80000000\n");
}

// Needs no image argument and counts as success. Only fragments are checked, which leaves the
// wording of the help free to change.
TEST_F(PatchToolTest, HelpGoesToStandardOutput) {
  const ProcessResult result = RunPatch({"--help"});
  EXPECT_EQ(result.exit_status, kExitPatched);
  EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
  EXPECT_NE(result.out.find("--pcie-base"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("--print-level-override"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST_F(PatchToolTest, OutputThatCannotBeWrittenExitsOne) {
  // The image and value are good and only the parent folder of the output is missing, so the
  // status must be 1 and not 2.
  const ProcessResult result = RunPatch({"--pcie-base", "0xE0000000", image_path().string(), "-o",
                                         (folder_ / "no-such-folder" / "Patched.efi").string()});
  EXPECT_EQ(result.exit_status, kExitNotWritten);
  ExpectOneLineSaying(result, "cannot create a temporary file");
  // The missing folder must not be created, and no partial file may remain beside the input.
  EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"NameBuffer.efi", "NameBuffer.map"}));
}

TEST_F(PatchToolTest, WritesTheMapBesideTheOutputForTheRunnerToFind) {
  const ProcessResult result =
      RunPatch({"--pcie-base", "0xE0000000", image_path().string(), "-o", out_path().string()});
  ASSERT_EQ(result.exit_status, kExitPatched) << result.err;
  EXPECT_EQ(ReadText(folder_ / "Patched.map"), built().map);
  EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"NameBuffer.efi", "NameBuffer.map",
                                                       "Patched.efi", "Patched.map"}));
  // The pair is what the image build leaves: the library takes them together.
  EXPECT_EQ(ValuesIn(ReadBytes(out_path()), *ReadText(folder_ / "Patched.map")),
            (Values{0xE0000000, kBuildPrintLevelOverride}));
}

TEST_F(PatchToolTest, ReplacesAStaleMapBesideTheOutput) {
  WriteText(folder_ / "Patched.map", *ReadText(VariantMapPath("PciIoOneBridge")));
  const ProcessResult result =
      RunPatch({"--map", (folder_ / "NameBuffer.map").string(), "--pcie-base", "0xE0000000",
                image_path().string(), "-o", out_path().string()});
  ASSERT_EQ(result.exit_status, kExitPatched) << result.err;
  EXPECT_EQ(ReadText(folder_ / "Patched.map"), built().map);
}

// An output that would overwrite a map, or turn a symbolic link into a file: refused before any
// file is read, and nothing changes.
struct OutputRefusal {
  const char* what;
  const char* output;  // in the test's folder
  const char* says;
};

void PrintTo(const OutputRefusal& row, std::ostream* out) { *out << row.what; }

class OutputRefusalTest : public PatchToolTest,
                          public ::testing::WithParamInterface<OutputRefusal> {};

TEST_P(OutputRefusalTest, ExitsTwoAndWritesNothing) {
  std::filesystem::create_symlink("NameBuffer.efi", folder_ / "Link.efi");
  std::filesystem::create_symlink("NameBuffer.map", folder_ / "Linked.map");
  WriteBytes(folder_ / "Linked.efi", built().image);
  const std::vector<std::string> before = folder_.Names();
  const ProcessResult result = RunPatch({"--pcie-base", "0xE0000000", image_path().string(), "-o",
                                         (folder_ / GetParam().output).string()});
  EXPECT_EQ(result.exit_status, kExitRefused);
  ExpectOneLineSaying(result, GetParam().says);
  EXPECT_EQ(folder_.Names(), before);
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "Link.efi"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "Linked.map"));
  EXPECT_EQ(ReadBytes(image_path()), built().image);
  EXPECT_EQ(ReadText(folder_ / "NameBuffer.map"), built().map);
}

const OutputRefusal kOutputRefusals[] = {
    {"TheInputMap", "NameBuffer.map", "the output names a map"},
    {"TheMapItWouldWrite", "Patched.map", "the output names a map"},
    {"ASymbolicLink", "Link.efi", "is a symbolic link"},
    {"AFileWhoseMapIsASymbolicLink", "Linked.efi", "is a symbolic link"},
};

INSTANTIATE_TEST_SUITE_P(NamebufferPatch, OutputRefusalTest, ::testing::ValuesIn(kOutputRefusals),
                         [](const ::testing::TestParamInfo<OutputRefusal>& info) {
                           return std::string(info.param.what);
                         });

TEST_F(PatchToolTest, AnImageWithoutAnEndIsRefusedAtItsCap) {
  const ProcessResult result =
      RunPatch({"--map", (folder_ / "NameBuffer.map").string(), "--pcie-base", "0xE0000000",
                "/dev/zero", "-o", out_path().string()});
  EXPECT_EQ(result.exit_status, kExitRefused);
  ExpectOneLineSaying(result, "image /dev/zero: it is larger than 16 MiB");
  EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"NameBuffer.efi", "NameBuffer.map"}));
}

TEST_F(PatchToolTest, AMapWithoutAnEndIsRefusedAtItsCap) {
  const ProcessResult result =
      RunPatch({"--map", "/dev/zero", "--pcie-base", "0xE0000000", image_path().string()});
  EXPECT_EQ(result.exit_status, kExitRefused);
  ExpectOneLineSaying(result, "map /dev/zero: it is larger than 16 MiB");
  EXPECT_EQ(ReadBytes(image_path()), built().image);
}

// What standard output could not take is a failure with a line on standard error, not a silent
// success: the usage, and --verbose's report after a patch.
TEST_F(PatchToolTest, StandardOutputThatCannotBeWrittenFails) {
  const std::string err = (folder_ / "err").string();
  for (const std::string& arguments :
       {std::string("--help"), "--verbose --pcie-base 0xE0000000 " + image_path().string()}) {
    SCOPED_TRACE(arguments);
    const int status = std::system(
        (std::string(NAMEBUFFER_PATCH) + " " + arguments + " >/dev/full 2>" + err).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitNotWritten);
    EXPECT_EQ(ReadText(err), "namebuffer-patch: cannot write to standard output\n");
    std::filesystem::remove(err);
  }
}

// The files a refusal case starts from: the built ones, changed or left out.
struct Inputs {
  // An empty optional means that the file is not there at all, whereas an empty vector is a file
  // of zero bytes. NoImage and EmptyImage test the two separately.
  std::optional<std::vector<uint8_t>> image;
  std::optional<std::string> map;
};

// An input the tool must refuse: what the case does to the copies (nothing for a bad command
// line), the options before IMAGE and a fragment of the one line it must print.
struct Refusal {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing. Null
  // marks a case about the command line, which also skips the check against the library.
  void (*spoil)(Inputs&);
  std::vector<std::string> options;
  // For a case that spoils files this must occur both in the tool's output and in the library's
  // exception, so it cannot hold words that only the tool adds.
  const char* says;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.what; }

// Must stay above kRefusals: objects in one source file are initialized in the order of their
// definitions, and the table copies this list.
const std::vector<std::string> kBothValues = {"--pcie-base", "0xE0000000", "--print-level-override",
                                              "0x80000000"};

// Matches anywhere in the line, so a needle may need spaces around it to avoid longer names that
// contain it. Each line kept is ended with a newline, even if the last one had none.
std::string WithoutLinesContaining(const std::string& text, std::string_view needle) {
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) == std::string::npos) kept += line + "\n";
  }
  return kept;
}

// Writes the low `size` bytes of the value in little-endian order: 0x10B with size 2 becomes 0x0B,
// 0x01. at() throws if the place is outside the file, so a bad offset cannot corrupt memory.
void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) bytes.at(offset + i) = uint8_t(value >> (8 * i));
}

// Reads e_lfanew, the little-endian 32-bit offset of the PE signature kept at 0x3C of the DOS
// header. Bytes 80 00 00 00 give 0x80. The top byte is widened first because a uint8_t is promoted
// to int, where a shift by 24 could reach the sign bit.
uint32_t PeOffset(const std::vector<uint8_t>& image) {
  return image.at(0x3C) | image.at(0x3D) << 8 | image.at(0x3E) << 16 |
         uint32_t{image.at(0x3F)} << 24;
}

class RefusalTest : public PatchToolTest, public ::testing::WithParamInterface<Refusal> {};

// Refused in both modes, the image is left as it was and nothing else appears beside it. A case
// that spoils the files is refused by the library beneath the tool with the same words.
TEST_P(RefusalTest, ExitsTwoWithOneLineAndWritesNothing) {
  const Refusal& refusal = GetParam();
  // The case edits copies; the built files are shared by all tests of the program and must not
  // change.
  Inputs inputs{built().image, built().map};
  if (refusal.spoil) refusal.spoil(inputs);
  // Both copies made by SetUp go first, so that an input the case has reset is really absent.
  std::filesystem::remove(image_path());
  std::filesystem::remove(folder_ / "NameBuffer.map");
  // Filled in the sorted order that Names() returns: the .efi name comes before the .map name.
  std::vector<std::string> expected_names;
  if (inputs.image) {
    WriteBytes(image_path(), *inputs.image);
    expected_names.push_back("NameBuffer.efi");
  }
  if (inputs.map) {
    WriteText(folder_ / "NameBuffer.map", *inputs.map);
    expected_names.push_back("NameBuffer.map");
  }

  std::vector<std::string> to_output = refusal.options;
  to_output.insert(to_output.end(), {image_path().string(), "-o", out_path().string()});
  std::vector<std::string> in_place = refusal.options;
  in_place.push_back(image_path().string());
  // Both modes can use the same files because the first run must leave them untouched. An output
  // wrongly written by the first run shows up as an extra name.
  for (const std::vector<std::string>& arguments : {to_output, in_place}) {
    SCOPED_TRACE(Joined(arguments));
    const ProcessResult result = RunPatch(arguments);
    EXPECT_EQ(result.exit_status, kExitRefused);
    ExpectOneLineSaying(result, refusal.says);
    EXPECT_EQ(folder_.Names(), expected_names);
    if (inputs.image) {
      // Compared with the bytes the case wrote, not with the built image, as the case may have
      // spoiled them.
      EXPECT_EQ(ReadBytes(image_path()), *inputs.image);
    }
  }

  // Needs both files in memory, so cases with a missing file are left to the tool. ValuesIn
  // locates both settings and thus meets a fault in the map line of either.
  if (refusal.spoil && inputs.image && inputs.map) {
    try {
      ValuesIn(*inputs.image, *inputs.map);
      // Reached only if nothing was thrown. An exception of another type is not caught below, and
      // GoogleTest reports it as a failure.
      ADD_FAILURE() << "the library took the files";
    } catch (const pe::PatchError& error) {
      EXPECT_NE(std::string(error.what()).find(refusal.says), std::string::npos) << error.what();
    }
  }
}

const Refusal kRefusals[] = {
    // A map of another link.
    {"MapOfAnotherBase",
     [](Inputs& in) {
       // The old line is removed before the new one is added, so the map still states a single
       // load address.
       in.map = WithoutLinesContaining(*in.map, "Preferred load address") +
                " Preferred load address is 0000000010000000\n";
     },
     kBothValues, "preferred load address 0x10000000 is not the image's ImageBase"},
    {"MapOfAnotherEntryPoint",
     [](Inputs& in) {
       in.map = EditSymbolLines(*in.map, "_ModuleEntryPoint", [](const pe::MapSymbol& s, auto&) {
         // Offset and address move by the same 0x10, so the line stays consistent in itself and
         // disagrees only with the image's entry point.
         return SymbolLine(s.name, s.section, s.offset + 0x10, s.address + 0x10, s.object);
       });
     },
     kBothValues, "_ModuleEntryPoint"},
    {"MapOfAnotherModule",
     [](Inputs& in) {
       // A small map that agrees with itself: section 1 starts at 0x180001000 and section 2 at
       // 0x180002000. The refusal must come from the entry point, even though the map also lacks
       // the print level symbol.
       in.map = " Other\n\n Preferred load address is 0000000180000000\n\n" +
                SymbolLine("_ModuleEntryPoint", 1, 0, 0x180001000, "Other.obj") + "\n" +
                SymbolLine("_gPcd_BinaryPatch_PcdPciExpressBaseAddress", 2, 0, 0x180002000) + "\n";
     },
     kBothValues, "is not the image's entry point"},
    {"NoLoadAddress",
     [](Inputs& in) { in.map = WithoutLinesContaining(*in.map, "Preferred load address"); },
     kBothValues, "no preferred load address"},
    {"NoEntryPoint",
     [](Inputs& in) { in.map = WithoutLinesContaining(*in.map, " _ModuleEntryPoint "); },
     kBothValues, "lists no _ModuleEntryPoint"},
    {"EmptyMap", [](Inputs& in) { in.map = ""; }, kBothValues, "no preferred load address"},
    // A corrupted map line.
    {"NoPciExpressBase",
     [](Inputs& in) {
       in.map = WithoutLinesContaining(*in.map, "_gPcd_BinaryPatch_PcdPciExpressBaseAddress");
     },
     kBothValues, "lists no _gPcd_BinaryPatch_PcdPciExpressBaseAddress"},
    {"NoPrintLevel",
     [](Inputs& in) { in.map = WithoutLinesContaining(*in.map, "mDebugPrintErrorLevelOverride"); },
     {"--print-level-override", "1"},
     "lists no mDebugPrintErrorLevelOverride"},
    {"GarbledAddressColumn",
     [](Inputs& in) {
       in.map = EditSymbolLines(*in.map, "mDebugPrintErrorLevelOverride",
                                [](const pe::MapSymbol&, const std::string& line) {
                                  std::string garbled = line;
                                  garbled.replace(garbled.find("0000000180"), 10, "000000018O");
                                  return garbled;
                                });
     },
     kBothValues, "lists no mDebugPrintErrorLevelOverride"},
    {"ListedTwice",
     [](Inputs& in) {
       in.map = EditSymbolLines(
           *in.map, "_gPcd_BinaryPatch_PcdPciExpressBaseAddress",
           [](const pe::MapSymbol&, const std::string& line) { return line + "\n" + line; });
     },
     {"--pcie-base", "0xE0000000"},
     "_gPcd_BinaryPatch_PcdPciExpressBaseAddress 2 times"},
    {"InCode",
     [](Inputs& in) {
       in.map = MoveSymbol(ImageFiles{*in.image, *in.map}, "mDebugPrintErrorLevelOverride",
                           SectionNumber({*in.image, *in.map}, ".text"), 0x40);
     },
     kBothValues, "mDebugPrintErrorLevelOverride lies in section .text, which is not writable"},
    {"InReadOnlyData",
     [](Inputs& in) {
       in.map =
           MoveSymbol(ImageFiles{*in.image, *in.map}, "_gPcd_BinaryPatch_PcdPciExpressBaseAddress",
                      SectionNumber({*in.image, *in.map}, ".rdata"), 0x10);
     },
     kBothValues, "lies in section .rdata, which is not writable data"},
    {"InASectionTheImageLacks",
     [](Inputs& in) {
       in.map = EditSymbolLines(*in.map, "mDebugPrintErrorLevelOverride",
                                [](const pe::MapSymbol& s, auto&) {
                                  return SymbolLine(s.name, 9, s.offset, s.address, s.object);
                                });
     },
     kBothValues, "in section 9, but the image has"},
    {"PastTheFileBytesOfItsSection",
     [](Inputs& in) {
       const ImageFiles files{*in.image, *in.map};
       in.map = MoveSymbol(files, "_gPcd_BinaryPatch_PcdPciExpressBaseAddress",
                           SectionNumber(files, ".data"), FileBackedSize(files, ".data") - 4);
     },
     kBothValues, "past the file bytes of section .data"},
    {"AddressDisagreesWithSectionOffset",
     [](Inputs& in) {
       in.map = EditSymbolLines(
           *in.map, "mDebugPrintErrorLevelOverride", [](const pe::MapSymbol& s, auto&) {
             return SymbolLine(s.name, s.section, s.offset, s.address + 0x100, s.object);
           });
     },
     kBothValues, "is not where its section:offset lies"},
    // Not a PE32+ image.
    {"MapInsteadOfImage",
     [](Inputs& in) { in.image = std::vector<uint8_t>(in.map->begin(), in.map->end()); },
     kBothValues, "not a PE image: no \"MZ\" DOS header"},
    {"EmptyImage", [](Inputs& in) { in.image = std::vector<uint8_t>(); }, kBothValues,
     "not a PE image"},
    {"NoPeSignature", [](Inputs& in) { Put(*in.image, PeOffset(*in.image), 0, 4); }, kBothValues,
     "not a PE image: no \"PE\\0\\0\" signature"},
    {"Pe32Image", [](Inputs& in) { Put(*in.image, PeOffset(*in.image) + 24, 0x10B, 2); },
     kBothValues, "a PE32 image, not PE32+"},
    // A truncated file.
    {"TruncatedToItsHeaders", [](Inputs& in) { in.image->resize(0x200); }, kBothValues,
     "not a PE image"},
    {"TruncatedByOneByte", [](Inputs& in) { in.image->pop_back(); }, kBothValues,
     "not a PE image: section raw data"},
    {"TruncatedInTheDosHeader", [](Inputs& in) { in.image->resize(0x20); }, kBothValues,
     "not a PE image: e_lfanew"},
    // Files that are not there.
    {"NoMap", [](Inputs& in) { in.map.reset(); }, kBothValues, "cannot read"},
    // A variant's map: the same ImageBase, entry point and section sizes as the default image's,
    // but its routines elsewhere.
    {"MapOfAVariantWithTheSameEntryPoint",
     [](Inputs& in) { in.map = ReadText(VariantMapPath("SerialFifo64")); }, kBothValues,
     "does not hold the instruction it exists to run"},
    {"MapOfAVariantWithALongerText",
     [](Inputs& in) { in.map = ReadText(VariantMapPath("PciIoOneBridge")); }, kBothValues,
     "bytes runs past the image's .text of"},
    {"ImageBaseRewrittenBesideTheOldMap",
     [](Inputs& in) { Put(*in.image, PeOffset(*in.image) + 24 + 24, 0, 8); }, kBothValues,
     "preferred load address 0x180000000 is not the image's ImageBase 0x0"},
    {"NoImage", [](Inputs& in) { in.image.reset(); }, kBothValues, "cannot read"},
    // Bad values and command lines; the files are as built.
    {"NothingToChange", nullptr, {}, "nothing to change"},
    {"VerboseOnly", nullptr, {"--verbose"}, "nothing to change"},
    {"BaseNotANumber", nullptr, {"--pcie-base", "0xE000000G"}, "is not a 64-bit number"},
    {"BaseNegative", nullptr, {"--pcie-base", "-0x10000000"}, "is not a 64-bit number"},
    {"BaseEmpty", nullptr, {"--pcie-base", ""}, "is not a 64-bit number"},
    {"BaseHexPrefixOnly", nullptr, {"--pcie-base", "0x"}, "is not a 64-bit number"},
    {"BaseWiderThan64Bits",
     nullptr,
     {"--pcie-base", "0x100000000E0000000"},
     "is not a 64-bit number"},
    {"BaseWithASuffix", nullptr, {"--pcie-base", "0xE0000000h"}, "is not a 64-bit number"},
    {"BaseOffA4KiBBoundary", nullptr, {"--pcie-base", "0xE0000800"}, "multiple of 256 MiB"},
    {"BaseOnA128MiBBoundary", nullptr, {"--pcie-base", "0xE8000000"}, "multiple of 256 MiB"},
    // The runner's rule for a window: a patched image is one it can boot.
    {"BaseZero", nullptr, {"--pcie-base", "0"}, "is not a non-zero multiple of 256 MiB"},
    {"BaseWithTheSecondSegmentPastTheTop",
     nullptr,
     {"--pcie-base", "0xFFFFFFFFF0000000"},
     "lies above 0x7F0000000000"},
    {"BaseJustAboveTheHighestWindow",
     nullptr,
     {"--pcie-base", "0x7F0010000000"},
     "lies above 0x7F0000000000"},
    {"BaseOverSmram", nullptr, {"--pcie-base", "0x70000000"}, "overlaps SMRAM"},
    {"BaseOverBootMemory",
     nullptr,
     {"--pcie-base", "0x40000000"},
     "overlaps the boot-services memory"},
    {"PrintLevelWiderThan32Bits",
     nullptr,
     {"--print-level-override", "0x100000000"},
     "does not fit the 32 bits"},
    {"PrintLevelNotANumber",
     nullptr,
     {"--print-level-override", "verbose"},
     "is not a 64-bit number"},
    {"BadPrintLevelBesideAGoodBase",
     nullptr,
     {"--pcie-base", "0xE0000000", "--print-level-override", "-1"},
     "--print-level-override"},
    {"OptionWithoutItsValue", nullptr, {"--print-level-override"}, "see --help"},
    {"UnknownOption",
     nullptr,
     {"--pcie-base", "0xE0000000", "--serial-base", "0x3F8"},
     "see --help"},
    // Which of two values was meant is not for the tool to guess.
    {"RepeatedOption",
     nullptr,
     {"--pcie-base", "0xC0000000", "--pcie-base", "0xD0000000"},
     "--pcie-base"},
    {"SecondImage", nullptr, {"--pcie-base", "0xE0000000", "Other.efi"}, "see --help"},
};

// Shares its prefix with the accepted cases, which works because the test suites have different
// names.
INSTANTIATE_TEST_SUITE_P(NamebufferPatch, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
}  // namespace patch_test
