// The kit's IoLib on the host: each port and MMIO routine makes one access of its width (two for
// a read-modify-write), a misaligned address is reported and accessed all the same, and with no
// machine attached reads answer all ones, as a bus where nothing decodes does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Firmware headers after the standard ones: Base.h leaves NULL alone once the C library has it.
#include <HostMachineLink.h>
#include <Library/IoLib.h>

namespace {

// What a read of the ports and memory the tests use answers, cut to the read's width. Elsewhere
// reads answer all ones, as an idle 16550 with an empty transmitter does for the status registers
// the debug library polls, and CMOS for the print level.
constexpr std::uint64_t kBusValue = 0x8877665544332211;
constexpr UINTN kTestPorts = 0x80;
constexpr UINTN kTestMemory = 0x1000;
constexpr UINTN kTestRange = 0x10;
constexpr UINTN kFirstUartData = 0x3F8;

std::uint64_t CutToWidth(std::uint64_t value, UINT8 width) {
  return width >= 64 ? value : value & ((std::uint64_t{1} << width) - 1);
}

std::uint64_t Answer(UINTN address, UINTN tested, UINT8 width) {
  const bool test = address >= tested && address < tested + kTestRange;
  return CutToWidth(test ? kBusValue : ~std::uint64_t{0}, width);
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Stands in for the machine while attached: every access as a line ("mmio w 16 0x1002=0xBEEF"),
// what reaches the first UART (the debug library's reports) and the breakpoints.
class AccessRecorder {
 public:
  AccessRecorder() { HostMachineAttach(&link_); }
  ~AccessRecorder() { HostMachineAttach(nullptr); }
  AccessRecorder(const AccessRecorder&) = delete;
  AccessRecorder& operator=(const AccessRecorder&) = delete;

  const std::vector<std::string>& accesses() const { return accesses_; }
  const std::string& first_uart() const { return first_uart_; }
  int breakpoints() const { return breakpoints_; }

 private:
  static AccessRecorder& Of(VOID* context) { return *static_cast<AccessRecorder*>(context); }
  void Record(const char* space, bool write, UINTN address, UINT8 width, std::uint64_t value) {
    std::string line =
        std::string(space) + (write ? " w " : " r ") + std::to_string(width) + " " + Hex(address);
    if (write) line += "=" + Hex(value);
    accesses_.push_back(line);
  }
  static UINT64 IoRead(VOID* context, UINTN port, UINT8 width) {
    Of(context).Record("io", false, port, width, 0);
    return Answer(port, kTestPorts, width);
  }
  static VOID IoWrite(VOID* context, UINTN port, UINT8 width, UINT64 value) {
    Of(context).Record("io", true, port, width, value);
    if (port == kFirstUartData && width == 8) {
      Of(context).first_uart_.push_back(static_cast<char>(value));
    }
  }
  static UINT64 MmioRead(VOID* context, UINTN address, UINT8 width) {
    Of(context).Record("mmio", false, address, width, 0);
    return Answer(address, kTestMemory, width);
  }
  static VOID MmioWrite(VOID* context, UINTN address, UINT8 width, UINT64 value) {
    Of(context).Record("mmio", true, address, width, value);
  }
  static UINT64 ReadTsc(VOID*) { return 0; }
  static VOID Breakpoint(VOID* context) { ++Of(context).breakpoints_; }

  HOST_MACHINE_LINK link_ = {this, &IoRead, &IoWrite, &MmioRead, &MmioWrite, &ReadTsc, &Breakpoint};
  std::vector<std::string> accesses_;
  std::string first_uart_;
  int breakpoints_ = 0;
};

struct AccessCase {
  const char* name;
  std::function<std::uint64_t()> call;
  std::vector<std::string> accesses;
  std::uint64_t result;
};

void PrintTo(const AccessCase& row, std::ostream* os) { *os << row.name; }

class IoLibAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(IoLibAccess, MakesItsAccessesAtItsWidthAndAnswersWhatTheBusGave) {
  const AccessCase& row = GetParam();
  AccessRecorder recorder;
  EXPECT_EQ(row.call(), row.result);
  EXPECT_EQ(recorder.accesses(), row.accesses);
  EXPECT_EQ(recorder.breakpoints(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, IoLibAccess,
    ::testing::Values(
        AccessCase{"IoRead16", [] { return IoRead16(0x80); }, {"io r 16 0x80"}, 0x2211},
        AccessCase{"IoRead32", [] { return IoRead32(0x84); }, {"io r 32 0x84"}, 0x44332211},
        AccessCase{
            "IoWrite16", [] { return IoWrite16(0x82, 0xBEEF); }, {"io w 16 0x82=0xBEEF"}, 0xBEEF},
        AccessCase{"IoWrite32",
                   [] { return IoWrite32(0x84, 0xDEADBEEF); },
                   {"io w 32 0x84=0xDEADBEEF"},
                   0xDEADBEEF},
        AccessCase{"MmioRead16", [] { return MmioRead16(0x1002); }, {"mmio r 16 0x1002"}, 0x2211},
        AccessCase{
            "MmioRead64", [] { return MmioRead64(0x1008); }, {"mmio r 64 0x1008"}, kBusValue},
        AccessCase{"MmioWrite16",
                   [] { return MmioWrite16(0x1002, 0xBEEF); },
                   {"mmio w 16 0x1002=0xBEEF"},
                   0xBEEF},
        AccessCase{"MmioWrite64",
                   [] { return MmioWrite64(0x1008, 0x0123456789ABCDEF); },
                   {"mmio w 64 0x1008=0x123456789ABCDEF"},
                   0x0123456789ABCDEF},
        AccessCase{"MmioOr8",
                   [] { return MmioOr8(0x1001, 0x0F); },
                   {"mmio r 8 0x1001", "mmio w 8 0x1001=0x1F"},
                   0x1F},
        AccessCase{"MmioAnd8",
                   [] { return MmioAnd8(0x1001, 0xF0); },
                   {"mmio r 8 0x1001", "mmio w 8 0x1001=0x10"},
                   0x10},
        AccessCase{"MmioOr16",
                   [] { return MmioOr16(0x1002, 0x00F0); },
                   {"mmio r 16 0x1002", "mmio w 16 0x1002=0x22F1"},
                   0x22F1},
        AccessCase{"MmioAnd16",
                   [] { return MmioAnd16(0x1002, 0xFF00); },
                   {"mmio r 16 0x1002", "mmio w 16 0x1002=0x2200"},
                   0x2200},
        AccessCase{"MmioOr32",
                   [] { return MmioOr32(0x1004, 0x0F000000); },
                   {"mmio r 32 0x1004", "mmio w 32 0x1004=0x4F332211"},
                   0x4F332211},
        AccessCase{"MmioAnd32",
                   [] { return MmioAnd32(0x1004, 0x0000FFFF); },
                   {"mmio r 32 0x1004", "mmio w 32 0x1004=0x2211"},
                   0x2211}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

struct MisalignedCase {
  const char* name;
  std::function<void()> call;
  const char* check;   // the expression the report names
  const char* access;  // made all the same
};

void PrintTo(const MisalignedCase& row, std::ostream* os) { *os << row.name; }

class IoLibMisaligned : public ::testing::TestWithParam<MisalignedCase> {};

TEST_P(IoLibMisaligned, IsReportedAndAccessedAllTheSame) {
  const MisalignedCase& row = GetParam();
  AccessRecorder recorder;
  row.call();
  EXPECT_NE(recorder.first_uart().find(row.check), std::string::npos) << recorder.first_uart();
  EXPECT_EQ(recorder.breakpoints(), 1);
  ASSERT_FALSE(recorder.accesses().empty());
  EXPECT_EQ(recorder.accesses().back(), row.access);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, IoLibMisaligned,
    ::testing::Values(
        MisalignedCase{"IoRead16", [] { IoRead16(0x81); }, "(Port & 1) == 0", "io r 16 0x81"},
        MisalignedCase{"IoRead32", [] { IoRead32(0x82); }, "(Port & 3) == 0", "io r 32 0x82"},
        MisalignedCase{"IoWrite16", [] { IoWrite16(0x81, 1); }, "(Port & 1) == 0",
                       "io w 16 0x81=0x1"},
        MisalignedCase{"IoWrite32", [] { IoWrite32(0x82, 1); }, "(Port & 3) == 0",
                       "io w 32 0x82=0x1"},
        MisalignedCase{"MmioRead16", [] { MmioRead16(0x1001); }, "(Address & 1) == 0",
                       "mmio r 16 0x1001"},
        MisalignedCase{"MmioRead32", [] { MmioRead32(0x1002); }, "(Address & 3) == 0",
                       "mmio r 32 0x1002"},
        MisalignedCase{"MmioRead64", [] { MmioRead64(0x1004); }, "(Address & 7) == 0",
                       "mmio r 64 0x1004"},
        MisalignedCase{"MmioWrite16", [] { MmioWrite16(0x1001, 1); }, "(Address & 1) == 0",
                       "mmio w 16 0x1001=0x1"},
        MisalignedCase{"MmioWrite32", [] { MmioWrite32(0x1002, 1); }, "(Address & 3) == 0",
                       "mmio w 32 0x1002=0x1"},
        MisalignedCase{"MmioWrite64", [] { MmioWrite64(0x1004, 1); }, "(Address & 7) == 0",
                       "mmio w 64 0x1004=0x1"}),
    [](const ::testing::TestParamInfo<MisalignedCase>& info) {
      return std::string(info.param.name);
    });

// No machine attached: nothing decodes, so a read floats to all ones of its width and a write goes
// nowhere (it still answers its value).
TEST(IoLibDetached, ReadsAnswerAllOnesAndWritesGoNowhere) {
  ASSERT_EQ(HostMachineCurrent(), nullptr);
  EXPECT_EQ(IoRead8(0x80), 0xFFu);
  EXPECT_EQ(IoRead16(0x80), 0xFFFFu);
  EXPECT_EQ(IoRead32(0x80), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead8(0x1000), 0xFFu);
  EXPECT_EQ(MmioRead32(0x1000), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead64(0x1000), ~std::uint64_t{0});
  EXPECT_EQ(IoWrite8(0x80, 0x12), 0x12u);
  EXPECT_EQ(MmioWrite32(0x1000, 0x12345678), 0x12345678u);
  EXPECT_EQ(MmioOr8(0x1000, 0x01), 0xFFu) << "all ones read back, or-ed";
}

}  // namespace
