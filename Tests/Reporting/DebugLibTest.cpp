// The debug library's message worker: which destinations take a message by its level, how often
// it is formatted, the order of the sink and the serial console, the cut at 255 characters, and
// the report for a null format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Tests/Reporting/ReportingBoard.h"

extern "C" CONST CHAR8* gEfiCallerBaseName;
CONST CHAR8* gEfiCallerBaseName = emu::testing::kTestModuleName;

namespace {
unsigned g_format_count = 0;
}  // namespace

// Every AsciiVSPrint call of the debug library comes here first (the link wraps the symbol).
extern "C" UINTN EFIAPI __real_AsciiVSPrint(CHAR8* StartOfBuffer, UINTN BufferSize,
                                            CONST CHAR8* FormatString, VA_LIST Marker);
extern "C" UINTN EFIAPI __wrap_AsciiVSPrint(CHAR8* StartOfBuffer, UINTN BufferSize,
                                            CONST CHAR8* FormatString, VA_LIST Marker) {
  ++g_format_count;
  return __real_AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
}

namespace emu::testing {

unsigned FormatCount() { return g_format_count; }

namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// The print level comes from the override throughout this program, so that CMOS is never read
// and each test chooses its own level (the fresh-process tests of the print level cover CMOS).
class DebugLib : public ::testing::Test {
 protected:
  void SetUp() override { mDebugPrintErrorLevelOverride = kDebugError; }
  void TearDown() override { mDebugPrintErrorLevelOverride = kDebugError; }
};

struct RoutingRow {
  const char* name;
  uint64_t level;  // of the message
  std::optional<uint32_t> sink_mask;
  uint32_t print_level;
  unsigned formats;
  bool to_sink;
  bool to_serial;
  size_t sink_lookups;
};

class DebugLibRouting : public DebugLib, public ::testing::WithParamInterface<RoutingRow> {};

TEST_P(DebugLibRouting, FormatsOnceForTheDestinationsThatTakeTheLevel) {
  const RoutingRow& row = GetParam();
  ReportingBoard board(WithSmmServices(row.sink_mask));
  mDebugPrintErrorLevelOverride = row.print_level;
  const unsigned formats_before = FormatCount();

  DebugPrint(row.level, "Routed %a %d\n", "text", 7);

  const std::string text = "Routed text 7\r\n";
  EXPECT_EQ(FormatCount() - formats_before, row.formats);
  EXPECT_EQ(board.Com1Text(), row.to_serial ? text : "");
  EXPECT_EQ(board.SinkLookups(), row.sink_lookups) << "asked every message, found again to write";
  if (board.sink()) {
    const std::vector<DebugSink::Message>& messages = board.sink()->messages();
    if (!row.to_sink) {
      EXPECT_THAT(messages, IsEmpty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].text, text);
      EXPECT_EQ(messages[0].length, text.size());
      if (row.to_serial) {
        const std::vector<ThrWrite> bytes = ThrWrites(board.trace(), kCom1);
        ASSERT_FALSE(bytes.empty());
        EXPECT_LT(messages[0].time_ps, board.trace()[bytes.front().index].time_ps)
            << "the sink first";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DebugLibRouting,
    ::testing::Values(
        RoutingRow{"InNeither", kDebugError, kDebugInfo, kDebugInfo, 0, false, false, 1},
        RoutingRow{"OnlyInTheSinkMask", kDebugError, kDebugError, kDebugInfo, 1, true, false, 2},
        RoutingRow{"OnlyInThePrintLevel", kDebugError, kDebugInfo, kDebugError, 1, false, true, 1},
        RoutingRow{"InBoth", kDebugError, kDebugError, kDebugError, 1, true, true, 2},
        RoutingRow{"OneCommonBitEach", kDebugError | kDebugInfo, kDebugInfo, kDebugError, 1, true,
                   true, 2},
        RoutingRow{"NoSink", kDebugError, std::nullopt, kDebugError, 1, false, true, 1},
        // The 32-bit masks are zero-extended: a level above bit 31 is in none of them.
        RoutingRow{"AboveBit31", uint64_t{1} << 63, 0xFFFFFFFF, 0xFFFFFFFF, 0, false, false, 1}),
    [](const ::testing::TestParamInfo<RoutingRow>& info) { return info.param.name; });

TEST_F(DebugLib, ATextLongerThan255CharactersIsCutForBothDestinations) {
  ReportingBoard board(WithSmmServices(kDebugError));
  const std::string long_text(300, 'x');

  DebugPrint(kDebugError, "%a\n", long_text.c_str());

  const std::string cut(255, 'x');  // the line end is lost with the rest
  EXPECT_EQ(board.Com1Text(), cut);
  ASSERT_EQ(board.sink()->messages().size(), 1u);
  EXPECT_EQ(board.sink()->messages()[0].text, cut);
  EXPECT_EQ(board.sink()->messages()[0].length, 255u);
}

TEST_F(DebugLib, ANullFormatIsReportedAndNothingUnformattedGoesOut) {
  ReportingBoard board(WithSmmServices(kDebugError));
  const unsigned formats_before = FormatCount();

  DebugPrint(kDebugError, nullptr);

  const std::string report =
      ReportLine(kTestModuleName, kDebugLibSource,
                 LineOf(kDebugLibSource, "ASSERT (Format != NULL);"), "Format != ((void *) 0)");
  EXPECT_EQ(board.Com1Text(), report);
  EXPECT_EQ(FormatCount() - formats_before, 0u);
  // Forwarding an empty text would be allowed; buffer contents would not.
  EXPECT_THAT(board.sink()->messages(),
              ::testing::Each(::testing::AllOf(Field(&DebugSink::Message::text, ""),
                                               Field(&DebugSink::Message::length, 0u))));
  EXPECT_THAT(board.machine().post_codes().bytes(), ElementsAre(kAssertPostCode));
  ASSERT_EQ(board.machine().log().events().size(), 1u);
  EXPECT_EQ(board.machine().log().events()[0].kind, "breakpoint");
}

}  // namespace
}  // namespace emu::testing
