// The handle database against the UEFI 2.x rules of InstallProtocolInterface,
// InstallMultipleProtocolInterfaces and LocateProtocol (section 7.3).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "Emulator/Services/HandleDatabase.h"

namespace emu {
namespace {

using ::testing::ElementsAre;
using Pair = std::pair<EFI_GUID, void*>;

// kGuidB differs from this one in the last byte alone (0xBC for 0xBB) and kGuidC in the first
// field alone, so a comparison that skips either end of the GUID would mix them up and fail the
// tests below.
constexpr EFI_GUID kGuidA = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
constexpr EFI_GUID kGuidB = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}};
constexpr EFI_GUID kGuidC = {
    0xC0C0C0C0, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};

class HandleDatabaseTest : public ::testing::Test {
 protected:
  // Copies the braced pairs into a named vector that lives until the database returns, so that
  // tests can write their pairs inline. The handle pointer goes through unchanged, so the caller
  // sees what the database writes to it.
  EFI_STATUS Install(EFI_HANDLE* handle, std::initializer_list<Pair> pairs) {
    const std::vector<Pair> list(pairs);
    return database_.Install(handle, list);
  }

  HandleDatabase database_;
  // Only the addresses matter: they serve as distinct, non-null interface pointers, and the values
  // are never read.
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(HandleDatabaseTest, NullHandleMakesANewHandleEachTime) {
  EFI_HANDLE first = nullptr;
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(Install(&first, {{kGuidA, &a_}}), EFI_SUCCESS);
  ASSERT_EQ(Install(&second, {{kGuidB, &b_}}), EFI_SUCCESS);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // ElementsAre is ordered, so this also fixes that entries are listed in the order they were
  // installed.
  EXPECT_THAT(database_.entries(),
              ElementsAre(ProtocolEntry{kGuidA, first, &a_}, ProtocolEntry{kGuidB, second, &b_}));
}

TEST_F(HandleDatabaseTest, ProtocolsOfOneCallShareOneHandleAndLaterCallsMayAddToIt) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, {{kGuidA, &a_}, {kGuidB, &b_}}), EFI_SUCCESS);
  ASSERT_EQ(Install(&handle, {{kGuidC, nullptr}}), EFI_SUCCESS) << "a NULL interface is allowed";
  EXPECT_THAT(database_.entries(),
              ElementsAre(ProtocolEntry{kGuidA, handle, &a_}, ProtocolEntry{kGuidB, handle, &b_},
                          ProtocolEntry{kGuidC, handle, nullptr}));
}

TEST_F(HandleDatabaseTest, AProtocolAlreadyOnTheHandleRefusesTheWholeCall) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, {{kGuidA, &a_}}), EFI_SUCCESS);
  const EFI_HANDLE original = handle;
  const std::vector<ProtocolEntry> before = database_.entries();

  // B is new and stands before the clashing A, so a database that installed pairs as it checked
  // them would already have added B when it refused. The interface differs from the installed one
  // as well, which shows that GUID and handle alone decide the clash.
  EXPECT_EQ(Install(&handle, {{kGuidB, &b_}, {kGuidA, &c_}}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, original);
  EXPECT_EQ(database_.entries(), before) << "B must not be installed either";
}

// Nothing is installed beforehand, so the clash lies within the list itself. The two A pairs have
// B between them, so comparing neighbours would not find it.
TEST_F(HandleDatabaseTest, TheSameGuidTwiceInOneCallIsRefusedWithoutMakingAHandle) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(Install(&handle, {{kGuidA, &a_}, {kGuidB, &b_}, {kGuidA, &c_}}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(database_.entries().empty());
}

TEST_F(HandleDatabaseTest, OneGuidOnDifferentHandlesIsAllowedAndLocateFindsTheFirst) {
  EFI_HANDLE first = nullptr;
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(Install(&first, {{kGuidA, &a_}}), EFI_SUCCESS);
  ASSERT_EQ(Install(&second, {{kGuidA, &b_}}), EFI_SUCCESS);
  EXPECT_NE(first, second);
  void* interface = nullptr;
  EXPECT_EQ(database_.Locate(kGuidA, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &a_);
}

TEST_F(HandleDatabaseTest, LocateOfAnAbsentGuidAnswersNotFoundAndClearsTheOutput) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, {{kGuidA, &a_}}), EFI_SUCCESS);
  // Starts out non-null so that the clearing can be seen.
  void* interface = &c_;
  EXPECT_EQ(database_.Locate(kGuidB, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
  EXPECT_EQ(database_.Locate(kGuidA, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, LocateFromFindsEachLaterInstallationOnceInOrder) {
  EFI_HANDLE first = nullptr;
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(Install(&first, {{kGuidA, &a_}, {kGuidB, &b_}}), EFI_SUCCESS);
  ASSERT_EQ(Install(&second, {{kGuidA, &c_}}), EFI_SUCCESS);
  EXPECT_EQ(database_.installations(), 3u);

  // The position counts installations already passed, over all GUIDs. The order is A, B, A:
  // finding A at index 0 moves the position to 1, and the next search skips B, finds A at index 2
  // and moves it to 3, which equals installations().
  size_t position = 0;
  void* interface = nullptr;
  ASSERT_EQ(database_.LocateFrom(kGuidA, &position, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &a_);
  EXPECT_EQ(position, 1u);
  ASSERT_EQ(database_.LocateFrom(kGuidA, &position, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &c_);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(database_.LocateFrom(kGuidA, &position, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
  EXPECT_EQ(position, 3u) << "nothing found: the position stays";
  EXPECT_EQ(database_.LocateFrom(kGuidA, &position, nullptr), EFI_INVALID_PARAMETER);

  // B lies at index 1, so a search that begins at 2 has passed it although B is still installed.
  size_t from_b = 2;
  EXPECT_EQ(database_.LocateFrom(kGuidB, &from_b, &interface), EFI_NOT_FOUND)
      << "B was installed before the position";
}

TEST_F(HandleDatabaseTest, RefusesANullHandlePointerAndAHandleItDidNotMake) {
  EXPECT_EQ(database_.Install(nullptr, std::vector<Pair>{{kGuidA, &a_}}), EFI_INVALID_PARAMETER);
  // A valid, non-null address that the database never gave out, so the refusal rests on its own
  // record of handles and not on a null check.
  EFI_HANDLE stranger = &c_;
  EXPECT_EQ(Install(&stranger, {{kGuidA, &a_}}), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(database_.entries().empty());
}

// With no pairs there is nothing for a handle to carry, so the null handle stays null even though
// the call succeeds.
TEST_F(HandleDatabaseTest, AnEmptyCallChangesNothing) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(Install(&handle, {}), EFI_SUCCESS);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(database_.entries().empty());
}

TEST(HandleDatabase, TakesItsHandlesFromTheFactoryOnlyForNewHandles) {
  // Each factory call hands out the next slot, so a handle can be recognised by its address and
  // the number of calls read from made.
  std::array<uint64_t, 4> slots{};
  size_t made = 0;
  HandleDatabase database([&] { return static_cast<EFI_HANDLE>(&slots[made++]); });
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(database.Install(&handle, std::vector<Pair>{{kGuidA, nullptr}}), EFI_SUCCESS);
  ASSERT_EQ(database.Install(&handle, std::vector<Pair>{{kGuidB, nullptr}}), EFI_SUCCESS);
  // A null handle would need a new one, so made staying at 1 shows that the repeated GUID is found
  // before the factory is asked.
  EFI_HANDLE refused = nullptr;
  ASSERT_EQ(database.Install(&refused, std::vector<Pair>{{kGuidA, nullptr}, {kGuidA, nullptr}}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, &slots[0]);
  EXPECT_EQ(made, 1u);
  EXPECT_TRUE(database.HasHandle(handle));
  EXPECT_FALSE(database.HasHandle(&slots[1]));
}

}  // namespace
}  // namespace emu
