// Bad arguments to each emulated service: the UEFI 2.x / PI 1.x status, and nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "Emulator/Services/Guid.h"
#include "Emulator/Services/Services.h"
#include "Tests/Services/ServiceCallRig.h"
#include "Tests/Support/FullPools.h"

namespace emu {
namespace {

using Context = CallContext;

// Serves only as an interface pointer to install; its value is not used in the cases.
int g_interface = 0;
int g_stranger = 0;  // an address that no service gave

// One PCI node and the end of the path.
constexpr uint8_t kDevicePath[] = {0x01, 0x01, 6, 0, 0x00, 0x1F, 0x7F, 0xFF, 4, 0};
// A node that claims less than its own header: a walk of it would never move on.
constexpr uint8_t kStuckDevicePath[] = {0x01, 0x01, 0, 0, 0x7F, 0xFF, 4, 0};
// Outside every memory the platform knows: the platform may not walk it.
uint8_t g_device_path[sizeof(kDevicePath)];

// A non-null function makes SmmRegisterProtocolNotify register; the cancel cases pass null in its
// place.
EFI_STATUS EFIAPI IgnoringNotify(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }

// The 32-bit field a caller passes for an enumeration, whether or not an enumerator names it.
template <typename Enum>
Enum FromBits(uint32_t bits) {
  static_assert(sizeof(Enum) == sizeof(bits));
  Enum value;
  // Copying the bytes gives the enumeration values such as 0x6FFFFFFF that no enumerator names,
  // which a cast need not do with a defined result.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// One row of the table: a call with a bad argument, or in a state that forbids it, and what must
// come of it. The test compares the platform before and after `call`, then checks the status, the
// outputs and the last entry of the service log.
struct BadArgumentCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  const char* service;  // as logged
  EFI_STATUS status;
  // Made before the snapshot; may be empty.
  std::function<void(Services&, Context&)> prepare;
  // Works on a copy of the prepared context. It must leave `prepared` as it was, which the test
  // checks for every row.
  std::function<EFI_STATUS(Services&, Context&)> call;
  // The outputs that the status writes; empty when it writes none, so that `out` and `handle`
  // keep what they held.
  std::function<void(Services&, const Context&)> outputs = {};
};

EFI_BOOT_SERVICES* Bs(Services& services) { return services.system_table()->BootServices; }

// A copy of `bytes` in boot-services pool, where the platform reads what a caller hands in.
template <size_t N>
void* InPool(Services& services, const uint8_t (&bytes)[N]) {
  void* block = nullptr;
  EXPECT_EQ(Bs(services)->AllocatePool(EfiBootServicesData, N, &block), EFI_SUCCESS);
  if (block != nullptr) std::memcpy(block, bytes, N);
  return block;
}
EFI_SMM_ACCESS2_PROTOCOL* Access(Services& services) { return services.smm_access2(); }
EFI_SMM_BASE2_PROTOCOL* Base(Services& services) { return services.smm_base2(); }

// A pool allocation of `type`, which the pool service refuses.
BadArgumentCase PoolType(const char* label, bool smm, uint32_t type) {
  // No outputs are given, so the test also checks that the refused allocation leaves `out`
  // unwritten.
  return {label,
          smm ? "SmmAllocatePool" : "AllocatePool",
          EFI_INVALID_PARAMETER,
          {},
          [smm, type](Services& s, Context& c) {
            const EFI_ALLOCATE_POOL allocate =
                smm ? s.smst()->SmmAllocatePool : Bs(s)->AllocatePool;
            // The size and the buffer pointer are good, so the type alone can cause the refusal.
            // 0x6FFFFFFF is the last value below the OEM range, which starts at 0x70000000.
            return allocate(FromBits<EFI_MEMORY_TYPE>(type), 16, &c.out);
          }};
}

// Serves both as preparation and as the call under test. Run a second time on the same context, it
// meets the protocol already on the handle that the first run left in `handle`.
EFI_STATUS SmmInstall(Services& s, Context& c) {
  return s.smst()->SmmInstallProtocolInterface(&c.handle, &c.guid, EFI_NATIVE_INTERFACE,
                                               &g_interface);
}

// A failed ASSERT returns only from this helper, so a preparation that calls it goes on to its
// next statement.
void PrepareBootBlock(Services& s, Context& c) {
  ASSERT_EQ(Bs(s)->AllocatePool(EfiBootServicesData, 32, &c.prepared), EFI_SUCCESS);
}

// Uses a runtime type because the SMM pool refuses boot-services types, as a row of the table
// checks.
void PrepareSmmBlock(Services& s, Context& c) {
  ASSERT_EQ(s.smst()->SmmAllocatePool(EfiRuntimeServicesData, 32, &c.prepared), EFI_SUCCESS);
}

// Leaves the registration key in `prepared`, where the rows take it as the key to search with or
// to cancel.
void PrepareRegistration(Services& s, Context& c) {
  ASSERT_EQ(s.smst()->SmmRegisterProtocolNotify(&c.guid, IgnoringNotify, &c.prepared), EFI_SUCCESS);
}

// For the locate calls that end in EFI_NOT_FOUND: the interface output is set to null, so the
// default check that `out` is unwritten would fail for them.
void ExpectNoInterface(Services&, const Context& c) { EXPECT_EQ(c.out, nullptr); }

const BadArgumentCase kCases[] = {
    // UEFI 2.x, AllocatePool.
    {"AllocatePool_NullBuffer",
     "AllocatePool",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Bs(s)->AllocatePool(EfiBootServicesData, 8, nullptr); }},
    PoolType("AllocatePool_MaxMemoryType", false, EfiMaxMemoryType),
    PoolType("AllocatePool_LastReservedType", false, 0x6FFFFFFF),
    PoolType("AllocatePool_PersistentMemory", false, EfiPersistentMemory),
    PoolType("AllocatePool_UnacceptedMemory", false, EfiUnacceptedMemoryType),
    // UEFI 2.x, FreePool: Buffer was invalid.
    {"FreePool_Null",
     "FreePool",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Bs(s)->FreePool(nullptr); }},
    {"FreePool_NeverAllocated",
     "FreePool",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Bs(s)->FreePool(&g_stranger); }},
    {"FreePool_InsideABlock", "FreePool", EFI_INVALID_PARAMETER, PrepareBootBlock,
     [](Services& s, Context& c) {
       return Bs(s)->FreePool(static_cast<uint8_t*>(c.prepared) + 8);
     }},
    {"FreePool_FreedAlready", "FreePool", EFI_INVALID_PARAMETER,
     [](Services& s, Context& c) {
       PrepareBootBlock(s, c);
       ASSERT_EQ(Bs(s)->FreePool(c.prepared), EFI_SUCCESS);
     },
     [](Services& s, Context& c) { return Bs(s)->FreePool(c.prepared); }},
    {"FreePool_SmmBlock", "FreePool", EFI_INVALID_PARAMETER, PrepareSmmBlock,
     [](Services& s, Context& c) { return Bs(s)->FreePool(c.prepared); }},
    {"FreePool_SystemTable",
     "FreePool",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Bs(s)->FreePool(s.system_table()); }},
    // UEFI 2.x, LocateProtocol.
    {"LocateProtocol_NullProtocol",
     "LocateProtocol",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) { return Bs(s)->LocateProtocol(nullptr, nullptr, &c.out); }},
    {"LocateProtocol_NullInterface",
     "LocateProtocol",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) {
       EFI_GUID guid = kSmmBase2ProtocolGuid;
       return Bs(s)->LocateProtocol(&guid, nullptr, nullptr);
     }},
    {"LocateProtocol_NotARegistration",
     "LocateProtocol",
     EFI_NOT_FOUND,
     {},
     [](Services& s, Context& c) {
       c.guid = kSmmBase2ProtocolGuid;
       return Bs(s)->LocateProtocol(&c.guid, &g_stranger, &c.out);
     },
     ExpectNoInterface},
    // UEFI 2.x, InstallMultipleProtocolInterfaces.
    {"InstallMultipleProtocolInterfaces_NullHandle",
     "InstallMultipleProtocolInterfaces",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return Bs(s)->InstallMultipleProtocolInterfaces(nullptr, &c.guid, &g_interface, nullptr);
     }},
    {"InstallMultipleProtocolInterfaces_NotAHandle", "InstallMultipleProtocolInterfaces",
     EFI_INVALID_PARAMETER, [](Services&, Context& c) { c.handle = &g_stranger; },
     [](Services& s, Context& c) {
       return Bs(s)->InstallMultipleProtocolInterfaces(&c.handle, &c.guid, &g_interface, nullptr);
     }},
    {"InstallMultipleProtocolInterfaces_AlreadyOnTheHandle", "InstallMultipleProtocolInterfaces",
     EFI_INVALID_PARAMETER,
     [](Services& s, Context& c) {
       ASSERT_EQ(
           Bs(s)->InstallMultipleProtocolInterfaces(&c.handle, &c.guid, &g_interface, nullptr),
           EFI_SUCCESS);
     },
     [](Services& s, Context& c) {
       return Bs(s)->InstallMultipleProtocolInterfaces(&c.handle, &c.other, &g_interface, &c.guid,
                                                       &g_interface, nullptr);
     }},
    {"InstallMultipleProtocolInterfaces_OneGuidTwice",
     "InstallMultipleProtocolInterfaces",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return Bs(s)->InstallMultipleProtocolInterfaces(&c.handle, &c.guid, &g_interface, &c.guid,
                                                       &g_stranger, nullptr);
     }},
    {"InstallMultipleProtocolInterfaces_DevicePathPresent", "InstallMultipleProtocolInterfaces",
     EFI_ALREADY_STARTED,
     [](Services& s, Context& c) {
       EFI_HANDLE first = nullptr;
       ASSERT_EQ(Bs(s)->InstallMultipleProtocolInterfaces(&first, &c.device_path,
                                                          InPool(s, kDevicePath), nullptr),
                 EFI_SUCCESS);
       c.prepared = InPool(s, kDevicePath);
     },
     [](Services& s, Context& c) {
       return Bs(s)->InstallMultipleProtocolInterfaces(&c.handle, &c.guid, &g_interface,
                                                       &c.device_path, c.prepared, nullptr);
     }},
    // A device path is read only as far as memory the platform knows holds it.
    {"InstallMultipleProtocolInterfaces_DevicePathOutsideThePlatform",
     "InstallMultipleProtocolInterfaces",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return Bs(s)->InstallMultipleProtocolInterfaces(&c.handle, &c.guid, &g_interface,
                                                       &c.device_path, g_device_path, nullptr);
     }},
    {"InstallMultipleProtocolInterfaces_DevicePathNodeShorterThanItsHeader",
     "InstallMultipleProtocolInterfaces", EFI_INVALID_PARAMETER,
     [](Services& s, Context& c) { c.prepared = InPool(s, kStuckDevicePath); },
     [](Services& s, Context& c) {
       return Bs(s)->InstallMultipleProtocolInterfaces(&c.handle, &c.guid, &g_interface,
                                                       &c.device_path, c.prepared, nullptr);
     }},
    // PI 1.x, SmmAllocatePool: SMRAM pool is runtime-services pool.
    {"SmmAllocatePool_NullBuffer",
     "SmmAllocatePool",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) {
       return s.smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, nullptr);
     }},
    PoolType("SmmAllocatePool_BootServicesData", true, EfiBootServicesData),
    PoolType("SmmAllocatePool_MaxMemoryType", true, EfiMaxMemoryType),
    PoolType("SmmAllocatePool_OemType", true, 0x70000000),
    // PI 1.x, SmmFreePool.
    {"SmmFreePool_Null",
     "SmmFreePool",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return s.smst()->SmmFreePool(nullptr); }},
    {"SmmFreePool_NeverAllocated",
     "SmmFreePool",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return s.smst()->SmmFreePool(s.smst()); }},
    {"SmmFreePool_BootBlock", "SmmFreePool", EFI_INVALID_PARAMETER, PrepareBootBlock,
     [](Services& s, Context& c) { return s.smst()->SmmFreePool(c.prepared); }},
    {"SmmFreePool_FreedAlready", "SmmFreePool", EFI_INVALID_PARAMETER,
     [](Services& s, Context& c) {
       PrepareSmmBlock(s, c);
       ASSERT_EQ(s.smst()->SmmFreePool(c.prepared), EFI_SUCCESS);
     },
     [](Services& s, Context& c) { return s.smst()->SmmFreePool(c.prepared); }},
    // PI 1.x, SmmInstallProtocolInterface, after UEFI InstallProtocolInterface.
    {"SmmInstallProtocolInterface_NullHandle",
     "SmmInstallProtocolInterface",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return s.smst()->SmmInstallProtocolInterface(nullptr, &c.guid, EFI_NATIVE_INTERFACE,
                                                    &g_interface);
     }},
    {"SmmInstallProtocolInterface_NullProtocol",
     "SmmInstallProtocolInterface",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return s.smst()->SmmInstallProtocolInterface(&c.handle, nullptr, EFI_NATIVE_INTERFACE,
                                                    &g_interface);
     }},
    {"SmmInstallProtocolInterface_NotNative",
     "SmmInstallProtocolInterface",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return s.smst()->SmmInstallProtocolInterface(&c.handle, &c.guid,
                                                    FromBits<EFI_INTERFACE_TYPE>(1), &g_interface);
     }},
    {"SmmInstallProtocolInterface_AlreadyOnTheHandle", "SmmInstallProtocolInterface",
     EFI_INVALID_PARAMETER,
     [](Services& s, Context& c) { ASSERT_EQ(SmmInstall(s, c), EFI_SUCCESS); }, SmmInstall},
    {"SmmInstallProtocolInterface_BootHandle", "SmmInstallProtocolInterface", EFI_INVALID_PARAMETER,
     [](Services& s, Context& c) { c.handle = s.boot_handles().entries().at(0).handle; },
     SmmInstall},
    // PI 1.x, SmmLocateProtocol, after UEFI LocateProtocol.
    {"SmmLocateProtocol_NullProtocol",
     "SmmLocateProtocol",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) { return s.smst()->SmmLocateProtocol(nullptr, nullptr, &c.out); }},
    {"SmmLocateProtocol_NullInterface", "SmmLocateProtocol", EFI_INVALID_PARAMETER,
     [](Services& s, Context& c) { ASSERT_EQ(SmmInstall(s, c), EFI_SUCCESS); },
     [](Services& s, Context& c) {
       return s.smst()->SmmLocateProtocol(&c.guid, nullptr, nullptr);
     }},
    {"SmmLocateProtocol_NotARegistration", "SmmLocateProtocol", EFI_NOT_FOUND,
     [](Services& s, Context& c) { ASSERT_EQ(SmmInstall(s, c), EFI_SUCCESS); },
     [](Services& s, Context& c) {
       return s.smst()->SmmLocateProtocol(&c.guid, &g_stranger, &c.out);
     },
     ExpectNoInterface},
    {"SmmLocateProtocol_RegistrationOfAnotherProtocol", "SmmLocateProtocol", EFI_NOT_FOUND,
     [](Services& s, Context& c) {
       ASSERT_EQ(s.smst()->SmmRegisterProtocolNotify(&c.other, IgnoringNotify, &c.prepared),
                 EFI_SUCCESS);
       ASSERT_EQ(SmmInstall(s, c), EFI_SUCCESS);
     },
     [](Services& s, Context& c) {
       return s.smst()->SmmLocateProtocol(&c.guid, c.prepared, &c.out);
     },
     ExpectNoInterface},
    {"SmmLocateProtocol_NothingNewForTheRegistration", "SmmLocateProtocol", EFI_NOT_FOUND,
     [](Services& s, Context& c) {
       ASSERT_EQ(SmmInstall(s, c), EFI_SUCCESS);
       PrepareRegistration(s, c);
     },
     [](Services& s, Context& c) {
       return s.smst()->SmmLocateProtocol(&c.guid, c.prepared, &c.out);
     },
     ExpectNoInterface},
    // PI 1.x, SmmRegisterProtocolNotify.
    {"SmmRegisterProtocolNotify_NullProtocol",
     "SmmRegisterProtocolNotify",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return s.smst()->SmmRegisterProtocolNotify(nullptr, IgnoringNotify, &c.out);
     }},
    {"SmmRegisterProtocolNotify_NullRegistration",
     "SmmRegisterProtocolNotify",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return s.smst()->SmmRegisterProtocolNotify(&c.guid, IgnoringNotify, nullptr);
     }},
    {"SmmRegisterProtocolNotify_CancelNullRegistration", "SmmRegisterProtocolNotify",
     EFI_INVALID_PARAMETER, PrepareRegistration,
     [](Services& s, Context& c) {
       return s.smst()->SmmRegisterProtocolNotify(&c.guid, nullptr, nullptr);
     }},
    {"SmmRegisterProtocolNotify_CancelNotARegistration", "SmmRegisterProtocolNotify", EFI_NOT_FOUND,
     PrepareRegistration,
     [](Services& s, Context& c) {
       c.out = &g_stranger;
       return s.smst()->SmmRegisterProtocolNotify(&c.guid, nullptr, &c.out);
     },
     [](Services&, const Context& c) { EXPECT_EQ(c.out, &g_stranger); }},
    {"SmmRegisterProtocolNotify_CancelAnotherProtocolsRegistration", "SmmRegisterProtocolNotify",
     EFI_NOT_FOUND, PrepareRegistration,
     [](Services& s, Context& c) {
       return s.smst()->SmmRegisterProtocolNotify(&c.other, nullptr, &c.prepared);
     }},
    // PI 1.x, EFI_SMM_BASE2_PROTOCOL.
    {"GetSmstLocation_NullThis",
     "GetSmstLocation",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       return Base(s)->GetSmstLocation(nullptr, reinterpret_cast<EFI_SMM_SYSTEM_TABLE2**>(&c.out));
     }},
    {"GetSmstLocation_NullSmst",
     "GetSmstLocation",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Base(s)->GetSmstLocation(Base(s), nullptr); }},
    {"InSmm_NullInSmram",
     "InSmm",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Base(s)->InSmm(Base(s), nullptr); }},
    // PI 1.x, EFI_SMM_ACCESS2_PROTOCOL.
    {"GetCapabilities_NullThis",
     "GetCapabilities",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       c.size = sizeof(c.map);
       return Access(s)->GetCapabilities(nullptr, &c.size, c.map);
     },
     [](Services&, const Context& c) { EXPECT_EQ(c.size, sizeof(c.map)); }},
    {"GetCapabilities_NullSize",
     "GetCapabilities",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) { return Access(s)->GetCapabilities(Access(s), nullptr, c.map); }},
    {"GetCapabilities_NullMapLargeEnough",
     "GetCapabilities",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context& c) {
       c.size = sizeof(c.map);
       return Access(s)->GetCapabilities(Access(s), &c.size, nullptr);
     },
     [](Services&, const Context& c) { EXPECT_EQ(c.size, sizeof(c.map)); }},
    {"GetCapabilities_MapTooSmall",
     "GetCapabilities",
     EFI_BUFFER_TOO_SMALL,
     {},
     [](Services& s, Context& c) {
       c.size = 2 * sizeof(EFI_SMRAM_DESCRIPTOR) - 1;
       return Access(s)->GetCapabilities(Access(s), &c.size, c.map);
     },
     [](Services&, const Context& c) { EXPECT_EQ(c.size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR)); }},
    {"Open_NullThis",
     "Open",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Access(s)->Open(nullptr); }},
    {"Open_Locked", "Open", EFI_DEVICE_ERROR,
     [](Services& s, Context&) { ASSERT_EQ(Access(s)->Lock(Access(s)), EFI_SUCCESS); },
     [](Services& s, Context&) { return Access(s)->Open(Access(s)); }},
    {"Close_NullThis",
     "Close",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Access(s)->Close(nullptr); }},
    {"Lock_NullThis",
     "Lock",
     EFI_INVALID_PARAMETER,
     {},
     [](Services& s, Context&) { return Access(s)->Lock(nullptr); }},
};

class BadArgument : public ServiceCallTest<BadArgumentCase> {
 protected:
  void SetUp() override {
    std::memcpy(g_device_path, kDevicePath, sizeof(kDevicePath));
    ServiceCallTest::SetUp();
  }
};

TEST_P(BadArgument, AnswersItsStatusAndChangesNothing) {
  const BadArgumentCase& row = GetParam();
  // Taken once the row's preparation is done, so blocks, handles and registrations made there
  // count as the state to keep.
  const PlatformSnapshot before = TakeSnapshot(services_);

  // The call works on a copy, so `context_` keeps the earlier values of `prepared` and `handle`
  // for the comparisons below.
  Context call = context_;
  EXPECT_EQ(row.call(services_, call), row.status);
  EXPECT_EQ(TakeSnapshot(services_), before);
  EXPECT_EQ(call.prepared, context_.prepared);
  if (row.outputs) {
    // A row's own check replaces both default checks, on `out` and on `handle`.
    row.outputs(services_, call);
  } else {
    EXPECT_EQ(call.out, kUnwritten);
    EXPECT_EQ(call.handle, context_.handle);
  }
  // Holds for every row, including those with their own outputs check.
  EXPECT_TRUE(call.MapUnwritten());
  // Fatal on failure, because back() on an empty log is undefined.
  ASSERT_FALSE(services_.calls().empty());
  // Preparation calls may stand earlier in the log. The last entry has to be the refused call, so
  // refusals are logged too, with the status they returned.
  EXPECT_EQ(services_.calls().back().service, row.service);
  EXPECT_EQ(services_.calls().back().status, row.status);
}

INSTANTIATE_TEST_SUITE_P(EveryService, BadArgument, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadArgumentCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(BadArguments, TheCasesCoverEveryServiceThatTakesFaults) {
  std::set<std::string> covered;
  for (const BadArgumentCase& row : kCases) covered.insert(row.service);
  for (const std::string name : gBoardServiceNames) {
    EXPECT_TRUE(covered.count(name)) << name;
  }
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

using emu::testing::FillBootPool;
using emu::testing::FillSmram;

// A service whose own reservation (a handle, a registration) finds its pool full answers
// EFI_OUT_OF_RESOURCES and changes nothing, on the image's stack as on the host's: nothing throws.
TEST(FullPools, AReservationInsideAServiceAnswersOutOfResourcesAndChangesNothing) {
  Services services;
  FillSmram(services);
  FillBootPool(services);
  const PlatformSnapshot before = TakeSnapshot(services);
  CallContext call;
  EXPECT_EQ(services.smst()->SmmRegisterProtocolNotify(&call.guid, &IgnoringNotify, &call.out),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(call.out, kUnwritten);
  EXPECT_EQ(services.smst()->SmmInstallProtocolInterface(&call.handle, &call.guid,
                                                         EFI_NATIVE_INTERFACE, &g_interface),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs(services)->InstallMultipleProtocolInterfaces(&call.handle, &call.guid, &g_interface,
                                                            nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(call.handle, nullptr);
  EXPECT_EQ(TakeSnapshot(services), before);
  // On a handle that exists no reservation is needed, and the installation is made.
  EFI_HANDLE existing = services.boot_handles().entries().at(0).handle;
  EXPECT_EQ(
      Bs(services)->InstallMultipleProtocolInterfaces(&existing, &call.guid, &g_interface, nullptr),
      EFI_SUCCESS);
}

}  // namespace
}  // namespace emu
