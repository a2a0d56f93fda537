// The platform core's EFIAPI entry points, called as an image calls them: through the table's
// function pointers with the Microsoft convention, on a small record of host pools, the record
// each hands the log, the variadic pairs, and what they answer with no live services.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreEntryPoints.h"
#include "Tests/Core/CoreServicesRig.h"

namespace emu::core_test {
namespace {

int g_x = 0;
int g_y = 0;
EFI_STATUS EFIAPI Notify(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }

uint64_t Raw(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A rig whose record the entry points serve for the test's length.
class CoreEntryPoints : public ::testing::Test {
 protected:
  CoreEntryPoints() { gCoreLiveServices = rig_.services(); }
  ~CoreEntryPoints() override { gCoreLiveServices = nullptr; }

  const CORE_SERVICE_FUNCTIONS& slots() const { return gCoreEntryPoints; }

  CoreRig rig_;
};

struct SlotCase {
  const char* label;
  INTN service;
  const char* name;
  EFI_STATUS status;
  // Calls the slot and answers the arguments the record must carry.
  std::function<std::vector<uint64_t>(CoreRig&, const CORE_SERVICE_FUNCTIONS&, EFI_STATUS&)> call;
  std::function<void(CoreRig&)> check = {};  // what the call did, when it did something
};

struct Outputs {
  VOID* buffer = nullptr;
  EFI_HANDLE handle = nullptr;
  BOOLEAN flag = 7;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  UINTN size = 0;
  EFI_SMRAM_DESCRIPTOR map[2] = {};
};
Outputs g_out;

const SlotCase kSlots[] = {
    {"Unused", -1, "UnusedService", EFI_UNSUPPORTED,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.Unused();
       return std::vector<uint64_t>{};
     }},
    {"AllocatePool", BoardServiceAllocatePool, "AllocatePool", EFI_SUCCESS,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.AllocatePool(EfiBootServicesData, 24, &g_out.buffer);
       return std::vector<uint64_t>{EfiBootServicesData, 24, Raw(&g_out.buffer)};
     },
     [](CoreRig& rig) {
       ASSERT_EQ(rig.pool(CorePoolBoot).outstanding().size(), 1u);
       EXPECT_EQ(rig.pool(CorePoolBoot).outstanding()[0], Raw(g_out.buffer));
     }},
    {"FreePool of nothing", BoardServiceFreePool, "FreePool", EFI_INVALID_PARAMETER,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.FreePool(&g_x);
       return std::vector<uint64_t>{Raw(&g_x)};
     }},
    {"LocateProtocol", BoardServiceLocateProtocol, "LocateProtocol", EFI_NOT_FOUND,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.LocateProtocol(const_cast<EFI_GUID*>(&kGuidA), &g_y, &g_out.buffer);
       return std::vector<uint64_t>{Raw(&kGuidA), Raw(&g_y), Raw(&g_out.buffer)};
     }},
    {"SmmAllocatePool", BoardServiceSmmAllocatePool, "SmmAllocatePool", EFI_SUCCESS,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.SmmAllocatePool(EfiRuntimeServicesData, 40, &g_out.buffer);
       return std::vector<uint64_t>{EfiRuntimeServicesData, 40, Raw(&g_out.buffer)};
     },
     [](CoreRig& rig) {
       ASSERT_EQ(rig.pool(CorePoolSmram).outstanding().size(), 1u);
       EXPECT_EQ(rig.pool(CorePoolSmram).outstanding()[0], Raw(g_out.buffer));
     }},
    {"SmmFreePool of nothing", BoardServiceSmmFreePool, "SmmFreePool", EFI_INVALID_PARAMETER,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.SmmFreePool(nullptr);
       return std::vector<uint64_t>{0};
     }},
    {"SmmInstallProtocolInterface", BoardServiceSmmInstallProtocolInterface,
     "SmmInstallProtocolInterface", EFI_SUCCESS,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.SmmInstallProtocolInterface(&g_out.handle, const_cast<EFI_GUID*>(&kGuidB),
                                         EFI_NATIVE_INTERFACE, &g_x);
       return std::vector<uint64_t>{Raw(&g_out.handle), Raw(&kGuidB), EFI_NATIVE_INTERFACE,
                                    Raw(&g_x)};
     },
     [](CoreRig& rig) {
       VOID* found = nullptr;
       EXPECT_EQ(CoreSmmLocateProtocol(rig.services(), &kGuidB, nullptr, &found), EFI_SUCCESS);
       EXPECT_EQ(found, &g_x);
     }},
    {"SmmRegisterProtocolNotify", BoardServiceSmmRegisterProtocolNotify,
     "SmmRegisterProtocolNotify", EFI_SUCCESS,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.SmmRegisterProtocolNotify(&kGuidA, &Notify, &g_out.buffer);
       return std::vector<uint64_t>{Raw(&kGuidA), reinterpret_cast<uint64_t>(&Notify),
                                    Raw(&g_out.buffer)};
     },
     [](CoreRig& rig) { EXPECT_EQ(rig.registrations().Count, 1u); }},
    {"SmmLocateProtocol", BoardServiceSmmLocateProtocol, "SmmLocateProtocol", EFI_NOT_FOUND,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.SmmLocateProtocol(const_cast<EFI_GUID*>(&kGuidA), nullptr, &g_out.buffer);
       return std::vector<uint64_t>{Raw(&kGuidA), 0, Raw(&g_out.buffer)};
     }},
    {"InSmm", -1, "InSmm", EFI_SUCCESS,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       static const EFI_SMM_BASE2_PROTOCOL base = {};
       s = f.InSmm(&base, &g_out.flag);
       return std::vector<uint64_t>{Raw(&base), Raw(&g_out.flag)};
     },
     [](CoreRig&) { EXPECT_EQ(g_out.flag, FALSE); }},
    {"GetSmstLocation", BoardServiceGetSmstLocation, "GetSmstLocation", EFI_SUCCESS,
     [](CoreRig&, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       static const EFI_SMM_BASE2_PROTOCOL base = {};
       s = f.GetSmstLocation(&base, &g_out.smst);
       return std::vector<uint64_t>{Raw(&base), Raw(&g_out.smst)};
     },
     [](CoreRig& rig) { EXPECT_EQ(g_out.smst, &rig.smst()); }},
    {"Open", -1, "Open", EFI_SUCCESS,
     [](CoreRig& rig, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.Open(&rig.access());
       return std::vector<uint64_t>{Raw(&rig.access())};
     },
     [](CoreRig& rig) { EXPECT_TRUE(rig.access().OpenState); }},
    {"Close", -1, "Close", EFI_SUCCESS,
     [](CoreRig& rig, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       rig.access().OpenState = TRUE;
       s = f.Close(&rig.access());
       return std::vector<uint64_t>{Raw(&rig.access())};
     },
     [](CoreRig& rig) { EXPECT_FALSE(rig.access().OpenState); }},
    {"Lock", -1, "Lock", EFI_SUCCESS,
     [](CoreRig& rig, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       s = f.Lock(&rig.access());
       return std::vector<uint64_t>{Raw(&rig.access())};
     },
     [](CoreRig& rig) { EXPECT_TRUE(rig.access().LockState); }},
    {"GetCapabilities", BoardServiceGetCapabilities, "GetCapabilities", EFI_SUCCESS,
     [](CoreRig& rig, const CORE_SERVICE_FUNCTIONS& f, EFI_STATUS& s) {
       g_out.size = sizeof(g_out.map);
       s = f.GetCapabilities(&rig.access(), &g_out.size, g_out.map);
       return std::vector<uint64_t>{Raw(&rig.access()), Raw(&g_out.size), Raw(g_out.map)};
     },
     [](CoreRig&) {
       EXPECT_EQ(g_out.size, sizeof(g_out.map));
       EXPECT_EQ(g_out.map[0].PhysicalStart, 0x7F000000u);
     }},
};

// Every slot runs its own service, answers its status and logs itself with every argument it was
// handed, raw and in order, and no pairs.
TEST_F(CoreEntryPoints, EverySlotServesAndHandsTheLogItsArguments) {
  for (const SlotCase& row : kSlots) {
    SCOPED_TRACE(row.label);
    CoreRig rig;
    gCoreLiveServices = rig.services();
    g_out = {};
    EFI_STATUS status = EFI_ABORTED;
    const std::vector<uint64_t> arguments = row.call(rig, slots(), status);
    EXPECT_EQ(status, row.status);
    ASSERT_EQ(rig.calls().size(), 1u);
    const LoggedCall& call = rig.calls()[0];
    EXPECT_EQ(call.service, row.service);
    EXPECT_EQ(call.name, row.name);
    EXPECT_EQ(call.arguments, arguments);
    EXPECT_TRUE(call.pairs.empty());
    EXPECT_TRUE(call.returned);
    EXPECT_EQ(call.status, row.status);
    if (row.check) row.check(rig);
  }
}

// The fault rule applies at the entry point: an injected error answers without the service, and
// the call is logged as injected with its arguments all the same.
TEST_F(CoreEntryPoints, AnInjectedErrorAnswersWithoutTheService) {
  ASSERT_EQ(CoreFaultsAdd(&rig_.faults(), BoardServiceAllocatePool, 2, EFI_OUT_OF_RESOURCES),
            EFI_SUCCESS);
  VOID* first = nullptr;
  VOID* second = nullptr;
  EXPECT_EQ(slots().AllocatePool(EfiBootServicesData, 8, &first), EFI_SUCCESS);
  EXPECT_EQ(slots().AllocatePool(EfiBootServicesData, 8, &second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(rig_.pool(CorePoolBoot).outstanding().size(), 1u);
  ASSERT_EQ(rig_.calls().size(), 2u);
  EXPECT_FALSE(rig_.calls()[0].injected);
  EXPECT_TRUE(rig_.calls()[1].injected);
  EXPECT_EQ(rig_.calls()[1].arguments,
            (std::vector<uint64_t>{EfiBootServicesData, 8, Raw(&second)}));
}

// A rule may have an injected error write through the slot's output pointer where the slot has
// one that is output only; each such slot stores the rule's value there and answers the error,
// and every other slot takes no such rule.
TEST_F(CoreEntryPoints, AnInjectedErrorWritesItsRulesValueThroughTheOutputOnly) {
  constexpr UINT64 kWritten = 0x1000;
  const std::set<INTN> writing = {BoardServiceAllocatePool,
                                  BoardServiceLocateProtocol,
                                  BoardServiceSmmAllocatePool,
                                  BoardServiceSmmLocateProtocol,
                                  BoardServiceSmmRegisterProtocolNotify,
                                  BoardServiceGetSmstLocation};
  for (const SlotCase& slot : kSlots) {
    if (slot.service < 0) continue;
    SCOPED_TRACE(slot.label);
    CoreFaultsReset(&rig_.faults());
    g_out = {};
    const auto service = static_cast<UINT32>(slot.service);
    const EFI_STATUS added =
        CoreFaultsAddWriting(&rig_.faults(), service, 0, EFI_DEVICE_ERROR, kWritten);
    EXPECT_EQ(added, writing.contains(slot.service) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ(CoreFaultWritesOutput(service), writing.contains(slot.service));
    if (added != EFI_SUCCESS) {
      ASSERT_EQ(CoreFaultsAdd(&rig_.faults(), service, 0, EFI_DEVICE_ERROR), EFI_SUCCESS);
    }
    EFI_STATUS status = EFI_SUCCESS;
    slot.call(rig_, slots(), status);
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(Raw(g_out.buffer) == kWritten || Raw(g_out.smst) == kWritten,
              writing.contains(slot.service));
    EXPECT_EQ(g_out.handle, nullptr);
    EXPECT_TRUE(rig_.pool(CorePoolBoot).outstanding().empty());
    EXPECT_TRUE(rig_.pool(CorePoolSmram).outstanding().empty());
  }
}

// Calls an EFIAPI function of up to three arguments with RFLAGS.DF set, as an image that broke the
// convention would, and stores RFLAGS as the function left it in `flags`.
extern "C" uint64_t CallWithDirectionFlagSet(uint64_t function, uint64_t first, uint64_t second,
                                             uint64_t third, uint64_t* flags);
asm(R"(
  .text
  .type CallWithDirectionFlagSet, @function
CallWithDirectionFlagSet:
  push %rbx
  mov %r8, %rbx
  mov %rdi, %rax
  mov %rcx, %r8
  mov %rsi, %rcx
  sub $32, %rsp
  std
  call *%rax
  pushfq
  popq (%rbx)
  cld
  add $32, %rsp
  pop %rbx
  ret
  .size CallWithDirectionFlagSet, .-CallWithDirectionFlagSet
)");

constexpr uint64_t kDirectionFlag = 0x400;

struct DirectionFlagCase {
  const char* name;
  uint64_t function;
  std::array<uint64_t, 3> arguments;
  EFI_STATUS status;
};

// A slot reached with DF set clears it before anything else, tells the platform which call it
// was, and serves the call as any other: the core's string moves never run backwards.
TEST_F(CoreEntryPoints, ASlotReachedWithTheDirectionFlagSetClearsItAndSaysSo) {
  VOID* buffer = nullptr;
  VOID* interface = nullptr;
  const DirectionFlagCase cases[] = {
      {"AllocatePool",
       Raw(reinterpret_cast<const void*>(slots().AllocatePool)),
       {EfiBootServicesData, 24, Raw(&buffer)},
       EFI_SUCCESS},
      {"FreePool",
       Raw(reinterpret_cast<const void*>(slots().FreePool)),
       {Raw(&g_x), 0, 0},
       EFI_INVALID_PARAMETER},
      {"SmmLocateProtocol",
       Raw(reinterpret_cast<const void*>(slots().SmmLocateProtocol)),
       {Raw(&kGuidA), 0, Raw(&interface)},
       EFI_NOT_FOUND},
      {"UnusedService",
       Raw(reinterpret_cast<const void*>(slots().Unused)),
       {0, 0, 0},
       EFI_UNSUPPORTED},
  };
  for (const DirectionFlagCase& row : cases) {
    SCOPED_TRACE(row.name);
    CoreRig rig;
    gCoreLiveServices = rig.services();
    uint64_t flags = kDirectionFlag;
    const uint64_t status = CallWithDirectionFlagSet(row.function, row.arguments[0],
                                                     row.arguments[1], row.arguments[2], &flags);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(flags & kDirectionFlag, 0u);
    EXPECT_EQ(rig.direction_flag_calls(), std::vector<std::string>{row.name});
    ASSERT_EQ(rig.calls().size(), 1u);
    EXPECT_EQ(rig.calls()[0].name, row.name);
  }
  // A call with DF clear says nothing.
  CoreRig rig;
  gCoreLiveServices = rig.services();
  EXPECT_EQ(slots().FreePool(&g_x), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(rig.direction_flag_calls().empty());
  gCoreLiveServices = rig_.services();
}

// With no live services a slot answers EFI_NOT_READY and nothing runs or is logged: a table kept
// past the end of its platform.
TEST_F(CoreEntryPoints, WithNoLiveServicesEverySlotIsNotReady) {
  gCoreLiveServices = nullptr;
  VOID* buffer = nullptr;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(slots().AllocatePool(EfiBootServicesData, 8, &buffer), EFI_NOT_READY);
  EXPECT_EQ(slots().Unused(), EFI_NOT_READY);
  EXPECT_EQ(slots().InstallMultipleProtocolInterfaces(&handle, &kGuidA, &g_x, nullptr),
            EFI_NOT_READY);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(rig_.calls().empty());
  EXPECT_TRUE(rig_.pool(CorePoolBoot).outstanding().empty());
}

// InstallMultipleProtocolInterfaces' GUID / interface pairs, read up to the NULL GUID pointer.
TEST_F(CoreEntryPoints, TheVariadicPairsAreReadToTheNullGuidAndInstalledOnOneHandle) {
  EFI_HANDLE handle = nullptr;
  const EFI_GUID* end = nullptr;
  EXPECT_EQ(slots().InstallMultipleProtocolInterfaces(&handle, &kGuidA, &g_x, &kGuidB, &g_y, end),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(rig_.boot_handles().Count, 2u);
  VOID* found = nullptr;
  EXPECT_EQ(CoreLocateProtocol(rig_.services(), &kGuidB, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &g_y);

  ASSERT_EQ(rig_.calls().size(), 1u);
  const LoggedCall& call = rig_.calls()[0];
  EXPECT_EQ(call.service, BoardServiceInstallMultipleProtocolInterfaces);
  EXPECT_EQ(call.name, "InstallMultipleProtocolInterfaces");
  EXPECT_EQ(call.arguments, std::vector<uint64_t>{Raw(&handle)});
  ASSERT_EQ(call.pairs.size(), 2u);
  EXPECT_TRUE(SameGuid(call.pairs[0].Guid, kGuidA));
  EXPECT_EQ(call.pairs[0].Interface, &g_x);
  EXPECT_TRUE(SameGuid(call.pairs[1].Guid, kGuidB));
  EXPECT_EQ(call.pairs[1].Interface, &g_y);

  // A NULL GUID pointer first: no pairs at all, and what the service answers for none.
  EFI_HANDLE none = nullptr;
  const EFI_STATUS status = slots().InstallMultipleProtocolInterfaces(&none, end);
  ASSERT_EQ(rig_.calls().size(), 2u);
  EXPECT_TRUE(rig_.calls()[1].pairs.empty());
  EXPECT_EQ(status, CoreInstallMultipleProtocolInterfaces(rig_.services(), &none, nullptr, 0));
}

// GUIDs of their own for as many pairs as a call may carry, and one more.
std::array<EFI_GUID, CORE_MAX_PROTOCOL_PAIRS + 1> ManyGuids() {
  std::array<EFI_GUID, CORE_MAX_PROTOCOL_PAIRS + 1> guids{};
  for (size_t i = 0; i < guids.size(); ++i) guids[i] = {static_cast<UINT32>(0xC0 + i), 1, 2, {3}};
  return guids;
}

// The K-th variadic argument of a call with pairs of guids[i] and &g_x: GUID pointers at the even
// places, interfaces at the odd ones, each of the type the entry point reads.
template <size_t K>
auto PairArgument(std::array<EFI_GUID, CORE_MAX_PROTOCOL_PAIRS + 1>& guids) {
  if constexpr (K % 2 == 0) {
    return static_cast<EFI_GUID*>(&guids[K / 2]);
  } else {
    return static_cast<VOID*>(&g_x);
  }
}

template <size_t... K>
EFI_STATUS InstallPairs(const CORE_SERVICE_FUNCTIONS& slots, EFI_HANDLE* handle,
                        std::array<EFI_GUID, CORE_MAX_PROTOCOL_PAIRS + 1>& guids,
                        std::index_sequence<K...>) {
  return slots.InstallMultipleProtocolInterfaces(handle, PairArgument<K>(guids)...,
                                                 static_cast<EFI_GUID*>(nullptr));
}

// A rig whose boot database holds more entries than a call may carry pairs, so that only the
// entry point's own limit can refuse.
TEST_F(CoreEntryPoints, APairMoreThanTheCoreHoldsIsRefusedWithNothingInstalled) {
  static_assert(CoreRig::kEntries > CORE_MAX_PROTOCOL_PAIRS);
  std::array<EFI_GUID, CORE_MAX_PROTOCOL_PAIRS + 1> guids = ManyGuids();

  EFI_HANDLE too_many = nullptr;
  const size_t left = rig_.pool(CorePoolBoot).left();
  EXPECT_EQ(InstallPairs(slots(), &too_many, guids,
                         std::make_index_sequence<2 * (CORE_MAX_PROTOCOL_PAIRS + 1)>()),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(too_many, nullptr);
  EXPECT_EQ(rig_.boot_handles().Count, 0u);
  EXPECT_EQ(rig_.pool(CorePoolBoot).left(), left);
  ASSERT_EQ(rig_.calls().size(), 1u);
  EXPECT_EQ(rig_.calls()[0].status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(rig_.calls()[0].injected);
  EXPECT_EQ(rig_.calls()[0].pairs.size(), size_t{CORE_MAX_PROTOCOL_PAIRS});

  // As many as it holds are installed, every one.
  EFI_HANDLE held = nullptr;
  EXPECT_EQ(
      InstallPairs(slots(), &held, guids, std::make_index_sequence<2 * CORE_MAX_PROTOCOL_PAIRS>()),
      EFI_SUCCESS);
  EXPECT_NE(held, nullptr);
  EXPECT_EQ(rig_.boot_handles().Count, size_t{CORE_MAX_PROTOCOL_PAIRS});
}

}  // namespace
}  // namespace emu::core_test
