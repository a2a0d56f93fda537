// The platform core's handle databases and SMM notification registrations: installation order,
// handles that are never reused, what a full pool or a full table answers, and notifications in
// registration order.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreHandleDatabase.h"
#include "Emulator/Core/CoreMemory.h"
#include "Tests/Core/CoreServicesRig.h"

namespace emu::core_test {
namespace {

int g_a = 0;
int g_b = 0;

std::vector<CORE_PROTOCOL_ENTRY> Entries(const CORE_HANDLE_DATABASE& database) {
  return {database.Entries, database.Entries + database.Count};
}

bool SameEntries(const std::vector<CORE_PROTOCOL_ENTRY>& a,
                 const std::vector<CORE_PROTOCOL_ENTRY>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (CoreCompareMem(&a[i], &b[i], sizeof(a[i])) != 0) return false;
  }
  return true;
}

TEST(CoreHandleDatabase, InstallsInOrderOnHandlesReservedFromItsPoolNeverReused) {
  CoreRig rig;
  CORE_HANDLE_DATABASE& database = rig.smm_handles();
  const CORE_PROTOCOL_PAIR both[] = {{kGuidA, &g_a}, {kGuidB, &g_b}};
  const CORE_PROTOCOL_PAIR a[] = {{kGuidA, nullptr}};
  EFI_HANDLE first = nullptr;
  EFI_HANDLE second = nullptr;
  const size_t before = rig.pool(CorePoolSmram).left();
  ASSERT_EQ(CoreHandleInstall(&database, &first, both, 2), EFI_SUCCESS);
  ASSERT_EQ(CoreHandleInstall(&database, &second, a, 1), EFI_SUCCESS);
  EXPECT_NE(first, second);
  // One 8-byte reservation per new handle, of this database's pool only.
  EXPECT_EQ(rig.pool(CorePoolSmram).left(), before - 2 * CORE_HANDLE_SIZE);
  EXPECT_EQ(rig.pool(CorePoolBoot).left(), CoreRig::kPoolSize);
  ASSERT_EQ(database.Count, 3u);
  EXPECT_EQ(database.Entries[0].Handle, first);
  EXPECT_EQ(database.Entries[0].Interface, &g_a);
  EXPECT_EQ(database.Entries[1].Handle, first);
  EXPECT_EQ(database.Entries[2].Handle, second);
  EXPECT_TRUE(CoreHandleKnown(&database, first));
  EXPECT_TRUE(CoreHandleCarries(&database, first, &kGuidB));
  EXPECT_FALSE(CoreHandleCarries(&database, second, &kGuidB));
  EXPECT_FALSE(CoreHandleKnown(&database, nullptr));

  VOID* found = nullptr;
  UINTN position = 0;
  ASSERT_EQ(CoreHandleLocateFrom(&database, &kGuidA, &position, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &g_a);
  ASSERT_EQ(CoreHandleLocateFrom(&database, &kGuidA, &position, &found), EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(CoreHandleLocateFrom(&database, &kGuidA, &position, &found), EFI_NOT_FOUND);
  EXPECT_EQ(CoreHandleLocate(&database, &kGuidB, nullptr), EFI_INVALID_PARAMETER);
}

struct RefusalCase {
  const char* label;
  bool on_first_handle;  // install on the handle made first, else on a new one
  std::vector<CORE_PROTOCOL_PAIR> pairs;
  size_t pool_left;  // bytes left in the pool before the call
  EFI_STATUS status;
};

// What every refused installation leaves: the entries as they were, the handle unwritten.
const RefusalCase kRefusals[] = {
    {"a GUID already on the handle",
     true,
     {{kGuidB, nullptr}, {kGuidA, nullptr}},
     4096,
     EFI_INVALID_PARAMETER},
    {"one GUID twice", false, {{kGuidB, nullptr}, {kGuidB, &g_b}}, 4096, EFI_INVALID_PARAMETER},
    {"no room for the new handle",
     false,
     {{kGuidB, nullptr}},
     CORE_HANDLE_SIZE - 1,
     EFI_OUT_OF_RESOURCES},
    {"more entries than the table holds", true,
     std::vector<CORE_PROTOCOL_PAIR>(CoreRig::kEntries, {kGuidB, nullptr}), 4096,
     EFI_OUT_OF_RESOURCES},
};

class CoreHandleRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CoreHandleRefusals, ChangeNothing) {
  const RefusalCase& row = GetParam();
  CoreRig rig;
  CORE_HANDLE_DATABASE& database = rig.boot_handles();
  EFI_HANDLE first = nullptr;
  const CORE_PROTOCOL_PAIR a = {kGuidA, &g_a};
  ASSERT_EQ(CoreHandleInstall(&database, &first, &a, 1), EFI_SUCCESS);
  rig.pool(CorePoolBoot).LeaveFree(row.pool_left);
  const std::vector<CORE_PROTOCOL_ENTRY> before = Entries(database);
  const size_t left = rig.pool(CorePoolBoot).left();
  EFI_HANDLE handle = row.on_first_handle ? first : nullptr;
  std::vector<CORE_PROTOCOL_PAIR> pairs = row.pairs;
  if (row.on_first_handle && pairs.size() == CoreRig::kEntries) {
    // Distinct GUIDs, so that only the table's size refuses them.
    for (size_t i = 0; i < pairs.size(); ++i) pairs[i].Guid.Data4[7] = static_cast<UINT8>(0x40 + i);
  }
  EXPECT_EQ(CoreHandleInstall(&database, &handle, pairs.data(), pairs.size()), row.status);
  EXPECT_TRUE(SameEntries(Entries(database), before));
  EXPECT_EQ(handle, row.on_first_handle ? first : nullptr);
  EXPECT_EQ(rig.pool(CorePoolBoot).left(), left);
}

INSTANTIATE_TEST_SUITE_P(Table, CoreHandleRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           std::string name = info.param.label;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(CoreHandleDatabase, RefusesANullHandlePointerAndAHandleItDidNotMakeAndTakesNoPairs) {
  CoreRig rig;
  uint64_t stranger = 0;
  const CORE_PROTOCOL_PAIR a = {kGuidA, &g_a};
  EXPECT_EQ(CoreHandleInstall(&rig.boot_handles(), nullptr, &a, 1), EFI_INVALID_PARAMETER);
  EFI_HANDLE handle = &stranger;
  EXPECT_EQ(CoreHandleInstall(&rig.boot_handles(), &handle, &a, 1), EFI_INVALID_PARAMETER);
  EFI_HANDLE none = nullptr;
  EXPECT_EQ(CoreHandleInstall(&rig.boot_handles(), &none, &a, 0), EFI_SUCCESS);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(rig.boot_handles().Count, 0u);
  EXPECT_EQ(rig.pool(CorePoolBoot).left(), CoreRig::kPoolSize);
}

// --- Registrations and notifications ---

CoreRig* g_rig = nullptr;
VOID* g_registered_inside = nullptr;
VOID* g_third = nullptr;

EFI_STATUS EFIAPI Third(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }
// Registers another notification of the same protocol and cancels Third: the one registered now
// waits for the next installation, the cancelled one does not run.
EFI_STATUS EFIAPI First(const EFI_GUID* protocol, VOID*, EFI_HANDLE) {
  if (g_registered_inside == nullptr) {
    EXPECT_EQ(CoreRegistrationAdd(&g_rig->registrations(), protocol, &Third,
                                  g_rig->smm_handles().Count, &g_registered_inside),
              EFI_SUCCESS);
    EXPECT_EQ(CoreRegistrationCancel(&g_rig->registrations(), protocol, g_third), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Second(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_WARN_UNKNOWN_GLYPH; }
EFI_STATUS EFIAPI Other(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }

TEST(CoreRegistrations, NotificationsRunInRegistrationOrderAsTheirRegistrationsStandAtTheirTurn) {
  CoreRig rig;
  g_rig = &rig;
  g_registered_inside = nullptr;
  VOID* first = nullptr;
  VOID* second = nullptr;
  VOID* other = nullptr;
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &First, &first), EFI_SUCCESS);
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidB, &Other, &other), EFI_SUCCESS);
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &Second, &second), EFI_SUCCESS);
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &Third, &g_third), EFI_SUCCESS);
  EXPECT_NE(first, second);

  ASSERT_EQ(CoreInstallSmmProtocol(rig.services(), &kGuidA, &g_a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rig.notified(), (std::vector<EFI_SMM_NOTIFY_FN>{&First, &Second}));
  ASSERT_EQ(CoreInstallSmmProtocol(rig.services(), &kGuidA, &g_b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rig.notified(),
            (std::vector<EFI_SMM_NOTIFY_FN>{&First, &Second, &First, &Second, &Third}));
  g_rig = nullptr;
}

struct NotifyCallSeen {
  EFI_SMM_NOTIFY_FN function;
  const EFI_GUID* protocol;
  VOID* interface;
  EFI_HANDLE handle;
};
std::vector<NotifyCallSeen> g_notify_calls;
int g_second_ran = 0;

EFI_STATUS EFIAPI CountedSecond(const EFI_GUID*, VOID*, EFI_HANDLE) {
  ++g_second_ran;
  return EFI_WARN_UNKNOWN_GLYPH;
}

// Stands between the core and the notification: calls it, and answers for it.
EFI_STATUS CallNotificationInBetween(VOID*, EFI_SMM_NOTIFY_FN function, const EFI_GUID* protocol,
                                     VOID* interface, EFI_HANDLE handle) {
  g_notify_calls.push_back({function, protocol, interface, handle});
  return function(protocol, interface, handle);
}

// With a caller of its own the environment calls every notification, with the arguments the core
// would hand it, and what it answers is the notification's answer.
TEST(CoreRegistrations, AnEnvironmentsCallerCallsEachNotificationInTheCoresPlace) {
  CoreRig rig;
  rig.services()->Hooks.CallNotification = &CallNotificationInBetween;
  g_notify_calls.clear();
  g_second_ran = 0;
  VOID* first = nullptr;
  VOID* second = nullptr;
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &Other, &first), EFI_SUCCESS);
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &CountedSecond, &second),
            EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(CoreInstallSmmProtocol(rig.services(), &kGuidA, &g_a, &handle), EFI_SUCCESS);
  ASSERT_EQ(g_notify_calls.size(), 2u);
  EXPECT_EQ(g_notify_calls[0].function, &Other);
  EXPECT_EQ(g_notify_calls[1].function, &CountedSecond);
  for (const NotifyCallSeen& call : g_notify_calls) {
    EXPECT_EQ(std::memcmp(call.protocol, &kGuidA, sizeof kGuidA), 0);
    EXPECT_EQ(call.interface, &g_a);
    EXPECT_EQ(call.handle, handle);
  }
  EXPECT_EQ(g_second_ran, 1);
  EXPECT_EQ(rig.notified(), (std::vector<EFI_SMM_NOTIFY_FN>{&Other, &CountedSecond}));
}

TEST(CoreRegistrations, AKeyLocatesEachInstallationSinceItsRegistrationOnce) {
  CoreRig rig;
  ASSERT_EQ(CoreInstallSmmProtocol(rig.services(), &kGuidA, &g_a, nullptr), EFI_SUCCESS);
  VOID* key = nullptr;
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &Other, &key), EFI_SUCCESS);
  VOID* found = &g_a;
  EXPECT_EQ(CoreSmmLocateProtocol(rig.services(), &kGuidA, key, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  ASSERT_EQ(CoreInstallSmmProtocol(rig.services(), &kGuidA, &g_b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CoreSmmLocateProtocol(rig.services(), &kGuidA, key, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &g_b);
  EXPECT_EQ(CoreSmmLocateProtocol(rig.services(), &kGuidA, key, &found), EFI_NOT_FOUND);
  // A key of another protocol matches nothing; without a key, the first installation.
  EXPECT_EQ(CoreSmmLocateProtocol(rig.services(), &kGuidB, key, &found), EFI_NOT_FOUND);
  EXPECT_EQ(CoreSmmLocateProtocol(rig.services(), &kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &g_a);
}

TEST(CoreRegistrations, ACancelledKeyIsGoneAndValuesAreNeverGivenTwice) {
  CoreRig rig;
  VOID* key = nullptr;
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &Other, &key), EFI_SUCCESS);
  EXPECT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidB, nullptr, &key), EFI_NOT_FOUND);
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, nullptr, &key), EFI_SUCCESS);
  EXPECT_EQ(rig.registrations().Count, 0u);
  EXPECT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, nullptr, &key), EFI_NOT_FOUND);
  VOID* again = nullptr;
  ASSERT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &Other, &again), EFI_SUCCESS);
  EXPECT_NE(again, key);
}

TEST(CoreRegistrations, AFullPoolOrTableAnswersOutOfResourcesAndRegistersNothing) {
  CoreRig rig;
  rig.pool(CorePoolSmram).LeaveFree(CORE_REGISTRATION_SIZE - 1);
  VOID* key = &g_a;
  EXPECT_EQ(CoreSmmRegisterProtocolNotify(rig.services(), &kGuidA, &Other, &key),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(key, &g_a);
  EXPECT_EQ(rig.registrations().Count, 0u);
  EXPECT_EQ(rig.registrations().NextSequence, 0u);

  CoreRig full;
  for (size_t i = 0; i < CoreRig::kEntries; ++i) {
    ASSERT_EQ(CoreSmmRegisterProtocolNotify(full.services(), &kGuidA, &Other, &key), EFI_SUCCESS);
  }
  const size_t left = full.pool(CorePoolSmram).left();
  EXPECT_EQ(CoreSmmRegisterProtocolNotify(full.services(), &kGuidA, &Other, &key),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(full.pool(CorePoolSmram).left(), left);
}

}  // namespace
}  // namespace emu::core_test
