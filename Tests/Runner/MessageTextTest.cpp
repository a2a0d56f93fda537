// How a refusal shows user text: control characters escaped, text that is not UTF-8 shown byte by
// byte, long values cut after whole characters, a whole message one bounded line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Tools/namebuffer-run/MessageText.h"

namespace runner_test {
namespace {

struct Shown {
  const char* name;
  std::string text;
  size_t longest;
  std::string printable;
};

void PrintTo(const Shown& row, std::ostream* out) { *out << row.name; }

class PrintableTest : public testing::TestWithParam<Shown> {};

TEST_P(PrintableTest, EscapesAndCuts) {
  EXPECT_EQ(runner::Printable(GetParam().text, GetParam().longest), GetParam().printable);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, PrintableTest,
    testing::Values(
        Shown{"PlainTextAsItIs", "0x6F=6 --cmos", 48, "0x6F=6 --cmos"},
        Shown{"Nul", std::string("a\0b", 3), 48, "a\\0b"},
        Shown{"LineBreaksAndTab", "a\r\n\tb", 48, "a\\r\\n\\tb"},
        Shown{"EscapeAndBell", "\x1b[2J\x07", 48, "\\x1b[2J\\x07"},
        Shown{"Delete", "a\x7F", 48, "a\\x7f"},
        // C1 controls: a terminal may take U+009B for the start of a control sequence.
        Shown{"C1Control",
              "a\xC2\x9B"
              "31m",
              48, "a\\u009b31m"},
        Shown{"Utf8AsItIs", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 48,
              "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        Shown{"StrayContinuationByte", "a\x80z", 48, "a\\x80z"},
        Shown{"SequenceCutShort", "a\xE2\x82", 48, "a\\xe2\\x82"},
        Shown{"OverlongSlash", "\xC0\xAF", 48, "\\xc0\\xaf"},
        Shown{"Surrogate", "\xED\xA0\x80", 48, "\\xed\\xa0\\x80"},
        Shown{"PastU10FFFF", "\xF4\x90\x80\x80", 48, "\\xf4\\x90\\x80\\x80"},
        Shown{"CutAfterLongest", std::string(60, 'x'), 48, std::string(48, 'x') + "..."},
        Shown{"LongestItselfNotCut", std::string(48, 'x'), 48, std::string(48, 'x')},
        // Counted in characters, so that a cut never splits one.
        Shown{"CutCountsCharacters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."},
        Shown{"CutCountsAnEscapeAsOne", std::string("\0\0\0", 3), 2, "\\0\\0..."},
        // Plain text is taken eight bytes at a time: what is not plain is found wherever it
        // stands in a block, and beside plain bytes it must leave as they are.
        Shown{"ControlDeepInPlainText", "abcdefghijklm\x1fnopqrstuvwxyz", 48,
              "abcdefghijklm\\x1fnopqrstuvwxyz"},
        Shown{"DeleteLastInABlock", "abcdefg\x7Fhijklmno", 48, "abcdefg\\x7fhijklmno"},
        Shown{"HighByteFirstInABlock", "abcdefgh\xFFijklmnop", 48, "abcdefgh\\xffijklmnop"},
        Shown{"TildeAndSpaceArePlain", "~~~~ ~~~~ ~~~~ ~~~~", 48, "~~~~ ~~~~ ~~~~ ~~~~"},
        Shown{"CutInsidePlainTextAfterAnEscape", "\t" + std::string(30, 'p'), 20,
              "\\t" + std::string(19, 'p') + "..."}),
    [](const testing::TestParamInfo<Shown>& info) { return info.param.name; });

TEST(QuotedTest, QuotesWhatPrintableShows) {
  EXPECT_EQ(runner::Quoted("a\rb"), "\"a\\rb\"");
  EXPECT_EQ(runner::Quoted(std::string(100, 'q')),
            "\"" + std::string(runner::kLongestShownValue, 'q') + "...\"");
}

TEST(OneLineMessageTest, IsOneBoundedLine) {
  EXPECT_EQ(runner::OneLineMessage("first\nsecond \n"), "first second");
  EXPECT_EQ(runner::OneLineMessage("trailing \n \n"), "trailing");
  const std::string message = runner::OneLineMessage(std::string(100000, 'm'));
  EXPECT_EQ(message, std::string(runner::kLongestMessage, 'm') + "...");
  // What is escaped already stays as it is.
  EXPECT_EQ(runner::OneLineMessage(runner::Quoted("a\x1b")), "\"a\\x1b\"");
}

}  // namespace
}  // namespace runner_test
