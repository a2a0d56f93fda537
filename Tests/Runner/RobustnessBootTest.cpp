// The runner on boots that wait for ever and on many boots in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Emulator/Image/PeImage.h"
#include "Tests/Runner/RunnerFixture.h"
#include "Tests/Runner/TempFile.h"

namespace runner_test {
namespace {

using json = nlohmann::json;

// The console waits for its transmitter without a time-out: the watchdog ends the boot and says
// what it kept reading, the line status register of COM1.
TEST(RunnerWatchdogTest, AStuckConsoleEndsAtTheWatchdogNamingItsLineStatus) {
  const ProcessResult result = RunRunner({"--json", "--uart", "com1=stuck", "--watchdog", "20000"});
  EXPECT_EQ(result.exit_status, 3) << result.err;
  const json report = json::parse(result.out);
  EXPECT_EQ(report["halted"], "watchdog");
  EXPECT_TRUE(report["status"].is_null());
  const json& event = report["events"].back();
  EXPECT_EQ(event["kind"], "watchdog");
  EXPECT_EQ(event["waiting_on"], (json{{"space", "io"}, {"address", 0x3FD}, {"value", 0}}));
  EXPECT_GT(event["t_us"].get<double>(), 20000.0);
}

// Many boots in one process: the last boot's report and the rate; each boot behaves as the
// first, so the last report is the single boot's but for the leaped polls and the entry's steps.
TEST(RunnerBootsTest, ReportsTheLastBootAndTheRate) {
  const ProcessResult many = RunRunner({"--json", "--boots", "50", "--fail", "AllocatePool"});
  const ProcessResult one = RunRunner({"--json", "--leap-polls", "--fail", "AllocatePool"});
  EXPECT_EQ(many.exit_status, 1) << many.err;
  json report = json::parse(many.out);
  ASSERT_TRUE(report.contains("boots"));
  EXPECT_EQ(report["boots"]["count"], 50);
  EXPECT_GT(report["boots"]["per_second"].get<double>(), 0.0);
  report.erase("boots");
  // Only the single boot watches the entry's steps, which would cost each of many boots.
  EXPECT_TRUE(report["entry_phases"].is_null());
  json single = json::parse(one.out);
  EXPECT_TRUE(single["entry_phases"].is_array());
  single["entry_phases"] = nullptr;
  EXPECT_EQ(report, single);
}

// A map beside the image that is not its own: refused before the boot in every mode and on QEMU
// alike (exit 4, as for an image that cannot be loaded: the files given are broken, not the
// command line), with one line naming the map and what differs.
struct ForeignMap {
  const char* what;
  const char* map_from;  // the variant whose map goes beside the default image
  bool image_base_zero;  // the image's ImageBase rewritten (its relocations still apply)
  const char* says;
};

struct ForeignMapCase {
  ForeignMap row;
  std::vector<std::string> mode;
};

void PrintTo(const ForeignMapCase& test, std::ostream* out) {
  *out << test.row.what;
  for (const std::string& word : test.mode) *out << " " << word;
}

class ForeignMapTest : public testing::TestWithParam<ForeignMapCase> {
 protected:
  void SetUp() override { RequireImage(); }
};

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_P(ForeignMapTest, IsRefusedNamingTheMap) {
  const ForeignMap& row = GetParam().row;
  const std::filesystem::path built(NAMEBUFFER_IMAGE);
  std::string image = FileText(built);
  if (row.image_base_zero) {
    const uint32_t pe = static_cast<uint8_t>(image[0x3C]) | static_cast<uint8_t>(image[0x3D]) << 8;
    std::fill_n(image.begin() + pe + 24 + 24, 8, '\0');  // ImageBase of the PE32+ header
  }
  std::filesystem::path map_source = built;
  map_source.replace_extension(".map");
  if (row.map_from != nullptr) {
    map_source = built.parent_path() / (std::string("NameBuffer_") + row.map_from + ".map");
  }
  const std::string name =
      std::string("foreign-map-") + row.what + "-" + std::to_string(GetParam().mode.size());
  const TempFile image_file(name + ".efi", image);
  const TempFile map_file(name + ".map", FileText(map_source));

  std::vector<std::string> arguments = {"--json"};
  arguments.insert(arguments.end(), GetParam().mode.begin(), GetParam().mode.end());
  arguments.push_back(image_file.path());
  const ProcessResult result = RunRunner(arguments);
  EXPECT_EQ(result.exit_status, 4) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find("map " + map_file.path() + " is not the map of image"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
}

const ForeignMap kForeignMaps[] = {
    // The same entry point and section sizes: only the routines direct mode replaces tell it.
    {"VariantWithTheSameEntryPoint", "SerialFifo64", false,
     "does not hold the instruction it exists to run"},
    {"VariantWithALongerText", "PciIoOneBridge", false, "runs past the image's .text"},
    {"ImageBaseZeroBesideTheOldMap", nullptr, true,
     "the map's preferred load address 0x180000000 is not the image's ImageBase 0x0"},
};

std::vector<ForeignMapCase> ForeignMapCases() {
  std::vector<ForeignMapCase> cases;
  for (const ForeignMap& row : kForeignMaps) {
    for (std::vector<std::string> mode :
         {std::vector<std::string>{"--image-io", "trapped", "--image"},
          std::vector<std::string>{"--image-io", "direct", "--image"},
          std::vector<std::string>{"--qemu"}}) {
      cases.push_back({row, std::move(mode)});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Runner, ForeignMapTest, testing::ValuesIn(ForeignMapCases()),
                         [](const testing::TestParamInfo<ForeignMapCase>& info) {
                           std::string mode = info.param.mode.size() == 1      ? "Qemu"
                                              : info.param.mode[1] == "direct" ? "Direct"
                                                                               : "Trapped";
                           return std::string(info.param.row.what) + mode;
                         });

// A copy of the built image whose entry point begins with `code`, its map beside it.
class ImageWithEntry {
 public:
  ImageWithEntry(const std::string& name, const std::vector<uint8_t>& code)
      : image_(name + ".efi", Patched(code)),
        map_(name + ".map",
             FileText(std::filesystem::path(NAMEBUFFER_IMAGE).replace_extension(".map"))) {}
  std::string path() const { return image_.path(); }

 private:
  static std::string Patched(const std::vector<uint8_t>& code) {
    std::string bytes = FileText(NAMEBUFFER_IMAGE);
    const pe::PeImage image = pe::PeImage::Parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    const uint32_t entry = image.optional_header().address_of_entry_point;
    for (const pe::Section& section : image.sections()) {
      if (entry < section.virtual_address ||
          entry - section.virtual_address >= section.virtual_size)
        continue;
      const size_t at = section.pointer_to_raw_data + (entry - section.virtual_address);
      std::copy(code.begin(), code.end(), bytes.begin() + static_cast<long>(at));
    }
    return bytes;
  }
  TempFile image_;
  TempFile map_;
};

struct HeldIn {
  const char* name;
  std::vector<uint8_t> code;
  std::vector<std::string> options;
  const char* halted;
  const char* fault;  // the halting fault event's kind, or null for the watchdog
};

void PrintTo(const HeldIn& held, std::ostream* out) { *out << held.name; }

const HeldIn kHeldIn[] = {
    // mov eax, 60 (exit); mov edi, 42; syscall: once the runner's own exit, with status 42
    {"ExitSystemCall",
     {0xB8, 0x3C, 0, 0, 0, 0xBF, 0x2A, 0, 0, 0, 0x0F, 0x05},
     {},
     "fault",
     "system_call"},
    // jmp $
    {"EndlessLoop", {0xEB, 0xFE}, {"--wall-limit", "1"}, "watchdog", nullptr},
    // mov rbx, 0x12345678; xor eax, eax; ret
    {"ChangedRbx",
     {0x48, 0xC7, 0xC3, 0x78, 0x56, 0x34, 0x12, 0x31, 0xC0, 0xC3},
     {},
     "fault",
     "convention"},
};

class RunnerHoldsTheImageIn : public testing::TestWithParam<std::tuple<HeldIn, const char*>> {
 protected:
  void SetUp() override { RequireImage(); }
};

// An image that acts on the runner's process, or never returns, ends with the report of its boot
// and the exit status of a halt, whichever way it reaches the devices.
TEST_P(RunnerHoldsTheImageIn, ReportsTheBootAndExitsThree) {
  const auto& [held, image_io] = GetParam();
  const ImageWithEntry image(std::string(held.name) + "-" + image_io, held.code);
  std::vector<std::string> arguments = {"--json", "--image", image.path(), "--image-io", image_io};
  arguments.insert(arguments.end(), held.options.begin(), held.options.end());
  const ProcessResult result = RunRunner(arguments);
  EXPECT_EQ(result.exit_status, 3) << result.err;
  const json report = json::parse(result.out);
  EXPECT_EQ(report["halted"], held.halted);
  EXPECT_TRUE(report["status"].is_null());
  const json& event = report["events"].back();
  EXPECT_EQ(event["kind"], held.halted);
  if (held.fault != nullptr) {
    EXPECT_EQ(event["fault"], held.fault);
  }
  EXPECT_TRUE(IsHex64(event["rip"])) << event.dump();
  EXPECT_EQ(event.value("symbol", "").rfind("_ModuleEntryPoint", 0), 0u) << event.dump();
}

INSTANTIATE_TEST_SUITE_P(Image, RunnerHoldsTheImageIn,
                         testing::Combine(testing::ValuesIn(kHeldIn),
                                          testing::Values("trapped", "direct")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace runner_test
