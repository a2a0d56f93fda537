// The kit's print library: the conversions it shares with the C library checked against snprintf,
// and its own conventions (line feeds, status names, grouping, truncation) against what callers
// expect.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Firmware headers after the standard ones: Base.h leaves NULL alone once the C library has it.
#include <HostMachineLink.h>
#include <Library/PrintLib.h>

// The debug library's assertion reports name the module; a module's build normally supplies it.
extern "C" CONST CHAR8* gEfiCallerBaseName;
// The declaration above gives this definition C linkage, so that the library's reference to the
// name finds it.
CONST CHAR8* gEfiCallerBaseName = "KitPrintTests";

namespace {

// The debug library formats every message into a buffer of this size.
constexpr std::size_t kMessageBufferSize = 256;
// Filled around the buffer to see bytes that the library must not write.
constexpr char kUntouched = '\x5A';

// The outcome of one call into the kit, kept apart from the checks so that tables of calls can be
// built first and judged later.
struct Printed {
  std::string text;               // up to the terminator, or the whole buffer when there is none
  UINTN count = 0;                // the library's result
  bool terminated = false;        // a zero within the buffer
  bool beyond_untouched = false;  // no byte at or after buffer_size written
};

// Formats with the kit into buffer_size bytes of a larger area, so that overruns are seen.
template <typename... Args>
Printed KitPrint(std::size_t buffer_size, const char* format, Args... args) {
  // The 64 extra bytes are the guard zone. buffer_size must not exceed the area, or the scan for
  // untouched bytes would start past its end.
  std::array<char, kMessageBufferSize + 64> area;
  area.fill(kUntouched);
  Printed printed;
  printed.count = AsciiSPrint(area.data(), buffer_size, format, args...);
  // Bounded by buffer_size, so a missing terminator gives the full length and terminated becomes
  // false. With a size of zero both are zero, and terminated is false as well.
  const std::size_t length = strnlen(area.data(), buffer_size);
  printed.text.assign(area.data(), length);
  printed.terminated = length < buffer_size;
  printed.beyond_untouched =
      std::all_of(area.begin() + buffer_size, area.end(), [](char c) { return c == kUntouched; });
  return printed;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// The C library's text for the same call. The buffer starts zeroed, so a size of zero, for which
// snprintf writes nothing, yields an empty string. snprintf's result is dropped because it counts
// the uncut text, while the kit counts what it stored. buffer_size may be at most
// kMessageBufferSize.
template <typename... Args>
std::string LibcPrint(std::size_t buffer_size, const char* format, Args... args) {
  std::array<char, kMessageBufferSize> buffer{};
  std::snprintf(buffer.data(), buffer_size, format, args...);
  return std::string(buffer.data());
}
#pragma GCC diagnostic pop

// One call made through both libraries, with the format and size kept for the failure message.
struct Comparison {
  std::string format;
  std::size_t buffer_size = 0;
  Printed kit;
  std::string libc;
};

// The kit format and the C format differ only where the two spell a conversion differently
// (%a and %s, 'L' and "ll").
template <typename... Args>
Comparison Compare(std::size_t buffer_size, const char* kit_format, const char* libc_format,
                   Args... args) {
  // Both calls get the same arguments by value, and the results are stored as strings, so nothing
  // refers to the local buffers afterwards.
  return {kit_format, buffer_size, KitPrint(buffer_size, kit_format, args...),
          LibcPrint(buffer_size, libc_format, args...)};
}

// For conversions that both libraries spell alike, at the debug library's buffer size.
template <typename... Args>
Comparison CompareSame(const char* format, Args... args) {
  return Compare(kMessageBufferSize, format, format, args...);
}

// For conversions spelled differently, such as %a in the kit and %s in C. The two formats must
// consume the same arguments in the same order.
template <typename... Args>
Comparison CompareSpelled(const char* kit_format, const char* libc_format, Args... args) {
  return Compare(kMessageBufferSize, kit_format, libc_format, args...);
}

// Checks text, count and bounds for a whole table. The expectations do not abort, so one failing
// row does not hide the rows after it.
void ExpectSameAsLibc(const std::vector<Comparison>& comparisons) {
  for (const Comparison& c : comparisons) {
    SCOPED_TRACE("format \"" + c.format + "\", buffer of " + std::to_string(c.buffer_size));
    EXPECT_EQ(c.kit.text, c.libc);
    // The count is the number of characters stored, without the terminator, even when the text was
    // cut.
    EXPECT_EQ(c.kit.count, c.kit.text.size());
    // A buffer of zero bytes has no room for a terminator, so none is demanded.
    if (c.buffer_size > 0) {
      EXPECT_TRUE(c.kit.terminated);
    }
    EXPECT_TRUE(c.kit.beyond_untouched);
  }
}

// A kit result beside literal text, for behavior that the C library does not share.
struct Expectation {
  std::string format;
  Printed kit;
  std::string expected;
};

// The expected text comes first because the arguments of the format have to come last.
template <typename... Args>
Expectation Expect(std::string expected, const char* format, Args... args) {
  return {format, KitPrint(kMessageBufferSize, format, args...), std::move(expected)};
}

void ExpectPrints(const std::vector<Expectation>& expectations) {
  for (const Expectation& e : expectations) {
    SCOPED_TRACE("format \"" + e.format + "\"");
    EXPECT_EQ(e.kit.text, e.expected);
    EXPECT_EQ(e.kit.count, e.kit.text.size());
    EXPECT_TRUE(e.kit.terminated);
  }
}

// Sixteen digits and a terminator fit easily in the 32 bytes. This is the form in which the kit
// prints pointers and statuses without a name.
std::string UpperHex16(std::uint64_t value) { return LibcPrint(32, "%016lX", value); }

// Covers how flags, width and precision interact. A precision cancels the zero flag, so [%08.3d]
// of 42 gives five spaces and 042; a precision of zero prints no digits for the value 0; a
// negative width argument means left-justified, and a negative precision argument counts as none.
TEST(PrintLibTest, DecimalMatchesSnprintf) {
  ExpectSameAsLibc({
      CompareSame("%d", 0),
      CompareSame("%d", 42),
      CompareSame("%d", -42),
      CompareSame("%d", INT32_MAX),
      CompareSame("%d", INT32_MIN),
      CompareSame("[%5d]", -42),
      CompareSame("[%-5d]", -42),
      CompareSame("[%05d]", -42),
      CompareSame("[%-05d]", 42),
      CompareSame("%+d %+d", 42, -42),
      CompareSame("% d % d", 42, -42),
      CompareSame("%+ d", 42),
      CompareSame("[%+05d]", 7),
      CompareSame("[%.5d]", -42),
      CompareSame("[%8.5d]", 42),
      CompareSame("[%-8.5d]", 42),
      CompareSame("[%08.3d]", 42),
      CompareSame("[%.0d]", 0),
      CompareSame("[%5.0d]", 0),
      CompareSame("[%*d]", 6, 42),
      CompareSame("[%-*d]", 6, 42),
      CompareSame("[%*d]", -6, 42),
      CompareSame("[%.*d]", 4, 7),
      CompareSame("[%.*d]", -1, 7),
      CompareSame("[%.*d]", -1, 0),
      CompareSame("[%*.*d]", 8, 4, -7),
      CompareSame("%u", 0u),
      CompareSame("%u", UINT32_MAX),
      CompareSame("[%10u]", 123u),
      CompareSame("[%-10u]", 123u),
      CompareSame("[%010u]", 123u),
      CompareSame("[%.4u]", 5u),
      CompareSame("[% u] [%+u]", 5u, 5u),
  });
}

// The sign flags have no effect on unsigned conversions, so [% x] of 0xA is just [a].
TEST(PrintLibTest, HexadecimalMatchesSnprintf) {
  ExpectSameAsLibc({
      CompareSame("%x", 0u),
      CompareSame("%x %X", 0xDEADBEEFu, 0xDEADBEEFu),
      CompareSame("%x", UINT32_MAX),
      CompareSame("[%08x]", 0xBEEFu),
      CompareSame("[%-8X]", 0xBEEFu),
      CompareSame("[%.6x]", 0xABu),
      CompareSame("[%8.6X]", 0xABu),
      CompareSame("[%*x]", 5, 0xFu),
      CompareSame("[% x] [%+X]", 0xAu, 0xBu),
  });
}

// The extremes need all 64 bits, and INT64_MIN has no positive counterpart in its own type. The
// mixed row alternates 32-bit and 64-bit arguments, so reading one with the wrong width or step
// would spoil those after it.
TEST(PrintLibTest, SixtyFourBitArgumentsMatchSnprintf) {
  ExpectSameAsLibc({
      CompareSame("%ld", INT64_MIN),
      CompareSame("%ld", INT64_MAX),
      CompareSame("%ld", std::int64_t{0}),
      CompareSame("%lu", UINT64_MAX),
      CompareSame("%lx", UINT64_MAX),
      CompareSame("%lX", std::uint64_t{0x0123456789ABCDEF}),
      CompareSame("[%024lu]", UINT64_MAX),
      CompareSame("[%-22ld]", INT64_MIN),
      CompareSame("[%.20lx]", std::uint64_t{1}),
      CompareSpelled("%Ld", "%lld", INT64_MIN),
      CompareSpelled("%LX", "%llX", std::uint64_t{0xFEDCBA9876543210}),
      // Past the fourth argument everything is on the stack, one 8-byte slot each, whatever its
      // width.
      CompareSame("%d %ld %u %lu %x %lx %c %d", -1, INT64_MIN, 7u, UINT64_MAX, 0xABCu,
                  std::uint64_t{0x1122334455667788}, 'q', INT32_MIN),
  });
}

TEST(PrintLibTest, CharacterMatchesSnprintf) {
  ExpectSameAsLibc({
      CompareSame("%c", 'A'),
      CompareSame("[%3c]", 'z'),
      CompareSame("[%-3c]", 'z'),
      CompareSame("%c%c%c", 'a', 'b', 'c'),
  });
}

// In the kit %a takes 8-bit text, where C's %a prints a floating-point number, hence the separate
// spelling for each library.
TEST(PrintLibTest, AsciiTextMatchesSnprintfString) {
  ExpectSameAsLibc({
      CompareSpelled("%a", "%s", "text"),
      CompareSpelled("[%a]", "[%s]", ""),
      CompareSpelled("[%10a]", "[%10s]", "text"),
      CompareSpelled("[%-10a]", "[%-10s]", "text"),
      CompareSpelled("[%.3a]", "[%.3s]", "abcdef"),
      CompareSpelled("[%.0a]", "[%.0s]", "abcdef"),
      CompareSpelled("[%8.3a]", "[%8.3s]", "abcdef"),
      CompareSpelled("[%*a]", "[%*s]", 6, "ab"),
      CompareSpelled("[%.*a]", "[%.*s]", 2, "abc"),
      CompareSpelled("[%.*a]", "[%.*s]", -1, "abc"),
      CompareSpelled("[%a] %d of %u (0x%08X) 100%%", "[%s] %d of %u (0x%08X) 100%%", "disk", -3, 9u,
                     0xC0FFEEu),
  });
}

// The array has no terminator. A precision of 2 must bound the search for the end of the text as
// well as the output.
TEST(PrintLibTest, AsciiTextPrecisionReadsNoFurther) {
  const std::array<char, 3> unterminated = {'a', 'b', 'c'};
  ExpectPrints({Expect("ab", "%.2a", unterminated.data())});
}

// The width is fixed: a null pointer prints sixteen zeros, with no prefix and no special word.
TEST(PrintLibTest, PointerIsSixteenUpperCaseDigits) {
  int object = 0;
  const auto address = reinterpret_cast<std::uintptr_t>(&object);
  ExpectPrints({
      Expect(UpperHex16(address), "%p", &object),
      Expect("0000000000000000", "%p", static_cast<void*>(nullptr)),
  });
}

TEST(PrintLibTest, GroupingFlagPutsCommaEveryThreeDigits) {
  ExpectPrints({
      Expect("999", "%,d", 999),
      Expect("1,000", "%,u", 1000u),
      Expect("1,234,567", "%,d", 1234567),
      Expect("-1,234", "%,d", -1234),
      Expect("-2,147,483,648", "%,d", INT32_MIN),
      Expect("18,446,744,073,709,551,615", "%,lu", UINT64_MAX),
      Expect("[     1,234]", "[%,10d]", 1234),
      Expect("[1,234   ]", "[%-,8d]", 1234),
      Expect("001,234", "%,.6d", 1234),
      Expect("12345", "%,x", 0x12345u),
      // A zero with no digits at all takes no separator either.
      Expect("[]", "[%,.0d]", 0),
      Expect("[   ]", "[%,3.0u]", 0u),
  });
}

// 0x100000005 keeps its low half and prints 5; 0xFFFFFFFF without 'l' is the signed value -1, and
// with 'l' it is 4294967295. %c narrows further: 0x141 keeps the byte 0x41, which is A.
TEST(PrintLibTest, ArgumentWidthFollowsSizeModifier) {
  // Without 'l' only the low 32 bits of the argument's slot are the value.
  ExpectPrints({
      Expect("5", "%d", std::uint64_t{0x100000005}),
      Expect("-1", "%d", std::uint64_t{0x00000000FFFFFFFF}),
      Expect("10", "%x", std::uint64_t{0xFFFFFFFF00000010}),
      Expect("4294967295", "%lu", std::uint64_t{0xFFFFFFFF}),
      Expect("A", "%c", UINTN{0x141}),
  });
}

// The translation applies to the format alone: a line feed inside a %a argument passes unchanged.
// It does not look at the preceding character either, so a format that already has \r\n prints
// \r\r\n.
TEST(PrintLibTest, LineFeedsOfTheFormatBecomeCarriageReturnLineFeed) {
  ExpectPrints({
      Expect("\r\n", "\n"),
      Expect("a\r\nb", "a\nb"),
      Expect("\r\n\r\n", "\n\n"),
      Expect("5\r\n", "%d\n", 5),
      Expect("\r\r\n", "\r\n"),
      Expect("x\ny", "%a", "x\ny"),
      Expect("\r\nASSERT_EFI_ERROR (Status = Out of Resources)\r\n",
             "\nASSERT_EFI_ERROR (Status = %r)\n", RETURN_OUT_OF_RESOURCES),
      Expect("ASSERT [NameBuffer] Ras/Driver/NameBuffer/NameBuffer.cpp(42): Buffer != NULL\r\n",
             "ASSERT [%a] %a(%d): %a\n", "NameBuffer", "Ras/Driver/NameBuffer/NameBuffer.cpp", 42,
             "Buffer != NULL"),
  });
}

// The placeholder is treated like ordinary text: precision 4 cuts it to <nul, and its 13
// characters in a width of 15 get two leading spaces.
TEST(PrintLibTest, NullTextPrintsPlaceholder) {
  const char* const missing = nullptr;
  ExpectPrints({
      Expect("<null string>", "%a", missing),
      Expect("<nul", "%.4a", missing),
      Expect("[  <null string>]", "[%15a]", missing),
  });
}

// These calls pass no arguments, so an unknown conversion must print its letter without fetching a
// value.
TEST(PrintLibTest, UnknownConversionPrintsItsCharacter) {
  ExpectPrints({
      Expect("q", "%q"),
      Expect("awb", "a%wb"),
      Expect("100%", "100%%"),
  });
}

TEST(PrintLibTest, FormatEndingInsideAConversionPrintsWhatCameBefore) {
  ExpectPrints({
      Expect("abc", "abc%"),
      Expect("abc", "abc%-08"),
      Expect("abc", "abc%.3l"),
  });
}

// 2^64 + 3: read digit by digit without the clamp, the width would wrap around to 3.
TEST(PrintLibTest, AbsurdWidthIsClampedAndFillsTheBuffer) {
  const Printed printed = KitPrint(kMessageBufferSize, "%18446744073709551619d", 5);
  EXPECT_EQ(printed.text, std::string(kMessageBufferSize - 1, ' '));
  EXPECT_EQ(printed.count, kMessageBufferSize - 1);
  EXPECT_TRUE(printed.terminated);
  EXPECT_TRUE(printed.beyond_untouched);
}

// A status, what %r prints for it, and whether that text is a name from the lookup or the
// hexadecimal fallback.
struct StatusCase {
  UINTN status;
  const char* printed;
  bool named;
};

class StatusNameTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusNameTest, PrintsNameOrHexadecimal) {
  const StatusCase& c = GetParam();
  const Printed printed = KitPrint(kMessageBufferSize, "%r", c.status);
  EXPECT_EQ(printed.text, c.printed);
  EXPECT_EQ(printed.count, printed.text.size());
  // Asks the lookup directly as well. An unnamed status must give null there, which is what sends
  // %r to the sixteen digits.
  const CHAR8* name = PrintLibStatusName(c.status);
  if (c.named) {
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.printed);
  } else {
    EXPECT_EQ(name, nullptr);
  }
}

// The unnamed rows hold codes without a name of either kind. An error with code 0 is one of them:
// the top bit is set, so it must not print as Success.
INSTANTIATE_TEST_SUITE_P(
    PrintLibTest, StatusNameTest,
    testing::Values(StatusCase{RETURN_SUCCESS, "Success", true},
                    StatusCase{RETURN_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph", true},
                    StatusCase{RETURN_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small", true},
                    StatusCase{RETURN_WARN_RESET_REQUIRED, "Warning Reset Required", true},
                    StatusCase{RETURN_LOAD_ERROR, "Load Error", true},
                    StatusCase{RETURN_OUT_OF_RESOURCES, "Out of Resources", true},
                    StatusCase{RETURN_MEDIA_CHANGED, "Media changed", true},
                    StatusCase{RETURN_NO_MAPPING, "No mapping", true},
                    StatusCase{RETURN_TIMEOUT, "Time out", true},
                    StatusCase{RETURN_END_OF_MEDIA, "End of Media", true},
                    StatusCase{RETURN_END_OF_FILE, "End of File", true},
                    StatusCase{RETURN_HTTP_ERROR, "HTTP Error", true},
                    StatusCase{ENCODE_ERROR(29), "800000000000001D", false},
                    StatusCase{ENCODE_ERROR(30), "800000000000001E", false},
                    StatusCase{ENCODE_ERROR(36), "8000000000000024", false},
                    StatusCase{ENCODE_ERROR(0), "8000000000000000", false},
                    StatusCase{ENCODE_WARNING(8), "0000000000000008", false},
                    StatusCase{0x7FFFFFFFFFFFFFFF, "7FFFFFFFFFFFFFFF", false}));

// Walks 64 codes with and without the error bit, 128 statuses in all, and demands that %r and the
// lookup agree. It does not say which statuses have names; the table above pins examples of that.
TEST(PrintLibTest, EveryStatusPrintsItsLookupName) {
  for (const UINTN kind : {UINTN{0}, UINTN{MAX_BIT}}) {
    for (UINTN code = 0; code < 64; ++code) {
      const UINTN status = kind | code;
      SCOPED_TRACE(UpperHex16(status));
      const CHAR8* name = PrintLibStatusName(status);
      EXPECT_EQ(KitPrint(kMessageBufferSize, "%r", status).text,
                name != nullptr ? std::string(name) : UpperHex16(status));
    }
  }
}

// The last row shows that %r uses up one argument, leaving 3 for the %d after it.
TEST(PrintLibTest, StatusNameTakesFieldWidth) {
  ExpectPrints({
      Expect("[Success   ]", "[%-10r]", RETURN_SUCCESS),
      Expect("[   Success]", "[%10r]", RETURN_SUCCESS),
      Expect("Not Found after 3", "%r after %d", RETURN_NOT_FOUND, 3),
  });
}

// Each row would print more than 255 characters, by way of the format, an argument, padding or
// precision. The cut may fall inside a conversion: after 250 letters just five of the nine digits
// fit, and of the second 150-letter text 105 characters remain.
TEST(PrintLibTest, MessageBufferKeepsFirst255Characters) {
  const std::string long_text(300, 'x');
  const std::string long_format(300, 'f');
  const std::string head = std::string(250, 'h') + "%d";
  const std::string half(150, 'y');
  const std::vector<Comparison> comparisons = {
      CompareSame(long_format.c_str()),
      CompareSpelled("%a", "%s", long_text.c_str()),
      CompareSame("%300d", 42),
      CompareSame("%-300d|", 42),
      CompareSame("%.300u", 42u),
      CompareSame(head.c_str(), 123456789),
      CompareSpelled("%a%a", "%s%s", half.c_str(), half.c_str()),
  };
  ExpectSameAsLibc(comparisons);
  // Agreement with snprintf alone would not show that the rows reach the limit, so the full count
  // is checked too.
  for (const Comparison& c : comparisons) {
    SCOPED_TRACE(c.format.substr(0, 16));
    EXPECT_EQ(c.kit.count, kMessageBufferSize - 1);
  }
}

// The complete text is 41 characters, so sizes below 42 move the cut through each conversion in
// turn, and larger sizes show the whole text.
TEST(PrintLibTest, EveryBufferSizeCutsLikeSnprintf) {
  for (std::size_t size = 0; size <= 64; ++size) {
    ExpectSameAsLibc({Compare(size, "[%a] %5d|%-4x|%c %lu", "[%s] %5d|%-4x|%c %lu", "probe", -17,
                              0xBEEFu, 'k', UINT64_MAX)});
  }
}

// The parameter is the number of characters in front of the line feed.
class LineFeedAtCutTest : public testing::TestWithParam<std::size_t> {};

// A line feed near the end of the buffer: its two characters are cut like any other two.
TEST_P(LineFeedAtCutTest, KeepsWhatFits) {
  const std::size_t before = GetParam();
  const std::string format = std::string(before, 'x') + "\ntail";
  const Printed printed = KitPrint(kMessageBufferSize, format.c_str());
  // Expands the line feed first and cuts afterwards, the order in which the kit's result must
  // appear.
  const std::string expected =
      (std::string(before, 'x') + "\r\ntail").substr(0, kMessageBufferSize - 1);
  EXPECT_EQ(printed.text, expected);
  EXPECT_EQ(printed.count, expected.size());
  EXPECT_TRUE(printed.terminated);
  EXPECT_TRUE(printed.beyond_untouched);
}

// With 250 both characters and part of the tail fit; with 253 the pair takes the last two places;
// with 254 just the carriage return fits; with 255 neither does.
INSTANTIATE_TEST_SUITE_P(PrintLibTest, LineFeedAtCutTest, testing::Values(250, 253, 254, 255));

// The extra argument is harmless to formats that take none. The single byte must receive the
// terminator, and the count must stay zero.
TEST(PrintLibTest, BufferOfOneByteHoldsOnlyTheTerminator) {
  for (const char* format : {"%d", "\n", "text", ""}) {
    SCOPED_TRACE(format);
    const Printed printed = KitPrint(1, format, 12345);
    EXPECT_EQ(printed.count, 0u);
    EXPECT_TRUE(printed.terminated);
    EXPECT_TRUE(printed.beyond_untouched);
  }
}

// Termination is not checked because there is no byte to hold a zero; what counts is that the
// whole area keeps its fill.
TEST(PrintLibTest, BufferOfZeroBytesIsLeftAlone) {
  const Printed printed = KitPrint(0, "%d text", 12345);
  EXPECT_EQ(printed.count, 0u);
  EXPECT_TRUE(printed.beyond_untouched);
}

// Stands in for the machine while attached, so that an assertion report of the debug library can be
// seen: what reaches the first UART, progress codes and breakpoints. Every read answers all ones,
// as an idle 16550 with an empty transmitter does for the status registers the debug library polls.
class ReportRecorder {
 public:
  // Runs after the members are initialized, so the link is complete when it is handed over. Create
  // the recorder before the call under test and keep it alive during that call.
  ReportRecorder() { HostMachineAttach(&link_); }
  ~ReportRecorder() { HostMachineAttach(nullptr); }
  // link_ holds this object's address, so a copy would carry a link that reports into the
  // original.
  ReportRecorder(const ReportRecorder&) = delete;
  ReportRecorder& operator=(const ReportRecorder&) = delete;

  const std::string& first_uart() const { return first_uart_; }
  const std::vector<std::uint8_t>& progress_codes() const { return progress_codes_; }
  int breakpoints() const { return breakpoints_; }

 private:
  static constexpr UINTN kFirstUartData = 0x3F8;
  static constexpr UINTN kProgressCodePort = 0xCB0;

  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. A width of 8
  // gives (1 << 8) - 1 = 0xFF.
  static UINT64 AllOnes(UINT8 width) { return width >= 64 ? ~UINT64{0} : (UINT64{1} << width) - 1; }
  // The callbacks are static and get their object back from the context, which link_ sets to this.
  static ReportRecorder& Of(VOID* context) { return *static_cast<ReportRecorder*>(context); }
  static UINT64 IoRead(VOID*, UINTN, UINT8 width) { return AllOnes(width); }
  static UINT64 MmioRead(VOID*, UINTN, UINT8 width) { return AllOnes(width); }
  static VOID MmioWrite(VOID*, UINTN, UINT8, UINT64) {}
  static UINT64 ReadTsc(VOID*) { return 0; }
  static VOID Breakpoint(VOID* context) { ++Of(context).breakpoints_; }
  static VOID IoWrite(VOID* context, UINTN port, UINT8 width, UINT64 value) {
    // Wider writes are ignored, because both recorded streams consist of single bytes.
    if (width != 8) {
      return;
    }
    if (port == kFirstUartData) {
      Of(context).first_uart_.push_back(static_cast<char>(value));
    } else if (port == kProgressCodePort) {
      Of(context).progress_codes_.push_back(static_cast<std::uint8_t>(value));
    }
  }

  // The initializer is positional, so the callbacks must keep the order of the fields of
  // HOST_MACHINE_LINK.
  HOST_MACHINE_LINK link_ = {this, &IoRead, &IoWrite, &MmioRead, &MmioWrite, &ReadTsc, &Breakpoint};
  std::string first_uart_;
  std::vector<std::uint8_t> progress_codes_;
  int breakpoints_ = 0;
};

TEST(PrintLibTest, NullFormatAssertsAndGivesEmptyText) {
  ReportRecorder recorder;
  // The library reports the null format and then returns, so the buffer must still come back as an
  // empty, terminated string.
  const Printed printed = KitPrint(kMessageBufferSize, nullptr);
  EXPECT_EQ(printed.count, 0u);
  EXPECT_EQ(printed.text, "");
  EXPECT_TRUE(printed.terminated);
  // The report carries the condition with NULL already expanded, so the search uses the expanded
  // spelling.
  EXPECT_NE(recorder.first_uart().find("FormatString != ((void *) 0)"), std::string::npos)
      << recorder.first_uart();
  EXPECT_EQ(recorder.progress_codes(), std::vector<std::uint8_t>{0xD2});
  EXPECT_EQ(recorder.breakpoints(), 1);
}

// A null buffer is reported when the size says there is room to write; a null buffer of size zero
// is accepted, as the next test shows.
TEST(PrintLibTest, NullBufferAsserts) {
  ReportRecorder recorder;
  EXPECT_EQ(AsciiSPrint(nullptr, kMessageBufferSize, "%d", 1), 0u);
  EXPECT_NE(recorder.first_uart().find("StartOfBuffer != ((void *) 0)"), std::string::npos)
      << recorder.first_uart();
  EXPECT_EQ(recorder.breakpoints(), 1);
}

// The quiet counterpart of the two tests above: a size of zero, even with a null buffer, is a
// valid call and must leave no breakpoint and no UART output.
TEST(PrintLibTest, WellFormedCallsAssertNothing) {
  ReportRecorder recorder;
  KitPrint(kMessageBufferSize, "%a %d %r\n", "text", 5, RETURN_SUCCESS);
  KitPrint(0, "%d", 5);
  EXPECT_EQ(AsciiSPrint(nullptr, 0, "%d", 1), 0u);
  EXPECT_EQ(recorder.breakpoints(), 0);
  EXPECT_EQ(recorder.first_uart(), "");
}

// The debug library hands its own argument list on to AsciiVSPrint.
UINTN EFIAPI ForwardToVSPrint(CHAR8* buffer, UINTN size, CONST CHAR8* format, ...) {
  // The list is started after the last named parameter and read by a single call. Once
  // AsciiVSPrint has walked it, it must not be read again without a new VA_START.
  VA_LIST marker;
  VA_START(marker, format);
  const UINTN count = AsciiVSPrint(buffer, size, format, marker);
  VA_END(marker);
  return count;
}

// Buffer, size and format take the first three argument places, so "status" is the fourth and the
// other values lie on the stack. The list must cross that border without losing its place.
TEST(PrintLibTest, ForwardedArgumentListPrintsLikeDirectCall) {
  std::array<char, kMessageBufferSize> buffer{};
  const UINTN count = ForwardToVSPrint(buffer.data(), buffer.size(), "%a %d %lx %r %c\n", "status",
                                       -5, UINT64_MAX, RETURN_DEVICE_ERROR, '!');
  EXPECT_STREQ(buffer.data(), "status -5 ffffffffffffffff Device Error !\r\n");
  // The count includes the carriage return added for the line feed, since it is compared with the
  // text as stored.
  EXPECT_EQ(count, std::strlen(buffer.data()));
}

}  // namespace
