// The image target's loader and traps on images that are wrong on purpose: a loader refuses what it
// must not run, and a fault inside the image ends the boot with the place it happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Emulator/Image/ImageLoader.h"
#include "Emulator/Image/LinkMap.h"
#include "Emulator/Image/PeImage.h"
#include "Emulator/Platform/Platform.h"
#include "Tests/Support/BootHelpers.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A copy of the built image and its map in a folder of the test's own, changed as a test asks.
template <typename Base>
class BrokenImageOf : public Base {
 protected:
  void SetUp() override {
    source_ = std::filesystem::absolute(DefaultImagePath());
    if (!std::filesystem::exists(source_)) {
#if NAMEBUFFER_REQUIRE_IMAGE
      FAIL() << "no image at " << source_;
#else
      GTEST_SKIP() << "no image at " << source_;
#endif
    }
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder_ = std::filesystem::temp_directory_path() /
              ("broken-image-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(folder_);
    bytes_ = ReadBytes(source_);
    std::filesystem::path map = source_;
    map_text_ = [&] {
      std::ifstream file(map.replace_extension(".map"));
      return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }();
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // The file offset of the image's entry point (AddressOfEntryPoint).
  size_t EntryFileOffset() {
    const pe::PeImage image = pe::PeImage::Parse(bytes_);
    const uint32_t entry = image.optional_header().address_of_entry_point;
    for (const pe::Section& section : image.sections()) {
      if (entry >= section.virtual_address &&
          entry - section.virtual_address < section.virtual_size) {
        return section.pointer_to_raw_data + (entry - section.virtual_address);
      }
    }
    ADD_FAILURE() << "no section holds the entry point";
    return 0;
  }

  // The file offset of the first instruction byte of `symbol`.
  size_t FileOffsetOf(const std::string& symbol) {
    const pe::PeImage image = pe::PeImage::Parse(bytes_);
    const std::vector<pe::MapSymbol> found = pe::LinkMap::Parse(map_text_).Find(symbol);
    EXPECT_EQ(found.size(), 1u) << symbol;
    const pe::Section& section = image.sections().at(found.at(0).section - 1);
    return section.pointer_to_raw_data + found.at(0).offset;
  }

  // Writes the changed copy (with the map beside it) and returns its path.
  std::string Write() {
    const std::filesystem::path path = folder_ / "NameBuffer.efi";
    WriteBytes(path, bytes_);
    std::ofstream(folder_ / "NameBuffer.map") << map_text_;
    return path.string();
  }

  BootReport BootImage(const std::string& path) {
    Scenario scenario;
    scenario.target = Scenario::Target::kImage;
    scenario.image_path = path;
    return BootOnce(scenario, emu::testing::TestSession());
  }

  std::filesystem::path source_;
  std::filesystem::path folder_;
  std::vector<uint8_t> bytes_;
  std::string map_text_;
};

using BrokenImage = BrokenImageOf<::testing::Test>;

TEST_F(BrokenImage, AnInvalidInstructionEndsTheBootWithItsSymbol) {
  // UD2 two bytes into the driver entry.
  const size_t at = FileOffsetOf("NameBufferEntryPoint") + 0;
  bytes_[at] = 0x0F;
  bytes_[at + 1] = 0x0B;
  const BootReport report = BootImage(Write());

  const Event* fault = HaltingEvent(report, "fault");
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(EventField(*fault, "fault"), "instruction");
  EXPECT_EQ(EventField(*fault, "symbol"), "NameBufferEntryPoint");
  EXPECT_EQ(EventField(*fault, "bytes").value_or("").substr(0, 4), "0F0B");
  // The start-up sequence ran up to the driver entry: its constructors' accesses are there.
  EXPECT_FALSE(report.trace.empty());
  EXPECT_TRUE(report.boot_pool.empty());
}

TEST_F(BrokenImage, AnAccessOutsideEveryMappingIsAFaultWithItsAddress) {
  // mov rax, [0x12345678]: an absolute load from an address nothing maps.
  const size_t at = FileOffsetOf("NameBufferEntryPoint");
  const uint8_t load[] = {0x48, 0x8B, 0x04, 0x25, 0x78, 0x56, 0x34, 0x12};
  std::copy(std::begin(load), std::end(load), bytes_.begin() + static_cast<long>(at));
  const BootReport report = BootImage(Write());

  const Event* fault = HaltingEvent(report, "fault");
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(EventField(*fault, "fault"), "access");
  EXPECT_EQ(EventField(*fault, "address"), "0x0000000012345678");
  EXPECT_EQ(EventField(*fault, "symbol"), "NameBufferEntryPoint");
}

TEST_F(BrokenImage, AJumpOutOfTheImageIsAFault) {
  // mov eax, 0x1000; jmp rax: into a page of the process that holds no code of the image.
  const size_t at = FileOffsetOf("NameBufferEntryPoint");
  const uint8_t jump[] = {0xB8, 0x00, 0x10, 0x00, 0x00, 0xFF, 0xE0};
  std::copy(std::begin(jump), std::end(jump), bytes_.begin() + static_cast<long>(at));
  const BootReport report = BootImage(Write());

  const Event* fault = HaltingEvent(report, "fault");
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(EventField(*fault, "fault"), "execute");
  EXPECT_EQ(EventField(*fault, "rip"), "0x0000000000001000");
}

TEST_F(BrokenImage, EndlessRecursionOverflowsTheStackIntoItsGuardPage) {
  // call NameBufferEntryPoint: each call pushes a return address until the stack runs out.
  const size_t at = FileOffsetOf("NameBufferEntryPoint");
  const uint8_t call_self[] = {0xE8, 0xFB, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(call_self), std::end(call_self), bytes_.begin() + static_cast<long>(at));
  const BootReport report = BootImage(Write());

  const Event* fault = HaltingEvent(report, "fault");
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(EventField(*fault, "fault"), "stack");
  EXPECT_EQ(EventField(*fault, "symbol"), "NameBufferEntryPoint");
}

// An entry that does what no driver may in the runner's process, or breaks the Microsoft x64
// convention on its way back, written over the image's entry point.
struct Misbehaviour {
  const char* name;
  std::vector<uint8_t> code;
  HaltReason halted;
  const char* event;   // the halting event's kind
  const char* fault;   // its "fault" field, for a fault
  const char* detail;  // what the halt's detail names
};

void PrintTo(const Misbehaviour& misbehaviour, std::ostream* out) { *out << misbehaviour.name; }

const Misbehaviour kMisbehaviours[] = {
    // mov eax, 60 (exit); mov edi, 42; syscall
    {"SystemCall",
     {0xB8, 0x3C, 0, 0, 0, 0xBF, 0x2A, 0, 0, 0, 0x0F, 0x05},
     HaltReason::kFault,
     "fault",
     "system_call",
     "+0xA"},
    // mov eax, 1 (the 32-bit exit); mov ebx, 42; int 0x80
    {"Int80",
     {0xB8, 0x01, 0, 0, 0, 0xBB, 0x2A, 0, 0, 0, 0xCD, 0x80},
     HaltReason::kFault,
     "fault",
     "system_call",
     "+0xA"},
    // jmp $: no device touched, so no virtual time passes
    {"EndlessLoop", {0xEB, 0xFE}, HaltReason::kWatchdog, "watchdog", nullptr, "real time"},
    // mov rbx, 0x12345678; xor eax, eax; ret
    {"ChangesRbx",
     {0x48, 0xC7, 0xC3, 0x78, 0x56, 0x34, 0x12, 0x31, 0xC0, 0xC3},
     HaltReason::kFault,
     "fault",
     "convention",
     "RBX"},
    // mov rsi, 0x12345678; xor eax, eax; ret
    {"ChangesRsi",
     {0x48, 0xC7, 0xC6, 0x78, 0x56, 0x34, 0x12, 0x31, 0xC0, 0xC3},
     HaltReason::kFault,
     "fault",
     "convention",
     "RSI"},
    // mov r12, 0x12345678; xor eax, eax; ret
    {"ChangesR12",
     {0x49, 0xC7, 0xC4, 0x78, 0x56, 0x34, 0x12, 0x31, 0xC0, 0xC3},
     HaltReason::kFault,
     "fault",
     "convention",
     "R12"},
    // pcmpeqd xmm6, xmm6 (all ones); xor eax, eax; ret
    {"ChangesXmm6",
     {0x66, 0x0F, 0x76, 0xF6, 0x31, 0xC0, 0xC3},
     HaltReason::kFault,
     "fault",
     "convention",
     "XMM6"},
    // std; xor eax, eax; ret
    {"ReturnsWithDirectionFlagSet",
     {0xFD, 0x31, 0xC0, 0xC3},
     HaltReason::kFault,
     "fault",
     "convention",
     "DF"},
    // sub rsp, 40; std; mov rax, [rdx + 0x60] (BootServices); xor ecx, ecx;
    // call [rax + 0x48] (FreePool); add rsp, 40; ret
    {"CallsAServiceWithDirectionFlagSet",
     {0x48, 0x83, 0xEC, 0x28, 0xFD, 0x48, 0x8B, 0x42, 0x60, 0x31, 0xC9, 0xFF, 0x50, 0x48, 0x48,
      0x83, 0xC4, 0x28, 0xC3},
     HaltReason::kFault,
     "fault",
     "convention",
     "DF set at the call of FreePool"},
    // push 0; ldmxcsr [rsp] (every exception unmasked); pop rax; xor eax, eax; ret
    {"ZeroesMxcsr",
     {0x6A, 0x00, 0x0F, 0xAE, 0x14, 0x24, 0x58, 0x31, 0xC0, 0xC3},
     HaltReason::kFault,
     "fault",
     "convention",
     "MXCSR"},
    // push 0x7F; fldcw [rsp] (single precision); pop rax; xor eax, eax; ret
    {"ChangesTheX87ControlWord",
     {0x68, 0x7F, 0, 0, 0, 0xD9, 0x2C, 0x24, 0x58, 0x31, 0xC0, 0xC3},
     HaltReason::kFault,
     "fault",
     "convention",
     "x87 control word"},
};

// MXCSR's control bits (the flags are sticky status that any floating-point work may set).
uint32_t MxcsrControl() {
  uint32_t value = 0;
  asm volatile("stmxcsr %0" : "=m"(value));
  return value & 0xFFC0;
}

class MisbehavingEntry
    : public BrokenImageOf<::testing::TestWithParam<std::tuple<Misbehaviour, Scenario::ImageIo>>> {
};

// Each ends its boot with a report that says where, on either way of reaching the devices, and
// leaves the platform as it was: the thread's MXCSR, and a boot of the intact image after it.
TEST_P(MisbehavingEntry, EndsTheBootWithAReportAndLeavesThePlatformWhole) {
  const auto& [misbehaviour, image_io] = GetParam();
  const size_t at = EntryFileOffset();
  std::copy(misbehaviour.code.begin(), misbehaviour.code.end(),
            bytes_.begin() + static_cast<long>(at));
  Scenario scenario;
  scenario.target = Scenario::Target::kImage;
  scenario.image_path = Write();
  scenario.image_io = image_io;
  scenario.wall_limit_ms = 300;
  const uint32_t mxcsr = MxcsrControl();
  const BootReport report = BootOnce(scenario, emu::testing::TestSession());
  EXPECT_EQ(MxcsrControl(), mxcsr);

  EXPECT_EQ(report.halted, std::optional<HaltReason>(misbehaviour.halted)) << report.halt_detail;
  EXPECT_EQ(report.status, std::nullopt);
  EXPECT_NE(report.halt_detail.find(misbehaviour.detail), std::string::npos) << report.halt_detail;
  const Event* event = HaltingEvent(report, misbehaviour.event);
  ASSERT_NE(event, nullptr) << report.halt_detail;
  if (misbehaviour.fault != nullptr) {
    EXPECT_EQ(EventField(*event, "fault"), misbehaviour.fault);
  }
  EXPECT_EQ(EventField(*event, "symbol").value_or("").rfind("_ModuleEntryPoint", 0), 0u)
      << EventField(*event, "symbol").value_or("no symbol");

  Scenario intact;
  intact.target = Scenario::Target::kImage;
  intact.image_io = image_io;
  const BootReport after = BootOnce(intact, emu::testing::TestSession());
  EXPECT_EQ(after.halted, std::nullopt) << after.halt_detail;
  EXPECT_EQ(after.status, std::optional<uint64_t>(0));
}

INSTANTIATE_TEST_SUITE_P(
    , MisbehavingEntry,
    ::testing::Combine(::testing::ValuesIn(kMisbehaviours),
                       ::testing::Values(Scenario::ImageIo::kTrapped, Scenario::ImageIo::kDirect)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Scenario::ImageIo::kDirect ? "Direct" : "Trapped");
    });

// A notification function of the image is called under the same check: one that does not keep RBX
// ends the boot at End of DXE with its own symbol, not the entry's.
TEST_F(BrokenImage, ANotificationThatChangesRbxIsAConventionFault) {
  // mov rbx, 0x12345678; xor eax, eax; ret
  const uint8_t code[] = {0x48, 0xC7, 0xC3, 0x78, 0x56, 0x34, 0x12, 0x31, 0xC0, 0xC3};
  const size_t at = FileOffsetOf("SmmHobLibEndOfDxeCallback");
  std::copy(std::begin(code), std::end(code), bytes_.begin() + static_cast<long>(at));
  const std::string path = Write();
  for (const Scenario::ImageIo image_io :
       {Scenario::ImageIo::kTrapped, Scenario::ImageIo::kDirect}) {
    SCOPED_TRACE(image_io == Scenario::ImageIo::kDirect ? "direct" : "trapped");
    Scenario scenario;
    scenario.target = Scenario::Target::kImage;
    scenario.image_path = path;
    scenario.image_io = image_io;
    scenario.end_of_dxe = true;
    const BootReport report = BootOnce(scenario, emu::testing::TestSession());
    const Event* fault = HaltingEvent(report, "fault");
    ASSERT_NE(fault, nullptr) << report.halt_detail;
    EXPECT_EQ(EventField(*fault, "fault"), "convention");
    EXPECT_EQ(EventField(*fault, "symbol"), "SmmHobLibEndOfDxeCallback");
    EXPECT_NE(report.halt_detail.find("RBX"), std::string::npos) << report.halt_detail;
    // The entry itself returned before End of DXE.
    EXPECT_FALSE(report.service_calls.empty());
  }
}

// Changes that a loader must refuse before anything runs.
struct Refusal {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const pe::PeImage&)> change;
  const char* says;
};

uint32_t PeHeaderOffset(const std::vector<uint8_t>& bytes) {
  return bytes[0x3C] | bytes[0x3D] << 8 | bytes[0x3E] << 16 | uint32_t{bytes[0x3F]} << 24;
}

void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

const Refusal kRefusals[] = {
    {"Truncated", [](auto& bytes, const auto&) { bytes.resize(0x100); }, "not a PE image"},
    {"NotPe", [](auto& bytes, const auto&) { bytes.assign(4096, 0x90); }, "not a PE image"},
    {"OtherMachine",
     [](auto& bytes, const auto&) { Put16(bytes, PeHeaderOffset(bytes) + 4, 0x014C); },
     "not x86-64"},
    {"OtherSubsystem",
     [](auto& bytes, const auto&) { Put16(bytes, PeHeaderOffset(bytes) + 24 + 68, 10); },
     "not a boot service driver"},
    {"RelocationOfAnotherKind",
     [](auto& bytes, const pe::PeImage& image) {
       const pe::DataDirectory relocations = image.directory(pe::Directory::kBaseRelocation);
       for (const pe::Section& section : image.sections()) {
         if (!section.Contains(relocations.rva)) continue;
         const size_t block =
             section.pointer_to_raw_data + relocations.rva - section.virtual_address;
         // The first entry of the first block becomes HIGHLOW (type 3).
         bytes[block + 9] = static_cast<uint8_t>((bytes[block + 9] & 0x0F) | 0x30);
       }
     },
     "only DIR64"},
};

class RefusedImage : public BrokenImage, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedImage, IsRefusedBeforeAnythingRuns) {
  const pe::PeImage image = pe::PeImage::Parse(bytes_);
  GetParam().change(bytes_, image);
  const std::string path = Write();
  try {
    BootImage(path);
    ADD_FAILURE() << "the image booted";
  } catch (const ImageRefused& refused) {
    EXPECT_NE(std::string(refused.what()).find(GetParam().says), std::string::npos)
        << refused.what();
    EXPECT_EQ(std::string(refused.what()).find('\n'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(, RefusedImage, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageTarget, RefusesShadowStacksThisProcessorCannotGive) {
  Scenario scenario;
  scenario.target = Scenario::Target::kImage;
  scenario.cr4 = uint64_t{1} << 23;
  EXPECT_THROW(BootOnce(scenario, emu::testing::TestSession()), std::invalid_argument);
}

// While the image's RDTSC traps, the platform's own code may still read the counter (the C
// library's clock, a sanitizer's allocator timing its returns of memory): that read runs as it
// would outside a boot, and the boot goes on. Ended there, the boot would leave that code's locks
// taken.
TEST(ImageTarget, PlatformCodeReadsTheCounterWhileTheImageRuns) {
  if (!std::filesystem::exists(DefaultImagePath())) GTEST_SKIP() << "no image";
  Scenario scenario;
  scenario.target = Scenario::Target::kImage;
  scenario.image_io = Scenario::ImageIo::kTrapped;
  const double undisturbed_us = BootOnce(scenario, emu::testing::TestSession()).time_us;
  Platform platform(scenario, emu::testing::TestSession());
  std::vector<uint64_t> counters;
  platform.services().SetCallObserver([&](const Services::Call&) {
    counters.push_back(__builtin_ia32_rdtsc());
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
  });
  platform.Run();
  const BootReport report = platform.TakeReport();
  EXPECT_EQ(report.halted, std::nullopt) << report.halt_detail;
  EXPECT_EQ(report.status, std::optional<uint64_t>(0));
  ASSERT_EQ(counters.size(), report.service_calls.size());
  for (size_t i = 1; i < counters.size(); ++i) {
    EXPECT_GE(counters[i], counters[i - 1]) << "the host's counter runs on after call " << i;
  }
  // The image's own reads are still the machine's virtual counter.
  EXPECT_EQ(report.time_us, undisturbed_us);
}

}  // namespace
}  // namespace emu::testing
