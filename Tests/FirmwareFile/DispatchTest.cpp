// The image target dispatching the module from its firmware volume or file: the default
// expression holds on the default platform, a false one leaves the module unstarted and says why,
// a damaged volume is refused (on the QEMU target too), and the runner's exit statuses and report
// fields say so.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Emulator/Image/FirmwareFile.h"
#include "Emulator/Platform/Platform.h"
#include "Tests/FirmwareFile/FileCommands.h"
#include "Tests/Support/BootTargets.h"
#include "Tools/namebuffer-ffs/FirmwareFile.h"

namespace fwfile {
namespace {

namespace fs = std::filesystem;

// Boots the module from a firmware volume or file and checks the dispatch record, the boot status
// and the command-line runner's output against the dependency expression. The Dispatch fixture
// decides whether the test can run and owns a scratch folder; VolumeDependingOn builds a volume
// there for a given expression, and BootImage boots it in process. Tests of the runner use
// RunRunner on the same kind of files and look at exit status and text. Damaged inputs are copies
// of the built files with one bit flipped.
constexpr const char* kOther = "8F3A9C2E-5B1D-4E6F-9A7B-0C1D2E3F4A5B";
// Present on the default platform without being asked for: the cases below count on it with an
// empty installed list.
constexpr const char* kSmmBase2 = "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191";

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::testing::RequireBootable(emu::Target::kImage);
    // A skip or fatal failure inside the helper returns only from the helper, so SetUp has to look
    // for it and stop by itself.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(NAMEBUFFER_FV)) {
      // A missing volume fails the test where the build demands the image, and merely skips it
      // elsewhere.
      if (NAMEBUFFER_REQUIRE_IMAGE) FAIL() << "no firmware volume at " << NAMEBUFFER_FV;
      GTEST_SKIP() << "no firmware volume";
    }
    // The process id and test name keep tests running in parallel out of each other's files. A
    // parameterised test's name contains a slash, so the folder can be nested and
    // create_directories is needed.
    folder_ = fs::path(::testing::TempDir()) /
              ("dispatch-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The folder is still empty when SetUp stopped early, and then there is nothing to remove. The
    // error_code overload keeps a failed cleanup from throwing out of TearDown.
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // A volume holding the built image under `expression`, with the image's map beside it.
  fs::path VolumeDependingOn(const std::string& expression) {
    const std::vector<uint8_t> image = ReadBytes(NAMEBUFFER_IMAGE);
    SmmFileSettings settings;
    settings.name = *ParseGuid(NAMEBUFFER_FFS_GUID);
    // Only the bytes are taken and the error is not looked at, so callers must pass an expression
    // that compiles.
    settings.depex = CompileDepex(expression).bytes;
    settings.pe32 = image;
    settings.user_interface = "NameBuffer";
    settings.version = NAMEBUFFER_VERSION;
    const std::vector<std::vector<uint8_t>> files = {BuildSmmFile(settings)};
    // The counter gives each volume of a test its own name; copy_file below would fail on a map
    // that already exists.
    const fs::path volume = folder_ / ("volume" + std::to_string(++volumes_) + ".fv");
    WriteBytes(volume, BuildVolume(files, 1));
    fs::copy_file(fs::path(NAMEBUFFER_IMAGE).replace_extension(".map"),
                  fs::path(volume).replace_extension(".map"));
    return volume;
  }

  // The installed GUIDs are in place before the expression is evaluated, which lets a test satisfy
  // a dependency the platform lacks.
  static emu::BootReport BootImage(const std::string& path,
                                   std::vector<std::string> installed = {}) {
    emu::Scenario scenario;
    scenario.target = emu::Target::kImage;
    scenario.image_path = path;
    scenario.installed_before_dispatch = std::move(installed);
    return emu::BootOnce(scenario);
  }

  fs::path folder_;
  int volumes_ = 0;
};

// Dispatch already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class DispatchOfTheBuiltFile : public Dispatch,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(DispatchOfTheBuiltFile, DispatchesOnTheDefaultPlatformAndBootsAsTheBareImage) {
  // The bare image serves as the reference: wrapping the module in a volume or file must not
  // change how it boots.
  const emu::BootReport bare = BootImage(NAMEBUFFER_IMAGE);
  const emu::BootReport report = BootImage(GetParam());
  ASSERT_TRUE(report.dispatch.has_value());
  EXPECT_EQ(report.dispatch->file, NAMEBUFFER_FFS_GUID);
  EXPECT_EQ(report.dispatch->name, "NameBuffer");
  EXPECT_EQ(report.dispatch->expression, NAMEBUFFER_SMM_DEPEX);
  EXPECT_TRUE(report.dispatch->dispatched);
  EXPECT_EQ(report.dispatch->reason, "");
  EXPECT_EQ(report.status, std::optional<uint64_t>(EFI_SUCCESS));
  // A bare image has no dependency expression to evaluate, so its report carries no dispatch
  // record.
  EXPECT_FALSE(bare.dispatch.has_value());
  ASSERT_TRUE(report.image.has_value());
  // The path is that of the file given, while the size is that of the module inside it, equal to
  // the bare image's.
  EXPECT_EQ(report.image->path, GetParam());
  EXPECT_EQ(report.image->size, bare.image->size);
  EXPECT_EQ(report.image->patchable, bare.image->patchable);
  emu::testing::ExpectSameReport(bare, report);
}

INSTANTIATE_TEST_SUITE_P(Files, DispatchOfTheBuiltFile,
                         ::testing::Values(NAMEBUFFER_FV, NAMEBUFFER_FFS));

struct Expression {
  // Doubles as the test's name, so it must be unique and made of letters, digits or underscores.
  const char* what;
  std::string expression;
  std::vector<std::string> installed;
  bool dispatched;
  std::string reason;
};

class DispatchByExpression : public Dispatch, public ::testing::WithParamInterface<Expression> {};

TEST_P(DispatchByExpression, FollowsWhatIsInstalledAtDispatch) {
  const emu::BootReport report =
      BootImage(VolumeDependingOn(GetParam().expression), GetParam().installed);
  ASSERT_TRUE(report.dispatch.has_value());
  EXPECT_EQ(report.dispatch->dispatched, GetParam().dispatched);
  EXPECT_EQ(report.dispatch->reason, GetParam().reason);
  // Confirms that the requested protocols really reached the platform, so the dispatch result
  // rests on them.
  for (const std::string& guid : GetParam().installed) {
    const auto& smm = report.smm_protocols;
    EXPECT_TRUE(std::any_of(smm.begin(), smm.end(), [&](const emu::InstalledProtocol& p) {
      return p.guid == guid;
    })) << guid;
  }
  if (GetParam().dispatched) {
    EXPECT_EQ(report.status, std::optional<uint64_t>(EFI_SUCCESS));
    EXPECT_TRUE(report.name_buffer.has_value());
  } else {
    // Nothing of the module ran: no status, no halt, no call, no buffer.
    EXPECT_EQ(report.status, std::nullopt);
    EXPECT_EQ(report.halted, std::nullopt);
    EXPECT_TRUE(report.service_calls.empty());
    EXPECT_FALSE(report.name_buffer.has_value());
  }
}

// Two different reasons for a false expression: one names a protocol that was not found, the other
// is for when nothing named is missing, as with FALSE or NOT kSmmBase2.
const std::string kMissing = std::string(kOther) + " is not installed";
const std::string kFalse = "the dependency expression is false with what it names installed";
// In kSmmBase2 AND kOther the first GUID is installed, so the reason names the second. In kOther
// OR kSmmBase2 a protocol is missing too, but the expression is true and the reason stays empty.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DispatchByExpression,
    ::testing::Values(
        Expression{"AnotherDriversProtocolMissing", kOther, {}, false, kMissing},
        Expression{"AnotherDriversProtocolInstalled", kOther, {kOther}, true, ""},
        Expression{"ThePlatformsAndAnother",
                   std::string(kSmmBase2) + " AND " + kOther,
                   {},
                   false,
                   kMissing},
        Expression{"EitherOne", std::string(kOther) + " OR " + kSmmBase2, {}, true, ""},
        Expression{"NotThePlatforms", std::string("NOT ") + kSmmBase2, {}, false, kFalse},
        Expression{"False", "FALSE", {}, false, kFalse}, Expression{"True", "TRUE", {}, true, ""},
        Expression{"ScheduledOnRequest", std::string("SOR ") + kOther, {kOther}, true, ""},
        Expression{"AnOrderingOnly", std::string("AFTER ") + kOther, {}, true, ""}),
    [](const ::testing::TestParamInfo<Expression>& info) { return info.param.what; });

TEST_F(Dispatch, RefusesADamagedVolumeNamingTheProblemAndItsOffset) {
  std::vector<uint8_t> volume = ReadBytes(NAMEBUFFER_FV);
  // The first file starts at 72, or 0x48, and its header checksum is at byte 16. Flipping one bit
  // there spoils the zero sum; the message gives the start of the file, not the changed byte at
  // 0x58.
  volume[72 + 16] ^= 1;  // the first file's header checksum
  const fs::path damaged = folder_ / "damaged.fv";
  WriteBytes(damaged, volume);
  try {
    BootImage(damaged);
    // Reached only if nothing was thrown; another exception type isn't caught here and fails the
    // test as well.
    ADD_FAILURE() << "a damaged volume booted";
  } catch (const emu::FirmwareFileRefused& refused) {
    EXPECT_EQ(std::string(refused.what()),
              damaged.string() +
                  ": firmware volume refused: file header checksum does not sum to zero at "
                  "offset 0x48");
  }
}

// Only the runner's path is quoted. The arguments reach the shell as they are, so callers quote
// their own paths and can add redirections.
CommandResult RunRunner(const std::string& arguments) {
  return RunCommand(std::string("'") + NAMEBUFFER_RUN + "' " + arguments);
}

TEST_F(Dispatch, TheRunnersExitStatusAndReportSayWhetherTheFileWasDispatched) {
  const fs::path volume = VolumeDependingOn(kOther);
  // Standard error is dropped so that the captured output is JSON alone.
  const CommandResult refused = RunRunner("--image '" + volume.string() + "' --json 2>/dev/null");
  // Status 1 means the file was read but the module was not dispatched; a file that is refused
  // gives 2.
  EXPECT_EQ(refused.status, 1);
  const nlohmann::json report = nlohmann::json::parse(refused.output);
  EXPECT_EQ(report["dispatch"], (nlohmann::json{{"file", NAMEBUFFER_FFS_GUID},
                                                {"name", "NameBuffer"},
                                                {"expression", kOther},
                                                {"result", "not_dispatched"},
                                                {"reason", kMissing}}));
  EXPECT_TRUE(report["status"].is_null());
  EXPECT_TRUE(report["halted"].is_null());

  // The same volume again with its dependency installed, so the changed outcome comes from the
  // platform and not from the file.
  const CommandResult granted = RunRunner("--image '" + volume.string() +
                                          "' --installed-before-dispatch " + kOther + " --json");
  EXPECT_EQ(granted.status, 0);
  const nlohmann::json dispatched = nlohmann::json::parse(granted.output);
  EXPECT_EQ(dispatched["dispatch"]["result"], "dispatched");
  // In JSON a missing reason is null, where BootReport has an empty string.
  EXPECT_TRUE(dispatched["dispatch"]["reason"].is_null());
  EXPECT_EQ(dispatched["status"], "0x0000000000000000");

  const CommandResult readable = RunRunner("--image '" + volume.string() + "'");
  EXPECT_NE(readable.output.find("not dispatched, " + kMissing), std::string::npos)
      << readable.output;
  EXPECT_NE(readable.output.find("FAILED  not dispatched"), std::string::npos) << readable.output;
}

TEST_F(Dispatch, TheRunnerRefusesADamagedFileWithOneLine) {
  std::vector<uint8_t> file = ReadBytes(NAMEBUFFER_FFS);
  file[40] ^= 0x10;  // a byte of the dependency expression: the data checksum fails
  const fs::path damaged = folder_ / "damaged.ffs";
  WriteBytes(damaged, file);
  // The order matters: standard error is first sent to the captured output, then standard output
  // is discarded. The other way round both would be lost.
  const CommandResult run = RunRunner("--image '" + damaged.string() + "' 2>&1 >/dev/null");
  EXPECT_EQ(run.status, 2);
  // Offset 0x11 is byte 17, where the header keeps the data checksum, not byte 40 where the damage
  // is.
  EXPECT_EQ(run.output, "namebuffer-run: cannot boot: " + damaged.string() +
                            ": SMM firmware file refused: file data checksum does not match at "
                            "offset 0x11\n");
}

// Before QEMU starts: the QEMU target reads the file with the same reader and refuses it in the
// same line, naming the file given.
TEST_F(Dispatch, TheQemuTargetRefusesADamagedFileAsTheImageTargetDoes) {
  std::vector<uint8_t> volume = ReadBytes(NAMEBUFFER_FV);
  volume[72 + 16] ^= 1;  // the first file's header checksum
  const fs::path damaged = folder_ / "damaged.fv";
  WriteBytes(damaged, volume);
  // One string for both targets, so any difference in wording, offset or path between them fails.
  const std::string expected = "namebuffer-run: cannot boot: " + damaged.string() +
                               ": firmware volume refused: file header checksum does not sum to "
                               "zero at offset 0x48\n";
  // The image target goes first, so its check is done before a lack of QEMU can skip the rest.
  for (const char* target : {"--image", "--qemu"}) {
    const CommandResult run =
        RunRunner(std::string(target) + " '" + damaged.string() + "' 2>&1 >/dev/null");
    // Without QEMU on the machine the runner reports that instead of the refusal, which says
    // nothing about the file, so the test is skipped.
    if (run.output.find("QEMU") != std::string::npos &&
        run.output.find("not found") != std::string::npos) {
      GTEST_SKIP() << run.output;
    }
    EXPECT_EQ(run.status, 2) << target;
    EXPECT_EQ(run.output, expected) << target;
  }
}

}  // namespace
}  // namespace fwfile
