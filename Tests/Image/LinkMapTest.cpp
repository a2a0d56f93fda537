// The link-map reader on map text written here: which lines it takes as symbols or as the load
// address, and the names it gives addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Emulator/Image/LinkMap.h"

namespace pe::testing {
namespace {

// The shape lld-link writes, with a name wider than its column, two symbols at one address and
// a static symbol below the last public one.
constexpr char kFixtureMap[] =
    " Fixture\n"
    "\n"
    " Timestamp is 00000000 (Thu Jan  1 00:00:00 1970)\n"
    "\n"
    " Preferred load address is 0000000180000000\n"
    "\n"
    " Start         Length     Name                   Class\n"
    " 0001:00000000 00000200H .text                   CODE\n"
    " 0002:00000000 00000100H .data                   DATA\n"
    "\n"
    "  Address         Publics by Value              Rva+Base               Lib:Object\n"
    "\n"
    " 0001:00000000       EntryHelper                0000000180001000     Fixture.obj\n"
    " 0001:00000040       _ModuleEntryPoint          0000000180001040     Lib:Entry.obj\n"
    " 0001:00000040       AliasOfEntry               0000000180001040     Lib:Entry.obj\n"
    " 0001:000000a0       ThisNameIsWiderThanItsColumn 00000001800010a0     Lib:Wide.obj\n"
    " 0002:00000010       mCounter                   0000000180002010     Fixture.obj\n"
    "\n"
    " entry point at         0001:00000040\n"
    "\n"
    " Static symbols\n"
    "\n"
    " 0001:00000100       LocalHelper                0000000180001100     Fixture.obj\n"
    " 0002:00000020       mCounter                   0000000180002020     Other.obj\n";

}  // namespace
}  // namespace pe::testing

namespace pe {

// Beside MapSymbol, so that gtest finds it for its messages.
void PrintTo(const MapSymbol& symbol, std::ostream* out) {
  *out << std::hex << "{" << symbol.name << " " << symbol.section << ":" << symbol.offset << " "
       << symbol.address << " \"" << symbol.object << "\"}";
}

}  // namespace pe

namespace pe::testing {
namespace {

// File order is not address order: LocalHelper at 0x180001100 comes after mCounter at 0x180002010,
// because the static list follows the public one. The two section table lines also start with a
// section and an offset, yet they must add no symbols.
TEST(LinkMapParse, ReadsTheLoadAddressAndEverySymbolLineInFileOrder) {
  const LinkMap map = LinkMap::Parse(kFixtureMap);
  // An optional without a value compares unequal to a number, so this line also fails when the
  // load address was not found.
  EXPECT_EQ(map.preferred_load_address(), 0x180000000u);
  const std::vector<MapSymbol> expected = {
      {"EntryHelper", 1, 0x0, 0x180001000, "Fixture.obj"},
      {"_ModuleEntryPoint", 1, 0x40, 0x180001040, "Lib:Entry.obj"},
      {"AliasOfEntry", 1, 0x40, 0x180001040, "Lib:Entry.obj"},
      {"ThisNameIsWiderThanItsColumn", 1, 0xA0, 0x1800010A0, "Lib:Wide.obj"},
      {"mCounter", 2, 0x10, 0x180002010, "Fixture.obj"},
      {"LocalHelper", 1, 0x100, 0x180001100, "Fixture.obj"},
      {"mCounter", 2, 0x20, 0x180002020, "Other.obj"},
  };
  // Comparing the whole vectors checks count, order and all the compared fields at once. An extra
  // symbol taken from a heading or a section line fails here as surely as a lost one. On a
  // mismatch gtest prints the elements through the PrintTo in namespace pe.
  EXPECT_EQ(map.symbols(), expected);
}

TEST(LinkMapParse, FindReturnsEveryLineOfTheNameFromBothLists) {
  const LinkMap map = LinkMap::Parse(kFixtureMap);
  // The fixture holds this name twice, at 0002:00000010 in the public list and at 0002:00000020 in
  // the static list. A name is therefore no unique key, and a caller that needs one address must
  // check how many came back.
  const std::vector<MapSymbol> found = map.Find("mCounter");
  // ASSERT rather than EXPECT, because indexing a shorter vector below would be undefined
  // behaviour.
  ASSERT_EQ(found.size(), 2u);
  // The object column tells the two lines apart and shows that matches keep the order of the file,
  // public before static.
  EXPECT_EQ(found[0].object, "Fixture.obj");
  EXPECT_EQ(found[1].object, "Other.obj");
  EXPECT_TRUE(map.Find("mCount").empty()) << "a prefix is not the name";
  EXPECT_TRUE(map.Find("").empty());
}

// Text without a single line is valid input: Parse returns an empty map instead of throwing, and
// lookups in it find nothing.
TEST(LinkMapParse, EmptyTextHasNothing) {
  const LinkMap map = LinkMap::Parse("");
  EXPECT_FALSE(map.preferred_load_address());
  EXPECT_TRUE(map.symbols().empty());
  // The image end is left out here, so the missing name comes from the lack of symbols and not
  // from a limit.
  EXPECT_FALSE(map.SymbolAt(0x180001000));
}

// One line on its own, and the symbol it is (or nothing).
struct SymbolLine {
  // Serves as the test's name too, so it must be unique within the table and hold only letters,
  // digits and underscores.
  const char* what;
  std::string line;
  // Empty when the reader must pass over the line without taking a symbol from it.
  std::optional<MapSymbol> expected;
};

// Found by argument-dependent lookup, so it has to stay in the namespace of its type. Without it
// gtest would fall back to dumping the bytes of the struct.
void PrintTo(const SymbolLine& line, std::ostream* out) { *out << line.what; }

class SymbolLineTest : public ::testing::TestWithParam<SymbolLine> {};

// The line is the whole map text, with no list heading before it. A symbol line is thus recognised
// by its own shape and not by where it stands in the file.
TEST_P(SymbolLineTest, ParsesAsExpected) {
  const LinkMap map = LinkMap::Parse(GetParam().line);
  // A refused row must return here, as the last check dereferences the expected symbol.
  if (!GetParam().expected) {
    EXPECT_TRUE(map.symbols().empty()) << "taken as " << ::testing::PrintToString(map.symbols());
    return;
  }
  // Stops the test before front() is called on an empty vector.
  ASSERT_EQ(map.symbols().size(), 1u);
  EXPECT_EQ(map.symbols().front(), *GetParam().expected);
}

// The digit counts are exact: four for the section, eight for the offset, sixteen for the address.
// The gaps between columns are free, be they one space, many or tabs. Blanks and a carriage return
// at the end are cut from the object name, but spaces inside it stay. Offset and address are taken
// as written and not checked against each other: 0003:ABCDEF01 goes with 0xFFFFFFFF00000000.
const SymbolLine kSymbolLines[] = {
    {"Public", " 0001:00000ea4       Name      0000000180001ea4     Lib:Object.obj",
     MapSymbol{"Name", 1, 0xEA4, 0x180001EA4, "Lib:Object.obj"}},
    {"MangledName",
     " 0002:00000a2e       ?_AssertText@?1??F@@9@4U?$ASSERT_TEXT@$0BP@@@B 0000000180003a2e     "
     "Lib:F.cpp.obj",
     MapSymbol{"?_AssertText@?1??F@@9@4U?$ASSERT_TEXT@$0BP@@@B", 2, 0xA2E, 0x180003A2E,
               "Lib:F.cpp.obj"}},
    {"UpperAndLowerCaseDigits", "0003:ABCDEF01 N FFFFffff00000000 O",
     MapSymbol{"N", 3, 0xABCDEF01, 0xFFFFFFFF00000000, "O"}},
    {"TabsAndCarriageReturn", "\t0001:00000010\tName\t0000000180001010\tObject.obj \r",
     MapSymbol{"Name", 1, 0x10, 0x180001010, "Object.obj"}},
    {"ObjectWithSpaces", " 0001:00000010 Name 0000000180001010   Lib:My Object.obj  ",
     MapSymbol{"Name", 1, 0x10, 0x180001010, "Lib:My Object.obj"}},
    {"EmptyObjectAfterASeparator", " 0001:00000010 Name 0000000180001010 ",
     MapSymbol{"Name", 1, 0x10, 0x180001010, ""}},
    // The object column must follow the address.
    {"NothingAfterTheAddress", " 0001:00000010 Name 0000000180001010", std::nullopt},
    {"SectionTableLine", " 0001:00000000 00001e30H .text                   CODE", std::nullopt},
    {"EntryPointLine", " entry point at         0001:00001dd4", std::nullopt},
    {"ColumnHeaders", "  Address         Publics by Value              Rva+Base  Lib:Object",
     std::nullopt},
    {"ThreeDigitSection", " 001:00000010 Name 0000000180001010 O", std::nullopt},
    {"FiveDigitSection", " 00001:00000010 Name 0000000180001010 O", std::nullopt},
    {"SevenDigitOffset", " 0001:0000010 Name 0000000180001010 O", std::nullopt},
    {"NineDigitOffset", " 0001:000000010 Name 0000000180001010 O", std::nullopt},
    {"FifteenDigitAddress", " 0001:00000010 Name 000000180001010 O", std::nullopt},
    {"SeventeenDigitAddress", " 0001:00000010 Name 00000000180001010 O", std::nullopt},
    {"NoNameBeforeTheAddress", " 0001:00000010       0000000180001010", std::nullopt},
    {"NotHexInTheAddress", " 0001:00000010 Name 000000018000101G O", std::nullopt},
    {"NoSeparatorAfterTheOffset", " 0001:00000010Name 0000000180001010 O", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(LinkMapParse, SymbolLineTest, ::testing::ValuesIn(kSymbolLines),
                         [](const ::testing::TestParamInfo<SymbolLine>& info) {
                           // Rows are named by text instead of index, as in
                           // LinkMapParse/SymbolLineTest.ParsesAsExpected/Public, so a filter
                           // keeps working when rows are added or moved.
                           return std::string(info.param.what);
                         });

struct LoadAddressLine {
  const char* what;
  std::string line;
  // Empty when the line must not count as a load address.
  std::optional<uint64_t> expected;
};

void PrintTo(const LoadAddressLine& line, std::ostream* out) { *out << line.what; }

class LoadAddressLineTest : public ::testing::TestWithParam<LoadAddressLine> {};

TEST_P(LoadAddressLineTest, ParsesAsExpected) {
  // Both sides are optionals and two empty ones are equal, so refused lines need no branch of
  // their own.
  EXPECT_EQ(LinkMap::Parse(GetParam().line).preferred_load_address(), GetParam().expected);
}

// Unlike the address in a symbol line, this one may have any number of digits as long as the value
// fits: eight are enough, and eighteen pass when the extra ones are leading zeros. LargestAddress
// is the last value that fits. The row after it is 2 to the power 64, which would wrap to zero.
// Blanks may surround the line, but any other text after the digits refuses it.
const LoadAddressLine kLoadAddressLines[] = {
    {"AsWritten", " Preferred load address is 0000000180000000", 0x180000000},
    {"ShortAndLowerCase", "Preferred load address is 10000abc", 0x10000ABC},
    {"TrailingSeparators", "  Preferred load address is 0000000180000000 \t\r", 0x180000000},
    {"LeadingZerosPastSixteenDigits", "Preferred load address is 000000000180000000", 0x180000000},
    {"LargestAddress", "Preferred load address is FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFF},
    // Too large for 64 bits: not an address rather than a wrapped one.
    {"SeventeenSignificantDigits", "Preferred load address is 10000000000000000", std::nullopt},
    {"NoDigits", " Preferred load address is ", std::nullopt},
    {"TextAfterTheDigits", " Preferred load address is 0000000180000000h", std::nullopt},
    {"TwoSpacesInTheWords", " Preferred  load address is 0000000180000000", std::nullopt},
    {"OtherWords", " Load address is 0000000180000000", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(LinkMapParse, LoadAddressLineTest, ::testing::ValuesIn(kLoadAddressLines),
                         [](const ::testing::TestParamInfo<LoadAddressLine>& info) {
                           return std::string(info.param.what);
                         });

// Both lines are valid on their own, so the result depends on their order alone: the second
// replaces 0x180000000 with 0x10000000.
TEST(LinkMapParse, TheLastLoadAddressLineWins) {
  const LinkMap map = LinkMap::Parse(
      "Preferred load address is 0000000180000000\nPreferred load address is 0000000010000000\n");
  EXPECT_EQ(map.preferred_load_address(), 0x10000000u);
}

// An address of the fixture map, the image end given (if any) and the name expected.
struct SymbolAtCase {
  const char* what;
  // An absolute address at the preferred base, like the Rva+Base column, and not an RVA.
  uint64_t address;
  // The first address past the image. Without a value there is no upper limit.
  std::optional<uint64_t> image_end;
  std::optional<std::string> expected;
};

void PrintTo(const SymbolAtCase& c, std::ostream* out) { *out << c.what; }

class SymbolAtTest : public ::testing::TestWithParam<SymbolAtCase> {};

TEST_P(SymbolAtTest, NamesTheNearestSymbolAtOrBelow) {
  // Static, so that the fixture is parsed once for all rows; it is const, so no row can change
  // what the next one sees.
  static const LinkMap map = LinkMap::Parse(kFixtureMap);
  EXPECT_EQ(map.SymbolAt(GetParam().address, GetParam().image_end), GetParam().expected);
}

// The fixture's load address plus 0x3000, which lies above its last symbol at 0x180002020 and
// leaves room for the rows between the two.
constexpr uint64_t kImageEnd = 0x180003000;

// The name is that of the highest symbol not above the address, plus the distance in hex, which is
// left off when it is zero. For 0x180001234 that is 0x1234 - 0x1100 = 0x134 past LocalHelper,
// although .text ends at 0x180001200 by the section table: section lengths do not limit a name.
// Only the image end does, and it is tested against the address itself, so the last row gets no
// name although EntryHelper starts exactly there.
const SymbolAtCase kSymbolAtCases[] = {
    {"FirstSymbolExactly", 0x180001000, kImageEnd, "EntryHelper"},
    {"OffsetInUpperCaseHex", 0x18000102A, kImageEnd, "EntryHelper+0x2A"},
    {"LastByteBeforeTheNext", 0x18000103F, kImageEnd, "EntryHelper+0x3F"},
    {"SharedAddressGivesTheFirstListed", 0x180001040, kImageEnd, "_ModuleEntryPoint"},
    {"PastASharedAddress", 0x180001041, kImageEnd, "_ModuleEntryPoint+0x1"},
    {"WideName", 0x1800010FF, kImageEnd, "ThisNameIsWiderThanItsColumn+0x5F"},
    // Listed after mCounter, yet the nearest below this address.
    {"StaticSymbol", 0x180001234, kImageEnd, "LocalHelper+0x134"},
    {"LaterSection", 0x180002018, kImageEnd, "mCounter+0x8"},
    {"SecondLineOfAName", 0x180002020, kImageEnd, "mCounter"},
    {"LastByteOfTheImage", kImageEnd - 1, kImageEnd, "mCounter+0xFDF"},
    {"ImageEnd", kImageEnd, kImageEnd, std::nullopt},
    {"BeyondTheImage", 0x1FFFFFFFF, kImageEnd, std::nullopt},
    {"BeyondTheLastSymbolWithoutALimit", 0x1FFFFFFFF, std::nullopt, "mCounter+0x7FFFDFDF"},
    {"HeadersBelowEverySymbol", 0x180000000, kImageEnd, std::nullopt},
    {"ByteBelowTheFirstSymbol", 0x180000FFF, kImageEnd, std::nullopt},
    {"Zero", 0, std::nullopt, std::nullopt},
    {"LimitBelowTheAddress", 0x180001000, 0x180000000, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(LinkMap, SymbolAtTest, ::testing::ValuesIn(kSymbolAtCases),
                         [](const ::testing::TestParamInfo<SymbolAtCase>& info) {
                           return std::string(info.param.what);
                         });

// Where what starts at an address ends at the latest: the next address a symbol names, static
// symbols and later sections included, past a run of symbols at one address.
TEST(LinkMapNextAddress, IsTheLowestSymbolAddressAbove) {
  const LinkMap map = LinkMap::Parse(kFixtureMap);
  // The address asked about need not be a symbol's own; here it is the load address, below them
  // all.
  EXPECT_EQ(map.NextAddressAbove(0x180000000), 0x180001000u);
  // Strictly above: a symbol at the given address is not its own end. EntryHelper therefore spans
  // at most 0x40 bytes, from 0x1000 to 0x1040.
  EXPECT_EQ(map.NextAddressAbove(0x180001000), 0x180001040u);
  EXPECT_EQ(map.NextAddressAbove(0x180001040), 0x1800010A0u) << "past both symbols there";
  // LocalHelper stands after mCounter in the text, so the answer follows from comparing addresses
  // and not from taking the next line.
  EXPECT_EQ(map.NextAddressAbove(0x1800010A0), 0x180001100u) << "a static symbol";
  EXPECT_EQ(map.NextAddressAbove(0x180001100), 0x180002010u) << "the next section";
  // No image end is passed in, so a caller asking about the last symbol needs a limit of its own.
  EXPECT_EQ(map.NextAddressAbove(0x180002020), std::nullopt) << "nothing above the last";
  EXPECT_EQ(LinkMap::Parse("").NextAddressAbove(0), std::nullopt);
}

}  // namespace
}  // namespace pe::testing
