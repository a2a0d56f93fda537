// The HOB library's cached list: GetHobList and the UEFI configuration table, the constructor's
// registration of the End-of-DXE notification, the destructor's cancellation, and the callback that
// switches the cache to the SMM configuration table, after which the UEFI table is never read.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Hob/HobRig.h"
#include "Tests/Reporting/ReportingText.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Library/HobLib.h>
#include <SmmHobLib.h>

namespace hob_test {
namespace {

using emu::kSmmEndOfDxeProtocolGuid;
using emu::testing::LineOf;
using emu::testing::ReportLine;
using emu::testing::StatusLine;

constexpr char kCacheCheck[] = "ASSERT (mSmmHobLibHobList != NULL);";
constexpr char kCacheText[] = "mSmmHobLibHobList != ((void *) 0)";
constexpr char kStatusCheck[] = "ASSERT_EFI_ERROR (Status);";

// The nth (0-based) ASSERT_EFI_ERROR of the library: 0 GetHobList, 1 constructor, 2 destructor.
std::string StatusReport(const std::string& status_name, unsigned check) {
  return StatusLine(status_name) + ReportLine(kCallerBaseName, kSmmHobLibSource,
                                              LineOf(kSmmHobLibSource, kStatusCheck, check),
                                              emu::testing::kStatusCheckText);
}

// The report of the empty cache: 0 in GetHobList, 1 in the End-of-DXE callback.
std::string EmptyCacheReport(unsigned check) {
  return ReportLine(kCallerBaseName, kSmmHobLibSource, LineOf(kSmmHobLibSource, kCacheCheck, check),
                    kCacheText);
}

std::string HobStartReport() {
  return ReportLine(kCallerBaseName, kSmmHobLibSource,
                    LineOf(kSmmHobLibSource, "ASSERT (HobStart != NULL);"),
                    "HobStart != ((void *) 0)");
}

// A list whose frequency HOB holds `hertz`, so that a test sees which list a search went through.
std::vector<emu::HobSpec> ListWithFrequency(uint64_t hertz) {
  return {GuidExtensionHob(kOtherGuid, {1, 2, 3}),
          GuidExtensionHobHolding(kTscFrequencyGuid, hertz), EndOfHobList()};
}

EFI_STATUS SignalEndOfDxe() {
  return SmmHobLibEndOfDxeCallback(&kSmmEndOfDxeProtocolGuid, nullptr, nullptr);
}

int g_other_table = 0;

// SMM services whose registrations and cancellations answer these statuses.
HobRigSettings Answering(EFI_STATUS registration, EFI_STATUS cancellation) {
  HobRigSettings settings;
  settings.register_status = registration;
  settings.cancel_status = cancellation;
  return settings;
}

// SMM services, or none: gSmst NULL.
HobRigSettings SmmServices(bool present) {
  HobRigSettings settings;
  settings.smm_services = present;
  return settings;
}

// --- GetHobList and the UEFI configuration table ---

enum class Found { kNone, kFirst, kSecond };

struct UefiTableRow {
  const char* name;
  std::vector<std::optional<Found>> entries;  // a HOB list entry for a list, or another entry
  Found found;
};

// The row's name, where GoogleTest would print the row's bytes.
void PrintTo(const UefiTableRow& row, std::ostream* out) { *out << row.name; }

class GetHobListFromTheUefiTable : public ::testing::TestWithParam<UefiTableRow> {};

// The first HOB list entry is the list; without one, EFI_NOT_FOUND and the empty cache are
// reported and NULL comes back.
TEST_P(GetHobListFromTheUefiTable, TakesTheFirstHobListEntry) {
  const UefiTableRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory first = {EndOfHobList()};
    HobListMemory second = {EndOfHobList()};
    HobRig rig;
    std::vector<EFI_CONFIGURATION_TABLE> entries;
    for (const std::optional<Found>& entry : row.entries) {
      if (!entry) {
        entries.push_back(EntryOf(kOtherGuid, &g_other_table));
      } else {
        entries.push_back(HobListEntry(*entry == Found::kFirst ? first.start() : second.start()));
      }
    }
    rig.SetUefiConfigurationTable(entries);

    VOID* list = GetHobList();
    switch (row.found) {
      case Found::kNone:
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(rig.Com1Text(), StatusReport("Not Found", 0) + EmptyCacheReport(0));
        break;
      case Found::kFirst:
        EXPECT_EQ(list, first.start());
        EXPECT_EQ(rig.Com1Text(), "");
        break;
      case Found::kSecond:
        EXPECT_EQ(list, second.start());
        EXPECT_EQ(rig.Com1Text(), "");
        break;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Entries, GetHobListFromTheUefiTable,
    ::testing::Values(UefiTableRow{"Alone", {Found::kFirst}, Found::kFirst},
                      UefiTableRow{
                          "AfterAnotherEntry", {std::nullopt, Found::kSecond}, Found::kSecond},
                      UefiTableRow{"FirstOfTwo", {Found::kFirst, Found::kSecond}, Found::kFirst},
                      UefiTableRow{"OnlyOtherEntries", {std::nullopt, std::nullopt}, Found::kNone},
                      UefiTableRow{"EmptyTable", {}, Found::kNone}),
    [](const ::testing::TestParamInfo<UefiTableRow>& info) { return info.param.name; });

TEST(GetHobList, OnceFoundNeverLooksAgain) {
  InFreshProcess([] {
    HobListMemory first = {EndOfHobList()};
    HobListMemory second = {EndOfHobList()};
    HobRig rig;
    rig.SetUefiConfigurationTable({HobListEntry(first.start())});
    ASSERT_EQ(GetHobList(), first.start());

    rig.SetUefiConfigurationTable({HobListEntry(second.start())});
    EXPECT_EQ(GetHobList(), first.start());
    rig.SetUefiConfigurationTable({});
    EXPECT_EQ(GetHobList(), first.start());
    EXPECT_EQ(rig.Com1Text(), "");
  });
}

TEST(GetHobList, WhileEmptyLooksAgainAtEveryCall) {
  InFreshProcess([] {
    HobListMemory list = {EndOfHobList()};
    HobRig rig;
    EXPECT_EQ(GetHobList(), nullptr);
    EXPECT_EQ(GetHobList(), nullptr);
    const std::string twice = StatusReport("Not Found", 0) + EmptyCacheReport(0);
    EXPECT_EQ(rig.Com1Text(), twice + twice);

    rig.SetUefiConfigurationTable({HobListEntry(list.start())});
    EXPECT_EQ(GetHobList(), list.start());
    EXPECT_EQ(rig.Com1Text(), twice + twice) << "no report once found";
  });
}

// GetFirstGuidHob while no list is known: both reports of GetHobList, then the walk's own.
TEST(GetHobList, FirstGuidHobWithoutAListReportsThreeTimes) {
  InFreshProcess([] {
    HobRig rig;
    EXPECT_EQ(GetFirstGuidHob(&kTscFrequencyGuid), nullptr);
    EXPECT_EQ(rig.Com1Text(),
              StatusReport("Not Found", 0) + EmptyCacheReport(0) + HobStartReport());
    EXPECT_EQ(rig.machine().post_codes().bytes(), (std::vector<uint8_t>(3, 0xD2)));
  });
}

// --- The constructor ---

TEST(SmmHobLibConstructor, CachesTheListAndRegistersTheEndOfDxeCallback) {
  InFreshProcess([] {
    HobListMemory list = {EndOfHobList()};
    HobRig rig;
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});

    EXPECT_EQ(SmmHobLibConstructor(nullptr, nullptr), kSuccess);
    ASSERT_EQ(rig.notify_calls().size(), 1u);
    const NotifyCall& call = rig.notify_calls()[0];
    EXPECT_EQ(call.protocol, kSmmEndOfDxeProtocolGuid);
    EXPECT_EQ(call.function, &SmmHobLibEndOfDxeCallback);
    EXPECT_NE(call.registration, nullptr);
    EXPECT_EQ(call.registration_value, nullptr) << "the registration word is NULL at load";

    rig.SetUefiConfigurationTable({});
    EXPECT_EQ(GetHobList(), list.start()) << "cached by the constructor";
    EXPECT_EQ(rig.Com1Text(), "");
  });
}

struct RegistrationRow {
  const char* name;
  EFI_STATUS status;
  const char* status_name;  // empty: not an error, so no report
};

void PrintTo(const RegistrationRow& row, std::ostream* out) { *out << row.name; }

class SmmHobLibConstructorRegistration : public ::testing::TestWithParam<RegistrationRow> {};

// The registration's status is the constructor's, reported when it is an error.
TEST_P(SmmHobLibConstructorRegistration, ReturnsTheRegistrationsStatus) {
  const RegistrationRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory list = {EndOfHobList()};
    HobRig rig(Answering(row.status, kSuccess));
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});

    EXPECT_EQ(SmmHobLibConstructor(nullptr, nullptr), row.status);
    EXPECT_EQ(rig.notify_calls().size(), 1u);
    const std::string expected =
        std::string(row.status_name).empty() ? "" : StatusReport(row.status_name, 1);
    EXPECT_EQ(rig.Com1Text(), expected);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SmmHobLibConstructorRegistration,
    ::testing::Values(RegistrationRow{"Success", kSuccess, ""},
                      RegistrationRow{"Warning", kWarnStaleData, ""},
                      RegistrationRow{"InvalidParameter", kInvalidParameter, "Invalid Parameter"},
                      RegistrationRow{"DeviceError", kDeviceError, "Device Error"}),
    [](const ::testing::TestParamInfo<RegistrationRow>& info) { return info.param.name; });

// With gSmst NULL nothing is called through it: the constructor reports EFI_UNSUPPORTED as a
// failed registration and still caches the list.
TEST(SmmHobLibConstructor, WithoutSmmServicesReportsUnsupported) {
  InFreshProcess([] {
    HobListMemory list = {EndOfHobList()};
    HobRig rig(SmmServices(false));
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});

    EXPECT_EQ(SmmHobLibConstructor(nullptr, nullptr), kUnsupported);
    EXPECT_TRUE(rig.notify_calls().empty());
    EXPECT_EQ(rig.Com1Text(), StatusReport("Unsupported", 1));
    rig.SetUefiConfigurationTable({});
    EXPECT_EQ(GetHobList(), list.start());
  });
}

// --- The destructor ---

struct CancellationRow {
  const char* name;
  EFI_STATUS status;
  const char* status_name;  // empty: not an error, so no report
};

void PrintTo(const CancellationRow& row, std::ostream* out) { *out << row.name; }

class SmmHobLibDestructorCancellation : public ::testing::TestWithParam<CancellationRow> {};

// The destructor hands the registration word back with a NULL function, reports a failing
// cancellation and returns EFI_SUCCESS whatever it answered.
TEST_P(SmmHobLibDestructorCancellation, CancelsWithTheRegistrationWord) {
  const CancellationRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory list = {EndOfHobList()};
    HobRig rig(Answering(kSuccess, row.status));
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});
    ASSERT_EQ(SmmHobLibConstructor(nullptr, nullptr), kSuccess);

    EXPECT_EQ(SmmHobLibDestructor(nullptr, nullptr), kSuccess);
    ASSERT_EQ(rig.notify_calls().size(), 2u);
    const NotifyCall& registration = rig.notify_calls()[0];
    const NotifyCall& cancellation = rig.notify_calls()[1];
    EXPECT_EQ(cancellation.protocol, kSmmEndOfDxeProtocolGuid);
    EXPECT_EQ(cancellation.function, nullptr);
    EXPECT_EQ(cancellation.registration, registration.registration);
    EXPECT_NE(cancellation.registration_value, nullptr) << "the word the registration wrote";
    const std::string expected =
        std::string(row.status_name).empty() ? "" : StatusReport(row.status_name, 2);
    EXPECT_EQ(rig.Com1Text(), expected);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SmmHobLibDestructorCancellation,
    ::testing::Values(CancellationRow{"Success", kSuccess, ""},
                      CancellationRow{"NotFound", kNotFound, "Not Found"},
                      CancellationRow{"InvalidParameter", kInvalidParameter, "Invalid Parameter"},
                      CancellationRow{"DeviceError", kDeviceError, "Device Error"}),
    [](const ::testing::TestParamInfo<CancellationRow>& info) { return info.param.name; });

TEST(SmmHobLibDestructor, WithoutSmmServicesHasNothingToCancel) {
  InFreshProcess([] {
    HobRig rig(SmmServices(false));
    EXPECT_EQ(SmmHobLibDestructor(nullptr, nullptr), kSuccess);
    EXPECT_TRUE(rig.notify_calls().empty());
    EXPECT_EQ(rig.Com1Text(), "");
  });
}

// --- The End-of-DXE callback ---

TEST(SmmHobLibEndOfDxeCallback, TakesTheFirstHobListOfTheSmmTable) {
  InFreshProcess([] {
    HobListMemory boot_list(ListWithFrequency(1'000'000'000));
    HobListMemory smm_list(ListWithFrequency(2'000'000'000));
    HobListMemory second_smm_list(ListWithFrequency(3'000'000'000));
    HobRig rig;
    rig.SetUefiConfigurationTable({HobListEntry(boot_list.start())});
    ASSERT_EQ(SmmHobLibConstructor(nullptr, nullptr), kSuccess);
    ASSERT_EQ(GetFirstGuidHob(&kTscFrequencyGuid), boot_list.hob(1));

    rig.SetSmmConfigurationTable({EntryOf(kOtherGuid, &g_other_table),
                                  HobListEntry(smm_list.start()),
                                  HobListEntry(second_smm_list.start())});
    EXPECT_EQ(SignalEndOfDxe(), kSuccess);
    EXPECT_EQ(GetHobList(), smm_list.start());
    EXPECT_EQ(smm_list.Describe(GetFirstGuidHob(&kTscFrequencyGuid)), HobIndex(1));
    EXPECT_EQ(rig.Com1Text(), "");
  });
}

TEST(SmmHobLibEndOfDxeCallback, EveryRunSearchesAgain) {
  InFreshProcess([] {
    HobListMemory boot_list = {EndOfHobList()};
    HobListMemory first_smm_list = {EndOfHobList()};
    HobListMemory second_smm_list = {EndOfHobList()};
    HobRig rig;
    rig.SetUefiConfigurationTable({HobListEntry(boot_list.start())});
    rig.SetSmmConfigurationTable({HobListEntry(first_smm_list.start())});
    ASSERT_EQ(SignalEndOfDxe(), kSuccess);
    ASSERT_EQ(GetHobList(), first_smm_list.start());

    rig.SetSmmConfigurationTable({HobListEntry(second_smm_list.start())});
    EXPECT_EQ(SignalEndOfDxe(), kSuccess);
    EXPECT_EQ(GetHobList(), second_smm_list.start());

    rig.SetSmmConfigurationTable({});
    EXPECT_EQ(SignalEndOfDxe(), kSuccess);
    EXPECT_EQ(GetHobList(), nullptr) << "the cache is emptied first";
    EXPECT_EQ(rig.Com1Text(), EmptyCacheReport(1) + EmptyCacheReport(0));
  });
}

struct NoSmmListRow {
  const char* name;
  bool smm_services;
  bool other_entry;  // the SMM table holds another entry; else it is empty
};

void PrintTo(const NoSmmListRow& row, std::ostream* out) { *out << row.name; }

class SmmHobLibEndOfDxeCallbackWithoutAList : public ::testing::TestWithParam<NoSmmListRow> {};

// Without a HOB list in the SMM table the callback reports the empty cache and succeeds. From then
// on an empty cache is never filled from the UEFI configuration table, though it holds a list:
// after End of DXE that table lies in memory the OS will own.
TEST_P(SmmHobLibEndOfDxeCallbackWithoutAList, LeavesTheCacheEmptyForGood) {
  const NoSmmListRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory boot_list(ListWithFrequency(1'000'000'000));
    HobRig rig(SmmServices(row.smm_services));
    rig.SetUefiConfigurationTable({HobListEntry(boot_list.start())});
    if (row.other_entry) rig.SetSmmConfigurationTable({EntryOf(kOtherGuid, &g_other_table)});
    ASSERT_EQ(GetHobList(), boot_list.start());

    EXPECT_EQ(SignalEndOfDxe(), kSuccess);
    EXPECT_EQ(rig.Com1Text(), EmptyCacheReport(1));

    EXPECT_EQ(GetHobList(), nullptr);
    EXPECT_EQ(rig.Com1Text(), EmptyCacheReport(1) + EmptyCacheReport(0))
        << "no lookup, so no status line";
    EXPECT_EQ(GetFirstGuidHob(&kTscFrequencyGuid), nullptr);
    EXPECT_EQ(rig.Com1Text(),
              EmptyCacheReport(1) + EmptyCacheReport(0) + EmptyCacheReport(0) + HobStartReport());
  });
}

INSTANTIATE_TEST_SUITE_P(SmmTables, SmmHobLibEndOfDxeCallbackWithoutAList,
                         ::testing::Values(NoSmmListRow{"EmptySmmTable", true, false},
                                           NoSmmListRow{"OnlyAnotherEntry", true, true},
                                           NoSmmListRow{"NoSmmServices", false, false}),
                         [](const ::testing::TestParamInfo<NoSmmListRow>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace hob_test
