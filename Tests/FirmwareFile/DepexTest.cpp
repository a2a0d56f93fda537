// The dependency expression: text compiled to PI opcodes, refused with its reason when it breaks
// the PI rules, and the opcodes evaluated against what is installed.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "Emulator/Core/CoreFirmwareVolume.h"
#include "Tools/namebuffer-ffs/FirmwareFile.h"

namespace fwfile {
namespace {

// Checks two halves of one contract: text goes through CompileDepex to opcode bytes, and
// CoreDepexEvaluate turns such bytes into a boolean plus the first GUID found missing. Expected
// byte sequences are built by hand with Bytes, so the compiler is not checked against its own
// output, while the evaluation tests feed it compiled text as well as deliberately broken
// sequences. Parameter tables hold the cases and short TEST_P bodies run them. Installed stands in
// for the protocol database and is reached through the evaluator's callback and context pointer.
constexpr const char* kA = "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191";
constexpr const char* kB = "c2702b74-800c-4131-8746-8fb5b89ce4ac";
constexpr const char* kC = "2C5427C9-CE25-41F0-ACC9-760FAB774A0F";

// Opcodes and GUIDs as the PI layout writes them: the GUID's fields little-endian.
class Bytes {
 public:
  // Returns the builder itself so that calls chain in the order the opcodes must appear.
  Bytes& Op(uint8_t opcode) {
    bytes_.push_back(opcode);
    return *this;
  }
  // Writes one opcode byte and then the 16 bytes of the GUID, 17 in all. The text must be a valid
  // GUID, because the parse result is dereferenced unchecked. Copying the struct's memory gives
  // the wanted layout on a little-endian host: kA's first field 0xF4CCBFB7 becomes B7 BF CC F4.
  Bytes& Guid(uint8_t opcode, const char* text) {
    bytes_.push_back(opcode);
    const EFI_GUID guid = *ParseGuid(text);
    const auto* raw = reinterpret_cast<const uint8_t*>(&guid);
    bytes_.insert(bytes_.end(), raw, raw + sizeof(guid));
    return *this;
  }
  Bytes& Push(const char* text) { return Guid(CORE_DEPEX_PUSH, text); }
  // Copies the bytes out, so the result outlives the temporary builder that a chain starts from.
  std::vector<uint8_t> Done() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The first three fields are compared as numbers, but Data4 as bytes in the order they are written
// in the text. kB is in lower case and comes back in upper case, so formatted text can differ from
// the text that was parsed.
TEST(GuidText, ParsesRegistryFormatInTheLittleEndianLayout) {
  const auto guid = ParseGuid(kA);
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(guid->Data1, 0xF4CCBFB7U);
  EXPECT_EQ(guid->Data2, 0xF6E0);
  EXPECT_EQ(guid->Data3, 0x47FD);
  const uint8_t data4[8] = {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91};
  EXPECT_EQ(std::memcmp(guid->Data4, data4, 8), 0);
  EXPECT_EQ(FormatGuid(*guid), kA);
  EXPECT_EQ(FormatGuid(*ParseGuid(kB)), "C2702B74-800C-4131-8746-8FB5B89CE4AC");
  // In turn: nothing, no hyphens, one digit short, one digit too many, a letter that is no hex
  // digit, and an underscore where the third hyphen belongs. Parsing has to match the whole
  // string, not just a valid beginning.
  for (const char* bad :
       {"", "F4CCBFB7F6E047FD9DD410A8F150C191", "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C19",
        "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C1911", "G4CCBFB7-F6E0-47FD-9DD4-10A8F150C191",
        "F4CCBFB7-F6E0-47FD_9DD4-10A8F150C191"}) {
    EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
  }
}

struct GoodExpression {
  std::string text;
  std::vector<uint8_t> bytes;
};

class DepexCompiles : public ::testing::TestWithParam<GoodExpression> {};

// An empty error is the sign of success, so the message is compared too and shows up in the output
// if a good expression is refused.
TEST_P(DepexCompiles, ToThePostfixOpcodes) {
  const DepexResult result = CompileDepex(GetParam().text);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.bytes, GetParam().bytes);
}

// Keywords are accepted in either case and outer spaces are ignored. For kA OR kB AND kC the three
// pushes come first, AND then joins kB with kC, and OR joins kA with that result; parentheses
// change this order but leave no opcode of their own. A double NOT is kept as two opcodes. SOR is
// written in front of its expression, and BEFORE and AFTER carry their GUID directly, without a
// PUSH.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexCompiles,
    ::testing::Values(
        GoodExpression{"TRUE", Bytes().Op(CORE_DEPEX_TRUE).Op(CORE_DEPEX_END).Done()},
        GoodExpression{"  false ", Bytes().Op(CORE_DEPEX_FALSE).Op(CORE_DEPEX_END).Done()},
        GoodExpression{kA, Bytes().Push(kA).Op(CORE_DEPEX_END).Done()},
        GoodExpression{std::string(kA) + " AND " + kB,
                       Bytes().Push(kA).Push(kB).Op(CORE_DEPEX_AND).Op(CORE_DEPEX_END).Done()},
        // AND binds tighter than OR, and both group from the left.
        GoodExpression{std::string(kA) + " OR " + kB + " AND " + kC, Bytes()
                                                                         .Push(kA)
                                                                         .Push(kB)
                                                                         .Push(kC)
                                                                         .Op(CORE_DEPEX_AND)
                                                                         .Op(CORE_DEPEX_OR)
                                                                         .Op(CORE_DEPEX_END)
                                                                         .Done()},
        GoodExpression{std::string("(") + kA + " OR " + kB + ") and " + kC, Bytes()
                                                                                .Push(kA)
                                                                                .Push(kB)
                                                                                .Op(CORE_DEPEX_OR)
                                                                                .Push(kC)
                                                                                .Op(CORE_DEPEX_AND)
                                                                                .Op(CORE_DEPEX_END)
                                                                                .Done()},
        GoodExpression{std::string(kA) + " AND " + kB + " AND " + kC, Bytes()
                                                                          .Push(kA)
                                                                          .Push(kB)
                                                                          .Op(CORE_DEPEX_AND)
                                                                          .Push(kC)
                                                                          .Op(CORE_DEPEX_AND)
                                                                          .Op(CORE_DEPEX_END)
                                                                          .Done()},
        GoodExpression{std::string("NOT ") + kA + " AND NOT NOT " + kB, Bytes()
                                                                            .Push(kA)
                                                                            .Op(CORE_DEPEX_NOT)
                                                                            .Push(kB)
                                                                            .Op(CORE_DEPEX_NOT)
                                                                            .Op(CORE_DEPEX_NOT)
                                                                            .Op(CORE_DEPEX_AND)
                                                                            .Op(CORE_DEPEX_END)
                                                                            .Done()},
        GoodExpression{std::string("BEFORE ") + kC,
                       Bytes().Guid(CORE_DEPEX_BEFORE, kC).Op(CORE_DEPEX_END).Done()},
        GoodExpression{std::string("after ") + kC,
                       Bytes().Guid(CORE_DEPEX_AFTER, kC).Op(CORE_DEPEX_END).Done()},
        GoodExpression{std::string("SOR ") + kA + " OR TRUE", Bytes()
                                                                  .Op(CORE_DEPEX_SOR)
                                                                  .Push(kA)
                                                                  .Op(CORE_DEPEX_TRUE)
                                                                  .Op(CORE_DEPEX_OR)
                                                                  .Op(CORE_DEPEX_END)
                                                                  .Done()}));

// The reason is matched as a substring, so a case can pin down the column or leave it open.
struct BadExpression {
  std::string text;
  std::string reason;  // a part of the refusal's message
};

class DepexRefused : public ::testing::TestWithParam<BadExpression> {};

// A refusal must also return no bytes, so a caller can't pick up a half-compiled expression.
TEST_P(DepexRefused, WithItsReason) {
  const DepexResult result = CompileDepex(GetParam().text);
  EXPECT_TRUE(result.bytes.empty());
  EXPECT_NE(result.error.find(GetParam().reason), std::string::npos) << result.error;
}

// Nesting to the right makes every push happen before the first AND, so Nested(n) needs n + 1
// stack values: Nested(0) is a lone GUID, and Nested(2) pushes three before combining any. A flat
// chain such as kA AND kB AND kC would not do, since it combines from the left and holds two
// values at most.
std::string Nested(int depth) {
  std::string text = kA;
  for (int i = 0; i < depth; ++i) text = std::string(kA) + " AND (" + text + ")";
  return text;
}

// Columns count from 1. A GUID takes 36 characters, so after one space the next word starts at
// column 38, and after " AND " at column 42. Trouble found when the text runs out is reported as
// "at the end" instead. The last case needs 65 values, one more than the limit of 64 named in its
// message.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexRefused,
    ::testing::Values(
        BadExpression{"", "empty expression"}, BadExpression{"   ", "empty expression"},
        BadExpression{"MAYBE", "'MAYBE' at column 1 is neither a GUID nor an operator"},
        BadExpression{"F4CCBFB7-F6E0-47FD-9DD4-10A8F150C19", "is neither a GUID"},
        BadExpression{std::string(kA) + " & " + kB, "unexpected '&' at column 38"},
        BadExpression{std::string(kA) + " AND",
                      "expected a GUID, TRUE, FALSE, NOT or '(' at the end"},
        BadExpression{std::string(kA) + " " + kB, "expected AND, OR or the end at column 38"},
        BadExpression{std::string("(") + kA, "expected ')' at the end"},
        BadExpression{std::string(kA) + ")", "')' without '('"},
        BadExpression{"NOT", "expected a GUID"}, BadExpression{"BEFORE", "BEFORE takes one GUID"},
        BadExpression{"AFTER TRUE", "AFTER takes one GUID"},
        BadExpression{std::string("BEFORE ") + kA + " AND " + kB,
                      "BEFORE stands alone as the whole expression"},
        BadExpression{std::string(kA) + " AND AFTER " + kB,
                      "AFTER stands alone as the whole expression at column 42"},
        BadExpression{std::string("SOR BEFORE ") + kA, "BEFORE stands alone"},
        BadExpression{std::string(kA) + " OR SOR " + kB, "SOR comes first or not at all"},
        BadExpression{"SOR", "SOR needs an expression after it"},
        BadExpression{Nested(CORE_DEPEX_STACK_DEPTH), "nests deeper than 64 values"}));

// One level less than the refused case: 64 pushes fill the stack exactly, so the compiler and the
// evaluator must agree on the same limit.
TEST(DepexDepth, TheDeepestExpressionTheStackHoldsCompilesAndEvaluates) {
  const DepexResult result = CompileDepex(Nested(CORE_DEPEX_STACK_DEPTH - 1));
  ASSERT_EQ(result.error, "");
  // Starts as the opposite of the expected result, so an evaluator that never writes it fails the
  // check below.
  BOOLEAN value = FALSE;
  EXPECT_EQ(CoreDepexEvaluate(result.bytes.data(), result.bytes.size(), nullptr, nullptr, &value,
                              nullptr),
            EFI_SUCCESS);
  // The 63 ANDs give TRUE only if each push did, so without a callback a GUID counts as installed.
  // The null last argument shows that the missing GUID need not be asked for.
  EXPECT_TRUE(value);
}

// The protocols a test says are installed, as the dispatcher's callback asks for them.
struct Installed {
  // Must hold upper-case text, because Ask looks up what FormatGuid returns; a lower-case entry
  // would never match.
  std::set<std::string> guids;
  // Static so that it fits a plain function pointer; the object comes back through the context,
  // which therefore has to point to an Installed that lives through the evaluation.
  static BOOLEAN Ask(VOID* context, const EFI_GUID* guid) {
    return static_cast<Installed*>(context)->guids.count(FormatGuid(*guid)) ? TRUE : FALSE;
  }
};

// The first_missing field is independent of value: a true expression may still name a protocol
// that was not found.
struct Evaluation {
  std::string text;
  std::set<std::string> installed;
  bool value;
  std::string first_missing;  // empty when none is reported
};

class DepexEvaluates : public ::testing::TestWithParam<Evaluation> {};

TEST_P(DepexEvaluates, AgainstTheInstalledProtocols) {
  const DepexResult compiled = CompileDepex(GetParam().text);
  ASSERT_EQ(compiled.error, "");
  Installed installed{GetParam().installed};
  // Begins as the opposite of what is expected, so a result left unwritten can't pass.
  BOOLEAN value = !GetParam().value;
  const UINT8* missing = nullptr;
  ASSERT_EQ(CoreDepexEvaluate(compiled.bytes.data(), compiled.bytes.size(), Installed::Ask,
                              &installed, &value, &missing),
            EFI_SUCCESS);
  EXPECT_EQ(value != FALSE, GetParam().value);
  // The pointer starts as null and has to stay null when each GUID asked for was found, or when
  // none was asked for.
  if (GetParam().first_missing.empty()) {
    EXPECT_EQ(missing, nullptr);
  } else {
    ASSERT_NE(missing, nullptr);
    EFI_GUID guid;
    // The result is a plain byte pointer with no promise of alignment for an EFI_GUID, so the
    // bytes are copied into one before use.
    std::memcpy(&guid, missing, sizeof(guid));
    EXPECT_EQ(FormatGuid(guid), GetParam().first_missing);
  }
}

const std::string kAb = std::string(kA) + " AND " + kB;
// The same GUID as kB, spelled the way FormatGuid writes it; the installed sets and the expected
// missing GUID need this form.
const std::string kBUpper = "C2702B74-800C-4131-8746-8FB5B89CE4AC";
// With nothing installed, kAb names kA, the first in order, though kB is missing too. kA OR kB
// with only kB installed is true and still reports kA, and so does NOT kA when kA is absent.
// BEFORE and AFTER are true and report nothing, even though kC is not installed.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexEvaluates,
    ::testing::Values(Evaluation{"TRUE", {}, true, ""}, Evaluation{"FALSE", {kA}, false, ""},
                      Evaluation{kAb, {kA, kBUpper}, true, ""},
                      Evaluation{kAb, {kA}, false, kBUpper}, Evaluation{kAb, {}, false, kA},
                      Evaluation{std::string(kA) + " OR " + kB, {kBUpper}, true, kA},
                      Evaluation{std::string("NOT ") + kA, {kA}, false, ""},
                      Evaluation{std::string("NOT ") + kA, {}, true, kA},
                      Evaluation{std::string("SOR ") + kA, {kA}, true, ""},
                      Evaluation{std::string("SOR ") + kA, {}, false, kA},
                      // An ordering only: a dispatcher of one pass honours it by its order.
                      Evaluation{std::string("BEFORE ") + kC, {}, true, ""},
                      Evaluation{std::string("AFTER ") + kC, {}, true, ""}));

struct Malformed {
  const char* what;
  std::vector<uint8_t> bytes;
};

// The evaluator can't rely on its input coming from the compiler, so each broken shape has to end
// in EFI_INVALID_PARAMETER rather than in a boolean.
TEST(DepexEvaluation, RefusesOpcodesThatAreNotWellFormed) {
  // A valid sequence leaves exactly one value at END and has nothing after it. TRUE TRUE END
  // leaves two, and TRUE AND END lacks an operand. The cut PUSH has 3 of its 16 GUID bytes, so the
  // length must be checked before they are read. BEFORE and AFTER are valid only as the first
  // opcode with END right behind the GUID.
  const Malformed cases[] = {
      {"nothing", {}},
      {"no END", Bytes().Op(CORE_DEPEX_TRUE).Done()},
      {"END on an empty stack", Bytes().Op(CORE_DEPEX_END).Done()},
      {"two values left",
       Bytes().Op(CORE_DEPEX_TRUE).Op(CORE_DEPEX_TRUE).Op(CORE_DEPEX_END).Done()},
      {"AND of one value",
       Bytes().Op(CORE_DEPEX_TRUE).Op(CORE_DEPEX_AND).Op(CORE_DEPEX_END).Done()},
      {"OR of one value", Bytes().Op(CORE_DEPEX_TRUE).Op(CORE_DEPEX_OR).Op(CORE_DEPEX_END).Done()},
      {"NOT of none", Bytes().Op(CORE_DEPEX_NOT).Op(CORE_DEPEX_END).Done()},
      {"bytes after END",
       Bytes().Op(CORE_DEPEX_TRUE).Op(CORE_DEPEX_END).Op(CORE_DEPEX_TRUE).Done()},
      {"PUSH cut short", {CORE_DEPEX_PUSH, 1, 2, 3}},
      {"unknown opcode", Bytes().Op(0x0A).Op(CORE_DEPEX_END).Done()},
      {"SOR not first", Bytes().Op(CORE_DEPEX_TRUE).Op(CORE_DEPEX_SOR).Op(CORE_DEPEX_END).Done()},
      {"BEFORE not alone", Bytes()
                               .Guid(CORE_DEPEX_BEFORE, kA)
                               .Op(CORE_DEPEX_TRUE)
                               .Op(CORE_DEPEX_AND)
                               .Op(CORE_DEPEX_END)
                               .Done()},
      {"AFTER not first",
       Bytes().Op(CORE_DEPEX_SOR).Guid(CORE_DEPEX_AFTER, kA).Op(CORE_DEPEX_END).Done()},
      {"BEFORE without END", Bytes().Guid(CORE_DEPEX_BEFORE, kA).Op(CORE_DEPEX_TRUE).Done()},
  };
  for (const Malformed& malformed : cases) {
    BOOLEAN value = TRUE;
    EXPECT_EQ(CoreDepexEvaluate(malformed.bytes.data(), malformed.bytes.size(), nullptr, nullptr,
                                &value, nullptr),
              EFI_INVALID_PARAMETER)
        << malformed.what;
  }
  // One TRUE more than the stack has room for, with an END so that the sequence is not refused for
  // lacking one.
  std::vector<uint8_t> overflow(CORE_DEPEX_STACK_DEPTH + 1, CORE_DEPEX_TRUE);
  overflow.push_back(CORE_DEPEX_END);
  BOOLEAN value = TRUE;
  EXPECT_EQ(CoreDepexEvaluate(overflow.data(), overflow.size(), nullptr, nullptr, &value, nullptr),
            EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace fwfile
