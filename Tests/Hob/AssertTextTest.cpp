// How an assertion report spells the kit's constants, which the HOB library's reports print: a
// null pointer as "((void *) 0)", TRUE and FALSE as "((BOOLEAN)(1==1))" and "((BOOLEAN)(0==1))",
// whatever blanks their definitions hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Tests/Hob/HobRig.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Library/DebugLib.h>

namespace hob_test {
namespace {

// The report's text of an expression, as ASSERT builds it.
#define REPORT_TEXT(Expression) \
  std::string(InternalAssertText(_ASSERT_SPELL_EXPANDED(Expression)).Text)

struct SpellingRow {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const SpellingRow& row, std::ostream* out) { *out << row.name; }

class AssertText : public ::testing::TestWithParam<SpellingRow> {};

TEST_P(AssertText, SpellsTheConstantsAsCDoes) { EXPECT_EQ(GetParam().text, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Expressions, AssertText,
    ::testing::Values(
        SpellingRow{"False", REPORT_TEXT(FALSE), "((BOOLEAN)(0==1))"},
        SpellingRow{"True", REPORT_TEXT(TRUE), "((BOOLEAN)(1==1))"},
        SpellingRow{"NullPointer", REPORT_TEXT(HobStart != nullptr), "HobStart != ((void *) 0)"},
        SpellingRow{"ComparedWithTrue", REPORT_TEXT(Found == TRUE), "Found == ((BOOLEAN)(1==1))"},
        SpellingRow{"AllThree", REPORT_TEXT((List != nullptr) && (Found != FALSE) || TRUE),
                    "(List != ((void *) 0)) && (Found != ((BOOLEAN)(0==1))) || "
                    "((BOOLEAN)(1==1))"},
        SpellingRow{"NothingToSpell", REPORT_TEXT(Index < Count), "Index < Count"}),
    [](const ::testing::TestParamInfo<SpellingRow>& info) { return info.param.name; });

// Through the reporting form itself: the report line ends with the spelled expression.
TEST(AssertTextInAReport, EndsTheReportLine) {
  InFreshProcess([] {
    HobRig rig;
    ASSERT(FALSE);
    EXPECT_THAT(rig.Com1Text(), ::testing::EndsWith("): ((BOOLEAN)(0==1))\r\n"));
  });
}

}  // namespace
}  // namespace hob_test
