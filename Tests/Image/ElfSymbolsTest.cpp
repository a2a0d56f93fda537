// Which function of an ELF symbol table holds an offset, on a table made by hand and on this test's
// own executable.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Image/ElfSymbols.h"

// Nothing here calls it, so `used` keeps it in the executable and `noinline` keeps it a function
// of its own. C linkage leaves its symbol unmangled, equal to the name looked up below.
extern "C" __attribute__((noinline, used)) int ElfSymbolsTestPlainFunction(int value) {
  return value * 3 + 1;
}

namespace elf_symbols_test {
// C++ linkage mangles the parameter types into the symbol. The name expected for it below has the
// namespace but no parameter list.
__attribute__((noinline, used)) int ScopedFunction(int value, const char* text) {
  return value + (text != nullptr ? 1 : 0);
}
}  // namespace elf_symbols_test

namespace {

using emu::ElfFunction;

// 0x100 (0x20 bytes) and its alias, a gap, 0x200 without a size, 0x280 (0x10 bytes) last.
const std::vector<ElfFunction> kTable = {
    {0x100, 0x20, "First"},
    {0x100, 0x20, "FirstAlias"},
    {0x200, 0, "Unsized"},
    {0x280, 0x10, "Last"},
};

struct AtCase {
  const char* what;
  uint64_t offset;
  std::optional<std::string> function;  // empty: none
};

// GoogleTest finds this by the argument's type and prints the case's name instead of its bytes.
void PrintTo(const AtCase& c, std::ostream* out) { *out << c.what; }

class ElfFunctionAtTest : public testing::TestWithParam<AtCase> {};

TEST_P(ElfFunctionAtTest, NamesTheFunctionHoldingTheOffset) {
  const ElfFunction* found = emu::ElfFunctionAt(kTable, GetParam().offset);
  if (!GetParam().function) {
    EXPECT_EQ(found, nullptr) << (found != nullptr ? found->name : "");
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, *GetParam().function);
  }
}

// A size gives an exclusive end: 0x100 + 0x20 = 0x120, so 0x11F is still in First and 0x120 falls
// in the gap. Without a size, the next entry's start is the bound, so Unsized reaches 0x27F.
const AtCase kAtCases[] = {
    {"BelowEveryFunction", 0xFF, std::nullopt},
    {"FirstByteTheFirstListedOfTwoAtOneValue", 0x100, "First"},
    {"LastByteOfTheSize", 0x11F, "First"},
    {"JustPastTheSize", 0x120, std::nullopt},
    {"UnsizedAtItsStart", 0x200, "Unsized"},
    {"UnsizedUpToTheNext", 0x27F, "Unsized"},
    {"LastFunction", 0x28F, "Last"},
    {"PastTheLastFunction", 0x290, std::nullopt},
    {"AWrappedAddressBelowTheBase", ~uint64_t{0} - 0x10, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(ElfSymbols, ElfFunctionAtTest, testing::ValuesIn(kAtCases),
                         [](const testing::TestParamInfo<AtCase>& info) {
                           // This becomes part of the test's name, so each `what` must be unique
                           // and made of letters, digits or underscores.
                           return info.param.what;
                         });

TEST(ElfFunctionAt, AnEmptyTableHoldsNothingAndAnUnsizedLastFunctionHasNoBound) {
  EXPECT_EQ(emu::ElfFunctionAt({}, 0), nullptr);
  // With no following entry to bound it, even the function's own first byte, 0x10, is not found.
  const std::vector<ElfFunction> unsized_last = {{0x10, 0, "Open"}};
  EXPECT_EQ(emu::ElfFunctionAt(unsized_last, 0x10), nullptr);
}

// This executable's own table: each function lies where the loader put it, less the load base,
// and a C++ function is named as its source spells it.
TEST(ElfFunctions, ReadsThisExecutableSortedWithSourceNames) {
  const std::vector<ElfFunction> functions = emu::ElfFunctions("/proc/self/exe");
  ASSERT_FALSE(functions.empty());
  // Entries of equal value may stand side by side, as aliases do.
  EXPECT_TRUE(
      std::is_sorted(functions.begin(), functions.end(),
                     [](const ElfFunction& a, const ElfFunction& b) { return a.value < b.value; }));
  struct Expected {
    const char* name;
    const void* address;
  };
  const Expected expected[] = {
      {"ElfSymbolsTestPlainFunction", reinterpret_cast<const void*>(&ElfSymbolsTestPlainFunction)},
      {"elf_symbols_test::ScopedFunction",
       reinterpret_cast<const void*>(&elf_symbols_test::ScopedFunction)},
  };
  for (const Expected& function : expected) {
    Dl_info info{};
    link_map* object = nullptr;
    // Returns 0 on failure; on success `object` is the loader's record of the module that holds
    // the address.
    ASSERT_NE(dladdr1(function.address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP),
              0)
        << function.name;
    ASSERT_NE(object, nullptr);
    // `l_addr` is what the loader added to the file's addresses: a function at 0x555555555140 with
    // a base of 0x555555554000 has offset 0x1140.
    const uint64_t offset = reinterpret_cast<uint64_t>(function.address) - object->l_addr;
    const ElfFunction* found = emu::ElfFunctionAt(functions, offset);
    ASSERT_NE(found, nullptr) << function.name;
    EXPECT_EQ(found->name, function.name);
    EXPECT_EQ(found->value, offset);
    // Comparing pointers demands the same table entry, not just an equal name.
    EXPECT_EQ(emu::ElfFunctionAt(functions, offset + 1), found) << "inside " << function.name;
  }
}

TEST(ElfFunctions, AFileThatIsNoElfHasNone) {
  // The first file opens but holds the command line's text; the second cannot be opened. Both give
  // an empty table.
  EXPECT_TRUE(emu::ElfFunctions("/proc/self/cmdline").empty());
  EXPECT_TRUE(emu::ElfFunctions("/nonexistent/module.so").empty());
}

}  // namespace
