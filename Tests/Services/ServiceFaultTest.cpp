// Faults injected into each platform service through its table: an error changes nothing and is
// answered; a warning lets the call do its work and is answered instead of the call's success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Emulator/Services/Guid.h"
#include "Emulator/Services/Services.h"
#include "Tests/Services/ServiceCallRig.h"

namespace emu {
namespace {

// Same value as the context's default guid, so the entries that the checks expect match what a
// call installs through c.guid.
constexpr EFI_GUID kGuidA = kCallGuid;
// WithoutAFaultTheCallSucceeds expects EFI_SUCCESS from each row, so this status can only come
// from the injected fault.
constexpr EFI_STATUS kInjectedError = EFI_DEVICE_ERROR;
// A UEFI warning is nonzero with the high bit clear, so it is neither EFI_SUCCESS nor an error by
// EFI_ERROR.
constexpr EFI_STATUS kInjectedWarning = EFI_WARN_STALE_DATA;

// Global because a notify function gets no argument that could lead back to the test; SetUp resets
// it.
unsigned g_notifications = 0;

EFI_STATUS EFIAPI CountingNotify(const EFI_GUID*, VOID*, EFI_HANDLE) {
  ++g_notifications;
  return EFI_SUCCESS;
}

int g_interface = 0;

using Context = CallContext;

// Everything a call might change in the platform, and the notifications run so far.
struct Snapshot {
  // Holding the count beside the platform state catches a notification that ran and left no trace
  // in the platform's own lists.
  PlatformSnapshot platform;
  unsigned notified;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(Services& services) { return {TakeSnapshot(services), g_notifications}; }

// One row of the table. The label becomes the test's name, so it must be unique and made of
// letters, digits and underscores; the service is the key under which the fault is armed. Two rows
// share SmmRegisterProtocolNotify, once to register and once to cancel.
struct ServiceCase {
  const char* label;
  const char* service;
  // Made before the fault is armed; may be empty.
  std::function<void(Services&, Context&)> prepare;
  // Must keep its outputs in the Context it is given: the error test passes a copy and then looks
  // there for anything written.
  std::function<EFI_STATUS(Services&, Context&)> call;
  // What the call leaves behind when it goes through.
  std::function<void(Services&, const Context&)> expect_done;
};

EFI_BOOT_SERVICES* Bs(Services& services) { return services.system_table()->BootServices; }

// The preparations and checks return void because ASSERT_* needs that. A fatal failure in a
// preparation happens during SetUp, after which gtest skips the test body; one in a check only
// ends that check.
const ServiceCase kCases[] = {
    {"AllocatePool",
     "AllocatePool",
     {},
     [](Services& s, Context& c) {
       return Bs(s)->AllocatePool(EfiRuntimeServicesData, 24, &c.out);
     },
     [](Services& s, const Context& c) {
       ASSERT_EQ(s.boot_pool().size(), 1u);
       EXPECT_EQ(s.boot_pool()[0].size, 24u);
       EXPECT_EQ(s.boot_pool()[0].address, reinterpret_cast<uint64_t>(c.out));
     }},
    {"FreePool", "FreePool",
     [](Services& s, Context& c) {
       // The block goes to prepared and not to out, which the error test expects to be still
       // unwritten.
       ASSERT_EQ(Bs(s)->AllocatePool(EfiBootServicesData, 24, &c.prepared), EFI_SUCCESS);
     },
     [](Services& s, Context& c) { return Bs(s)->FreePool(c.prepared); },
     [](Services& s, const Context&) { EXPECT_TRUE(s.boot_pool().empty()); }},
    {"LocateProtocol",
     "LocateProtocol",
     {},
     [](Services& s, Context& c) {
       // The platform installs this protocol itself, so the row needs no preparation.
       c.guid = kSmmAccess2ProtocolGuid;
       return Bs(s)->LocateProtocol(&c.guid, nullptr, &c.out);
     },
     [](Services& s, const Context& c) { EXPECT_EQ(c.out, s.smm_access2()); }},
    {"InstallMultipleProtocolInterfaces",
     "InstallMultipleProtocolInterfaces",
     {},
     [](Services& s, Context& c) {
       // The null handle asks for a new one, and the last nullptr ends the list of GUID and
       // interface pairs.
       return Bs(s)->InstallMultipleProtocolInterfaces(&c.handle, &c.guid, &g_interface, nullptr);
     },
     [](Services& s, const Context& c) {
       ASSERT_NE(c.handle, nullptr);
       // The new entry is the last one, after those of the platform's own protocols.
       EXPECT_EQ(s.boot_handles().entries().back(),
                 (ProtocolEntry{kGuidA, c.handle, &g_interface}));
     }},
    {"SmmAllocatePool",
     "SmmAllocatePool",
     {},
     [](Services& s, Context& c) {
       return s.smst()->SmmAllocatePool(EfiRuntimeServicesData, 40, &c.out);
     },
     [](Services& s, const Context& c) {
       ASSERT_EQ(s.smm_pool().size(), 1u);
       EXPECT_EQ(s.smm_pool()[0].address, reinterpret_cast<uint64_t>(c.out));
       EXPECT_TRUE(s.InSmram(reinterpret_cast<uint64_t>(c.out), 40));
     }},
    {"SmmFreePool", "SmmFreePool",
     [](Services& s, Context& c) {
       ASSERT_EQ(s.smst()->SmmAllocatePool(EfiRuntimeServicesData, 40, &c.prepared), EFI_SUCCESS);
     },
     [](Services& s, Context& c) { return s.smst()->SmmFreePool(c.prepared); },
     [](Services& s, const Context&) { EXPECT_TRUE(s.smm_pool().empty()); }},
    {"SmmInstallProtocolInterface", "SmmInstallProtocolInterface",
     [](Services& s, Context& c) {
       // Registering during preparation puts the notification in the snapshot taken before the
       // call, with a count of 0. A failed install must leave that count at 0, a completed one
       // brings it to 1.
       ASSERT_EQ(s.smst()->SmmRegisterProtocolNotify(&c.guid, CountingNotify, &c.prepared),
                 EFI_SUCCESS);
     },
     [](Services& s, Context& c) {
       return s.smst()->SmmInstallProtocolInterface(&c.handle, &c.guid, EFI_NATIVE_INTERFACE,
                                                    &g_interface);
     },
     [](Services& s, const Context& c) {
       ASSERT_NE(c.handle, nullptr);
       EXPECT_EQ(s.smm_handles().entries(),
                 (std::vector<ProtocolEntry>{{kGuidA, c.handle, &g_interface}}));
       EXPECT_EQ(g_notifications, 1u) << "the install ran the notification";
     }},
    {"SmmLocateProtocol", "SmmLocateProtocol",
     [](Services& s, Context&) {
       // Installed through the platform's own entry point, so the lookup is the only service call
       // this row logs.
       ASSERT_EQ(s.InstallSmmProtocol(kGuidA, &g_interface), EFI_SUCCESS);
     },
     [](Services& s, Context& c) { return s.smst()->SmmLocateProtocol(&c.guid, nullptr, &c.out); },
     [](Services&, const Context& c) { EXPECT_EQ(c.out, &g_interface); }},
    {"SmmRegisterProtocolNotify",
     "SmmRegisterProtocolNotify",
     {},
     [](Services& s, Context& c) {
       return s.smst()->SmmRegisterProtocolNotify(&c.guid, CountingNotify, &c.out);
     },
     [](Services& s, const Context& c) {
       ASSERT_EQ(s.smm_notifications().size(), 1u);
       EXPECT_EQ(s.smm_notifications()[0].registration, reinterpret_cast<uint64_t>(c.out));
     }},
    {"SmmRegisterProtocolNotify_Cancel", "SmmRegisterProtocolNotify",
     [](Services& s, Context& c) {
       ASSERT_EQ(s.smst()->SmmRegisterProtocolNotify(&c.guid, CountingNotify, &c.prepared),
                 EFI_SUCCESS);
     },
     [](Services& s, Context& c) {
       // A null function cancels the registration that prepared holds.
       return s.smst()->SmmRegisterProtocolNotify(&c.guid, nullptr, &c.prepared);
     },
     [](Services& s, const Context&) { EXPECT_TRUE(s.smm_notifications().empty()); }},
    {"GetSmstLocation",
     "GetSmstLocation",
     {},
     [](Services& s, Context& c) {
       return s.smm_base2()->GetSmstLocation(s.smm_base2(),
                                             reinterpret_cast<EFI_SMM_SYSTEM_TABLE2**>(&c.out));
     },
     [](Services& s, const Context& c) { EXPECT_EQ(c.out, s.smst()); }},
    {"GetCapabilities",
     "GetCapabilities",
     {},
     [](Services& s, Context& c) {
       // Room for four descriptors while the platform reports two, so a completed call lowers the
       // size from four descriptors to two and a failed one leaves it at four.
       c.size = sizeof(c.map);
       return s.smm_access2()->GetCapabilities(s.smm_access2(), &c.size, c.map);
     },
     [](Services& s, const Context& c) {
       EXPECT_EQ(c.size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
       EXPECT_EQ(c.map[0].PhysicalStart, s.smram_map()[0].PhysicalStart);
     }},
};

class ServiceFault : public ServiceCallTest<ServiceCase> {
 protected:
  void SetUp() override {
    // The count outlives the test before, so it goes back to zero before the base class runs the
    // row's preparation.
    g_notifications = 0;
    ServiceCallTest::SetUp();
  }
};

TEST_P(ServiceFault, AnErrorChangesNothingAndIsAnswered) {
  const ServiceCase& row = GetParam();
  // Taken after the preparation and before the fault is armed, so the later comparisons show the
  // effect of the call alone.
  const Snapshot before = Take(services_);
  // The row sets the size inside its call, so the value to compare with comes from the map and not
  // from context_.
  const UINTN size_before = sizeof(context_.map);
  services_.faults().Fail(row.service, kInjectedError);

  // Works on a copy, which keeps context_ as the reference for the checks below and as a clean
  // start for the second call.
  Context call = context_;
  EXPECT_EQ(row.call(services_, call), kInjectedError);
  EXPECT_EQ(Take(services_), before);
  EXPECT_EQ(call.out, kUnwritten);
  EXPECT_EQ(call.handle, nullptr);
  EXPECT_EQ(call.prepared, context_.prepared);
  if (std::string(row.service) == "GetCapabilities") {
    EXPECT_EQ(call.size, size_before);
  }
  EXPECT_TRUE(call.MapUnwritten());
  // A call that a fault stops is still logged, with the status it answered.
  EXPECT_EQ(services_.calls().back().service, row.service);
  EXPECT_EQ(services_.calls().back().status, kInjectedError);

  // Every call fails, not just the first.
  Context again = context_;
  // Without a call number the fault stays armed, unlike the one in
  // AnNthCallFaultFailsThatCallOnly.
  EXPECT_EQ(row.call(services_, again), kInjectedError);
  EXPECT_EQ(Take(services_), before);
}

TEST_P(ServiceFault, AWarningDoesTheWorkAndIsAnsweredInsteadOfSuccess) {
  const ServiceCase& row = GetParam();
  services_.faults().Fail(row.service, kInjectedWarning);
  EXPECT_EQ(row.call(services_, context_), kInjectedWarning);
  row.expect_done(services_, context_);
  EXPECT_EQ(services_.calls().back().status, kInjectedWarning);
}

TEST_P(ServiceFault, WithoutAFaultTheCallSucceeds) {
  const ServiceCase& row = GetParam();
  EXPECT_EQ(row.call(services_, context_), EFI_SUCCESS);
  row.expect_done(services_, context_);
}

INSTANTIATE_TEST_SUITE_P(EveryService, ServiceFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(ServiceFaults, TheCasesCoverEveryServiceThatTakesFaults) {
  std::set<std::string> covered;
  for (const ServiceCase& row : kCases) covered.insert(row.service);
  // Comparing whole sets works both ways: a listed service without a row fails, and so does a row
  // whose service is not listed.
  EXPECT_EQ(covered,
            std::set<std::string>(std::begin(gBoardServiceNames), std::end(gBoardServiceNames)));
}

TEST(ServiceFaults, AnNthCallFaultFailsThatCallOnly) {
  Services services;
  // Call numbers start at 1, so 2 lets the first allocation through, fails the second and lets the
  // third through.
  services.faults().Fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
  EFI_BOOT_SERVICES* bs = services.system_table()->BootServices;
  VOID* first = nullptr;
  VOID* second = kUnwritten;
  VOID* third = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &first), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &third), EFI_SUCCESS);
  EXPECT_EQ(second, kUnwritten);
  // The failed call left no block, so index 1 is the third call's; the fault counter below still
  // counts all three.
  ASSERT_EQ(services.boot_pool().size(), 2u);
  EXPECT_EQ(services.boot_pool()[1].address, reinterpret_cast<uint64_t>(third));
  EXPECT_EQ(services.faults().calls("AllocatePool"), 3u);
}

// A warning stands in for success only: a call that fails by itself answers its own error.
TEST(ServiceFaults, AWarningDoesNotHideTheCallsOwnError) {
  Services services;
  // Arms the warning for each service, so any answer below other than the warning is the call's
  // own.
  for (const char* name : gBoardServiceNames) services.faults().Fail(name, kInjectedWarning);
  EFI_BOOT_SERVICES* bs = services.system_table()->BootServices;
  EFI_GUID absent = kGuidA;
  VOID* out = nullptr;
  UINTN size = 0;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateProtocol(&absent, nullptr, &out), EFI_NOT_FOUND);
  EXPECT_EQ(services.smm_access2()->GetCapabilities(services.smm_access2(), &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // The needed size is reported along with the error, although a warning was armed.
  EXPECT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(services.smst()->SmmFreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(services.calls().back().status, EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu
