// The platform core's services on a record of small host pools: the UEFI 2.x / PI 1.x status each
// bad argument answers with nothing changed, the SMRAM map and its states, and device paths read
// only as far as the memory they lie in.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreServices.h"
#include "Tests/Core/CoreServicesRig.h"

namespace emu::core_test {
namespace {

int g_interface = 0;
VOID* const kUnwritten = reinterpret_cast<VOID*>(0x5E5E5E5E5E5E5E50);
EFI_STATUS EFIAPI Notify(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }

// One PCI node and the end of the path.
constexpr uint8_t kPath[] = {0x01, 0x01, 6, 0, 0x00, 0x1F, 0x7F, 0xFF, 4, 0};

struct Outputs {
  VOID* out = kUnwritten;
  EFI_HANDLE handle = nullptr;
  UINTN size = 0;
  BOOLEAN flag = 7;
  EFI_SMRAM_DESCRIPTOR map[2] = {};
};

// What a refused call must leave as it was.
struct Books {
  UINTN boot_entries, smm_entries, registrations;
  size_t boot_left, smram_left, boot_blocks, smram_blocks;
  BOOLEAN open, locked;
  bool operator==(const Books&) const = default;
};

Books BooksOf(CoreRig& rig) {
  return {rig.boot_handles().Count,
          rig.smm_handles().Count,
          rig.registrations().Count,
          rig.pool(CorePoolBoot).left(),
          rig.pool(CorePoolSmram).left(),
          rig.pool(CorePoolBoot).outstanding().size(),
          rig.pool(CorePoolSmram).outstanding().size(),
          rig.access().OpenState,
          rig.access().LockState};
}

struct BadCase {
  const char* label;
  EFI_STATUS status;
  std::function<void(CoreRig&)> prepare;  // may be empty
  std::function<EFI_STATUS(CoreRig&, Outputs&)> call;
  bool writes_out = false;  // the status writes *out (NULL), as LocateProtocol's do
};

CORE_SERVICES* S(CoreRig& rig) { return rig.services(); }
const EFI_SMM_BASE2_PROTOCOL kBase2 = {};
EFI_SMM_ACCESS2_PROTOCOL g_access_this = {};

const BadCase kBadCases[] = {
    {"AllocatePool_NullBuffer",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) { return CoreAllocatePool(S(r), EfiBootServicesData, 8, nullptr); }},
    {"AllocatePool_ReservedType",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) { return CoreAllocatePool(S(r), EfiMaxMemoryType, 8, &o.out); }},
    {"AllocatePool_PersistentMemory",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) { return CoreAllocatePool(S(r), EfiPersistentMemory, 8, &o.out); }},
    {"AllocatePool_UnacceptedMemory",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreAllocatePool(S(r), EfiUnacceptedMemoryType, 8, &o.out);
     }},
    {"AllocatePool_MoreThanThePoolHolds",
     EFI_OUT_OF_RESOURCES,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreAllocatePool(S(r), EfiBootServicesData, CoreRig::kPoolSize + 1, &o.out);
     }},
    {"FreePool_Null",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) { return CoreFreePool(S(r), nullptr); }},
    {"FreePool_AnSmramBlock", EFI_INVALID_PARAMETER,
     [](CoreRig& r) { r.pool(CorePoolSmram).Allocate(16); },
     [](CoreRig& r, Outputs&) {
       return CoreFreePool(S(r), reinterpret_cast<VOID*>(r.pool(CorePoolSmram).outstanding()[0]));
     }},
    {"SmmAllocatePool_NullBuffer",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) {
       return CoreSmmAllocatePool(S(r), EfiRuntimeServicesData, 8, nullptr);
     }},
    {"SmmAllocatePool_BootServicesData",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreSmmAllocatePool(S(r), EfiBootServicesData, 8, &o.out);
     }},
    {"SmmFreePool_ABootBlock", EFI_INVALID_PARAMETER,
     [](CoreRig& r) { r.pool(CorePoolBoot).Allocate(16); },
     [](CoreRig& r, Outputs&) {
       return CoreSmmFreePool(S(r), reinterpret_cast<VOID*>(r.pool(CorePoolBoot).outstanding()[0]));
     }},
    {"LocateProtocol_NullProtocol",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) { return CoreLocateProtocol(S(r), nullptr, nullptr, &o.out); }},
    {"LocateProtocol_NullInterface",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) { return CoreLocateProtocol(S(r), &kGuidA, nullptr, nullptr); }},
    {"LocateProtocol_NotInstalled",
     EFI_NOT_FOUND,
     {},
     [](CoreRig& r, Outputs& o) { return CoreLocateProtocol(S(r), &kGuidA, nullptr, &o.out); },
     true},
    {"LocateProtocol_AnyRegistration", EFI_NOT_FOUND,
     [](CoreRig& r) { CoreInstallSmmProtocol(S(r), &kGuidA, &g_interface, nullptr); },
     [](CoreRig& r, Outputs& o) { return CoreLocateProtocol(S(r), &kGuidA, &g_interface, &o.out); },
     true},
    {"InstallMultipleProtocolInterfaces_NullHandle",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) {
       const CORE_PROTOCOL_PAIR pair = {kGuidA, &g_interface};
       return CoreInstallMultipleProtocolInterfaces(S(r), nullptr, &pair, 1);
     }},
    {"InstallMultipleProtocolInterfaces_NoRoomForTheHandle", EFI_OUT_OF_RESOURCES,
     [](CoreRig& r) { r.pool(CorePoolBoot).LeaveFree(CORE_HANDLE_SIZE - 1); },
     [](CoreRig& r, Outputs& o) {
       const CORE_PROTOCOL_PAIR pair = {kGuidA, &g_interface};
       return CoreInstallMultipleProtocolInterfaces(S(r), &o.handle, &pair, 1);
     }},
    {"InstallMultipleProtocolInterfaces_DevicePathOutsideKnownMemory",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) {
       const CORE_PROTOCOL_PAIR pairs[] = {{kGuidA, &g_interface},
                                           {kDevicePathGuid, const_cast<uint8_t*>(kPath)}};
       return CoreInstallMultipleProtocolInterfaces(S(r), &o.handle, pairs, 2);
     }},
    {"SmmInstallProtocolInterface_NullHandle",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) {
       return CoreSmmInstallProtocolInterface(S(r), nullptr, &kGuidA, EFI_NATIVE_INTERFACE,
                                              &g_interface);
     }},
    {"SmmInstallProtocolInterface_NullProtocol",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreSmmInstallProtocolInterface(S(r), &o.handle, nullptr, EFI_NATIVE_INTERFACE,
                                              &g_interface);
     }},
    {"SmmInstallProtocolInterface_NotNative",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreSmmInstallProtocolInterface(S(r), &o.handle, &kGuidA,
                                              static_cast<EFI_INTERFACE_TYPE>(1), &g_interface);
     }},
    {"SmmInstallProtocolInterface_NoRoomForTheHandle", EFI_OUT_OF_RESOURCES,
     [](CoreRig& r) { r.pool(CorePoolSmram).LeaveFree(0); },
     [](CoreRig& r, Outputs& o) {
       return CoreSmmInstallProtocolInterface(S(r), &o.handle, &kGuidA, EFI_NATIVE_INTERFACE,
                                              &g_interface);
     }},
    {"SmmLocateProtocol_NullInterface",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) { return CoreSmmLocateProtocol(S(r), &kGuidA, nullptr, nullptr); }},
    {"SmmLocateProtocol_NullProtocol",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) { return CoreSmmLocateProtocol(S(r), nullptr, nullptr, &o.out); }},
    {"SmmLocateProtocol_NotARegistration", EFI_NOT_FOUND,
     [](CoreRig& r) { CoreInstallSmmProtocol(S(r), &kGuidA, &g_interface, nullptr); },
     [](CoreRig& r, Outputs& o) {
       return CoreSmmLocateProtocol(S(r), &kGuidA, &g_interface, &o.out);
     },
     true},
    {"SmmRegisterProtocolNotify_NullProtocol",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreSmmRegisterProtocolNotify(S(r), nullptr, &Notify, &o.out);
     }},
    {"SmmRegisterProtocolNotify_NullRegistration",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) {
       return CoreSmmRegisterProtocolNotify(S(r), &kGuidA, &Notify, nullptr);
     }},
    {"SmmRegisterProtocolNotify_CancelUnknown",
     EFI_NOT_FOUND,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreSmmRegisterProtocolNotify(S(r), &kGuidA, nullptr, &o.out);
     }},
    {"SmmRegisterProtocolNotify_NoRoomForTheRegistration", EFI_OUT_OF_RESOURCES,
     [](CoreRig& r) { r.pool(CorePoolSmram).LeaveFree(4); },
     [](CoreRig& r, Outputs& o) {
       return CoreSmmRegisterProtocolNotify(S(r), &kGuidA, &Notify, &o.out);
     }},
    {"InSmm_NullThis",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) { return CoreInSmm(S(r), nullptr, &o.flag); }},
    {"InSmm_NullResult",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) { return CoreInSmm(S(r), &kBase2, nullptr); }},
    {"GetSmstLocation_NullThis",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreGetSmstLocation(S(r), nullptr, reinterpret_cast<EFI_SMM_SYSTEM_TABLE2**>(&o.out));
     }},
    {"GetSmstLocation_NullSmst",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) { return CoreGetSmstLocation(S(r), &kBase2, nullptr); }},
    {"Open_NullThis",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) { return CoreOpenSmram(S(r), nullptr); }},
    {"Open_Locked", EFI_DEVICE_ERROR, [](CoreRig& r) { r.access().LockState = TRUE; },
     [](CoreRig& r, Outputs&) { return CoreOpenSmram(S(r), &g_access_this); }},
    {"Close_NullThis", EFI_INVALID_PARAMETER, [](CoreRig& r) { r.access().OpenState = TRUE; },
     [](CoreRig& r, Outputs&) { return CoreCloseSmram(S(r), nullptr); }},
    {"Lock_NullThis",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) { return CoreLockSmram(S(r), nullptr); }},
    {"GetCapabilities_NullThis",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) { return CoreGetCapabilities(S(r), nullptr, &o.size, o.map); }},
    {"GetCapabilities_NullSize",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs& o) {
       return CoreGetCapabilities(S(r), &g_access_this, nullptr, o.map);
     }},
    {"GetCapabilities_NullMapWithRoom",
     EFI_INVALID_PARAMETER,
     {},
     [](CoreRig& r, Outputs&) {
       UINTN size = sizeof(EFI_SMRAM_DESCRIPTOR) * 2;
       return CoreGetCapabilities(S(r), &g_access_this, &size, nullptr);
     }},
};

class CoreServiceBadArgument : public ::testing::TestWithParam<BadCase> {};

TEST_P(CoreServiceBadArgument, AnswersItsStatusAndChangesNothing) {
  const BadCase& row = GetParam();
  CoreRig rig;
  if (row.prepare) row.prepare(rig);
  const Books before = BooksOf(rig);
  Outputs outputs;
  std::memset(outputs.map, 0x5E, sizeof(outputs.map));
  EXPECT_EQ(row.call(rig, outputs), row.status);
  EXPECT_EQ(BooksOf(rig), before);
  EXPECT_EQ(outputs.out, row.writes_out ? nullptr : kUnwritten);
  EXPECT_EQ(outputs.handle, nullptr);
  EXPECT_EQ(outputs.flag, 7);
  EXPECT_EQ(outputs.map[0].PhysicalStart, 0x5E5E5E5E5E5E5E5Eu);
}

INSTANTIATE_TEST_SUITE_P(EveryService, CoreServiceBadArgument, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(CoreServices, GetCapabilitiesAsksForRoomThenWritesPagedRangesWithSmramsState) {
  CoreRig rig;
  UINTN size = 1;
  EFI_SMRAM_DESCRIPTOR map[2] = {};
  ASSERT_EQ(CoreGetCapabilities(rig.services(), &g_access_this, &size, map), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(map));
  ASSERT_EQ(CoreOpenSmram(rig.services(), &g_access_this), EFI_SUCCESS);
  ASSERT_EQ(CoreLockSmram(rig.services(), &g_access_this), EFI_SUCCESS);
  ASSERT_EQ(CoreGetCapabilities(rig.services(), &g_access_this, &size, map), EFI_SUCCESS);
  EXPECT_EQ(map[0].PhysicalStart, 0x7F000000u);
  EXPECT_EQ(map[0].PhysicalSize, 0x80000u);
  EXPECT_EQ(map[1].PhysicalStart, 0x7F080000u);
  EXPECT_EQ(map[1].CpuStart, map[1].PhysicalStart);
  EXPECT_EQ(map[0].RegionState, EFI_SMRAM_OPEN | EFI_SMRAM_LOCKED | EFI_CACHEABLE | EFI_ALLOCATED);
  EXPECT_EQ(map[1].RegionState, EFI_SMRAM_OPEN | EFI_SMRAM_LOCKED | EFI_CACHEABLE);
  // Closing stays allowed once locked; opening does not.
  ASSERT_EQ(CoreCloseSmram(rig.services(), &g_access_this), EFI_SUCCESS);
  EXPECT_EQ(CoreOpenSmram(rig.services(), &g_access_this), EFI_DEVICE_ERROR);
  CoreSmramMap(rig.services(), map);
  EXPECT_EQ(map[1].RegionState, EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_CACHEABLE);
}

TEST(CoreServices, TheSmramMapsLastRangeTakesWhatThePagesLeave) {
  CoreRig rig;
  rig.services()->SmramSize = 0x3000 + 0x800;
  rig.services()->SmramRanges = 3;
  EFI_SMRAM_DESCRIPTOR map[3] = {};
  CoreSmramMap(rig.services(), map);
  EXPECT_EQ(map[0].PhysicalSize, 0x1000u);
  EXPECT_EQ(map[1].PhysicalSize, 0x1000u);
  EXPECT_EQ(map[2].PhysicalSize, 0x1800u);
}

// --- Device paths ---

struct PathCase {
  const char* label;
  std::vector<uint8_t> bytes;
  size_t room;  // bytes of known memory from the path's start on
  EFI_STATUS status;
  UINTN size = 0;
};

const PathCase kPaths[] = {
    {"one node and the end", {kPath, kPath + sizeof(kPath)}, 64, EFI_SUCCESS, sizeof(kPath)},
    {"the end node as the known memory's last bytes",
     {kPath, kPath + sizeof(kPath)},
     sizeof(kPath),
     EFI_SUCCESS,
     sizeof(kPath)},
    {"an end-of-instance node does not end it",
     {0x7F, 0x01, 4, 0, 0x7F, 0xFF, 4, 0},
     64,
     EFI_SUCCESS,
     8},
    {"the end node one byte past the known memory",
     {kPath, kPath + sizeof(kPath)},
     sizeof(kPath) - 1,
     EFI_INVALID_PARAMETER},
    {"a header that does not fit",
     {0x01, 0x01, 6, 0, 0, 0x1F, 0x7F, 0xFF},
     8,
     EFI_INVALID_PARAMETER},
    {"a node length past the known memory",
     {0x01, 0x01, 0xFF, 0xFF, 0x7F, 0xFF, 4, 0},
     64,
     EFI_INVALID_PARAMETER},
    {"a node shorter than its header",
     {0x01, 0x01, 3, 0, 0x7F, 0xFF, 4, 0},
     64,
     EFI_INVALID_PARAMETER},
    {"no end node in the known memory", {0x01, 0x01, 8, 0, 0, 0, 0, 0}, 64, EFI_INVALID_PARAMETER},
};

class CoreDevicePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CoreDevicePath, IsReadOnlyAsFarAsTheKnownMemoryItStartsIn) {
  const PathCase& row = GetParam();
  CoreRig rig;
  SmallPool& pool = rig.pool(CorePoolBoot);
  // The path at the end of the rig's boot pool, `room` bytes before the end of what it knows,
  // repeated so that nothing but the bound stops a walk of the last case.
  const size_t start = pool.size() - row.room;
  for (size_t offset = start; offset < pool.size(); ++offset) {
    *pool.at(offset) = row.bytes[(offset - start) % row.bytes.size()];
  }
  UINTN size = 0;
  EXPECT_EQ(CoreDevicePathSize(rig.services(), pool.at(start), &size), row.status);
  EXPECT_EQ(size, row.size);
}

INSTANTIATE_TEST_SUITE_P(Table, CoreDevicePath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           std::string name = info.param.label;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(CoreDevicePath, APathOutsideEveryKnownRangeIsNotRead) {
  CoreRig rig;
  UINTN size = 0;
  EXPECT_EQ(CoreDevicePathSize(rig.services(), kPath, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 0u);
}

TEST(CoreDevicePath, AnInstalledPathRefusesItsCopyAndAnUnreadableInstalledOneIsSkipped) {
  CoreRig rig;
  SmallPool& pool = rig.pool(CorePoolBoot);
  auto* first = static_cast<uint8_t*>(pool.Take(sizeof(kPath)));
  auto* copy = static_cast<uint8_t*>(pool.Take(sizeof(kPath)));
  std::memcpy(first, kPath, sizeof(kPath));
  std::memcpy(copy, kPath, sizeof(kPath));
  EFI_HANDLE handle = nullptr;
  const CORE_PROTOCOL_PAIR installed = {kDevicePathGuid, first};
  ASSERT_EQ(CoreInstallMultipleProtocolInterfaces(rig.services(), &handle, &installed, 1),
            EFI_SUCCESS);
  EFI_HANDLE other = nullptr;
  const CORE_PROTOCOL_PAIR same = {kDevicePathGuid, copy};
  EXPECT_EQ(CoreInstallMultipleProtocolInterfaces(rig.services(), &other, &same, 1),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(other, nullptr);
  // The installed path damaged after its installation: it matches nothing, and is not walked.
  first[2] = 0;
  EXPECT_EQ(CoreInstallMultipleProtocolInterfaces(rig.services(), &other, &same, 1), EFI_SUCCESS);
  EXPECT_NE(other, nullptr);
}

}  // namespace
}  // namespace emu::core_test
