// The emulated platform's C service tables and the EFIAPI trampolines in their slots.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/HexText.h"
#include "Emulator/Services/ServiceTables.h"
#include "Emulator/Services/Services.h"
#include "Emulator/Services/ServicesState.h"
#include "Emulator/Services/TableHeader.h"

namespace emu {
namespace {

constexpr size_t kCpuSaveStateSize = 0x400;
constexpr char16_t kFirmwareVendor[] = u"Emulated Platform";

// The tables reach the live state only through this pointer.
ServicesState* g_live = nullptr;

using Arguments = std::vector<std::pair<std::string, std::string>>;

template <typename Body>
EFI_STATUS Serve(INTN service, const char* name, Body body, Arguments arguments = {}) {
  ServicesState* state = g_live;
  if (state == nullptr) return EFI_NOT_READY;
  return state->Serve(
      service, name, [&] { return body(*state); }, std::move(arguments));
}

// The BOARD_SERVICE of a slot's name; -1 for a service that takes no faults.
INTN ServiceIdOf(std::string_view name) {
  const std::optional<BOARD_SERVICE> id = FaultInjector::IdOf(name);
  return id ? static_cast<INTN>(*id) : -1;
}

// The text of one argument as the call log keeps it.
std::string ArgumentText(const EFI_GUID* guid) {
  return guid == nullptr ? HexText(0) : GuidToString(*guid);
}
std::string ArgumentText(EFI_GUID* guid) {
  return ArgumentText(static_cast<const EFI_GUID*>(guid));
}
std::string ArgumentText(EFI_MEMORY_TYPE type) {
  return std::to_string(static_cast<uint32_t>(type));
}
std::string ArgumentText(UINTN value) { return std::to_string(value); }
template <typename T>
std::string ArgumentText(T* pointer) {
  return HexText(reinterpret_cast<uint64_t>(pointer));
}
template <typename T>
std::string ArgumentText(const T&) {
  return "";
}

// Which arguments of a service a reader of the call log needs, by position; "" leaves one out
// (an output pointer, a handle the service fills in).
std::span<const std::string_view> ArgumentNames(std::string_view service) {
  static constexpr std::string_view kPool[] = {"type", "size", ""};
  static constexpr std::string_view kFree[] = {"buffer"};
  static constexpr std::string_view kLocate[] = {"protocol", "registration", ""};
  static constexpr std::string_view kInstall[] = {"", "protocol", "", "interface"};
  static constexpr std::string_view kNotify[] = {"protocol", "function", ""};
  if (service == "AllocatePool" || service == "SmmAllocatePool") return kPool;
  if (service == "FreePool" || service == "SmmFreePool") return kFree;
  if (service == "LocateProtocol" || service == "SmmLocateProtocol") return kLocate;
  if (service == "SmmInstallProtocolInterface") return kInstall;
  if (service == "SmmRegisterProtocolNotify") return kNotify;
  return {};
}

// The texts of the named arguments only: every call of a boot is logged, so the log builds no
// string it then drops.
template <typename... Args>
Arguments Describe(std::string_view service, Args... args) {
  const std::span<const std::string_view> names = ArgumentNames(service);
  Arguments described;
  if (names.empty()) return described;
  described.reserve(names.size());
  size_t position = 0;
  [[maybe_unused]] auto describe = [&](auto argument) {
    if (position < names.size() && !names[position].empty()) {
      described.emplace_back(std::string(names[position]), ArgumentText(argument));
    }
    ++position;
  };
  (describe(args), ...);
  return described;
}

// A service's name in the call log and to the fault injector, as a template argument. Implicit,
// so that a string literal can stand for it in a template argument list.
template <size_t N>
struct ServiceName {
  constexpr ServiceName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N];
};

// The EFIAPI function of one slot: Call takes the slot's parameters in the Microsoft x64
// convention and runs kMember of the live state with them, under the fault rule and logged as
// kName.
template <ServiceName kName, auto kMember>
struct Trampoline;

template <ServiceName kName, typename... Args, EFI_STATUS (ServicesState::*kMember)(Args...)>
struct Trampoline<kName, kMember> {
  static EFI_STATUS EFIAPI Call(Args... args) {
    // Looked up once: every call of a boot passes here.
    static const INTN kService = ServiceIdOf(kName.view());
    return Serve(
        kService, kName.text, [&](ServicesState& state) { return (state.*kMember)(args...); },
        Describe(kName.view(), args...));
  }
};

// Puts `function` in `slot`; it must have exactly the slot's type (the calling convention
// included), which the kit's typedef of the slot gives.
template <typename Slot, typename Function>
void Put(Slot& slot, Function function) {
  static_assert(std::is_same_v<Function, Slot>, "a service must have its slot's exact type");
  slot = function;
}

// Fills `slot` with the trampoline to kMember.
template <ServiceName kName, auto kMember, typename Slot>
void Fill(Slot& slot) {
  Put(slot, &Trampoline<kName, kMember>::Call);
}

// Written by hand: a trampoline forwards a fixed parameter list, and this service takes GUID
// pointer / interface pointer pairs up to a NULL GUID pointer (UEFI 2.x, section 7.3) as Microsoft
// x64 variadic arguments, which only a function of its own can read with VA_ARG.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  std::vector<CORE_PROTOCOL_PAIR> pairs;
  VA_LIST arguments;
  VA_START(arguments, Handle);
  for (;;) {
    const EFI_GUID* guid = VA_ARG(arguments, EFI_GUID*);
    if (guid == nullptr) break;
    void* interface = VA_ARG(arguments, void*);
    pairs.push_back({*guid, interface});
  }
  VA_END(arguments);
  Arguments described;
  described.reserve(2 * pairs.size());
  for (const CORE_PROTOCOL_PAIR& pair : pairs) {
    described.emplace_back("protocol", GuidToString(pair.Guid));
    described.emplace_back("interface", HexText(reinterpret_cast<uint64_t>(pair.Interface)));
  }
  return Serve(
      BoardServiceInstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces",
      [&](ServicesState& state) { return state.InstallProtocols(Handle, pairs); },
      std::move(described));
}

using UnusedService = Trampoline<"UnusedService", &ServicesState::UnusedService>;

// Puts the unused service into every 8-byte slot in [first, end) of `table`; the caller then
// fills the slots and sets the fields that mean something else.
void FillUnusedSlots(void* table, size_t first, size_t end) {
  EFI_UNUSED_SERVICE unused = nullptr;
  Put(unused, &UnusedService::Call);
  for (size_t offset = first; offset + sizeof(unused) <= end; offset += sizeof(unused)) {
    std::memcpy(static_cast<uint8_t*>(table) + offset, &unused, sizeof(unused));
  }
}

template <typename T>
T* Place(Pool& pool) {
  return static_cast<T*>(pool.Reserve(sizeof(T)));
}

CHAR16* VendorString(Pool& pool) {
  auto* text = static_cast<CHAR16*>(pool.Reserve(sizeof(kFirmwareVendor)));
  std::memcpy(text, kFirmwareVendor, sizeof(kFirmwareVendor));
  return text;
}

void BuildBootTables(Pool& boot, uint32_t revision, ServiceTables& tables) {
  EFI_RUNTIME_SERVICES* runtime = tables.runtime_services = Place<EFI_RUNTIME_SERVICES>(boot);
  FillUnusedSlots(runtime, sizeof(EFI_TABLE_HEADER), sizeof(EFI_RUNTIME_SERVICES));
  SealTable(&runtime->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, revision, sizeof(EFI_RUNTIME_SERVICES));

  EFI_BOOT_SERVICES* services = tables.boot_services = Place<EFI_BOOT_SERVICES>(boot);
  FillUnusedSlots(services, sizeof(EFI_TABLE_HEADER), sizeof(EFI_BOOT_SERVICES));
  services->Reserved = nullptr;
  Fill<"AllocatePool", &ServicesState::AllocatePool>(services->AllocatePool);
  Fill<"FreePool", &ServicesState::FreePool>(services->FreePool);
  Fill<"LocateProtocol", &ServicesState::LocateProtocol>(services->LocateProtocol);
  Put(services->InstallMultipleProtocolInterfaces, &InstallMultipleProtocolInterfaces);
  SealTable(&services->Hdr, EFI_BOOT_SERVICES_SIGNATURE, revision, sizeof(EFI_BOOT_SERVICES));

  EFI_SYSTEM_TABLE* system = tables.system_table = Place<EFI_SYSTEM_TABLE>(boot);
  system->FirmwareVendor = VendorString(boot);
  system->FirmwareRevision = Services::kFirmwareRevision;
  system->RuntimeServices = runtime;
  system->BootServices = services;
  SealTable(&system->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, revision, sizeof(EFI_SYSTEM_TABLE));

  EFI_SMM_BASE2_PROTOCOL* base2 = tables.smm_base2 = Place<EFI_SMM_BASE2_PROTOCOL>(boot);
  Fill<"InSmm", &ServicesState::InSmm>(base2->InSmm);
  Fill<"GetSmstLocation", &ServicesState::GetSmstLocation>(base2->GetSmstLocation);

  EFI_SMM_ACCESS2_PROTOCOL* access2 = tables.smm_access2 = Place<EFI_SMM_ACCESS2_PROTOCOL>(boot);
  Fill<"Open", &ServicesState::OpenSmram>(access2->Open);
  Fill<"Close", &ServicesState::CloseSmram>(access2->Close);
  Fill<"Lock", &ServicesState::LockSmram>(access2->Lock);
  Fill<"GetCapabilities", &ServicesState::GetCapabilities>(access2->GetCapabilities);
  access2->LockState = FALSE;
  access2->OpenState = FALSE;
}

void BuildSmst(Pool& smram, ServiceTables& tables) {
  EFI_SMM_SYSTEM_TABLE2* smst = tables.smst = Place<EFI_SMM_SYSTEM_TABLE2>(smram);
  FillUnusedSlots(smst, sizeof(EFI_TABLE_HEADER), sizeof(EFI_SMM_SYSTEM_TABLE2));
  smst->SmmFirmwareVendor = VendorString(smram);
  // The revision's slot is 8 bytes wide; clear the padding the fill wrote.
  std::memset(&smst->SmmFirmwareRevision, 0, sizeof(UINT64));
  smst->SmmFirmwareRevision = Services::kFirmwareRevision;
  Fill<"SmmAllocatePool", &ServicesState::SmmAllocatePool>(smst->SmmAllocatePool);
  Fill<"SmmFreePool", &ServicesState::SmmFreePool>(smst->SmmFreePool);
  smst->CurrentlyExecutingCpu = 0;
  smst->NumberOfCpus = 1;
  smst->CpuSaveStateSize = Place<UINTN>(smram);
  smst->CpuSaveStateSize[0] = kCpuSaveStateSize;
  smst->CpuSaveState = Place<VOID*>(smram);
  smst->CpuSaveState[0] = smram.Reserve(kCpuSaveStateSize);
  smst->NumberOfTableEntries = 0;
  smst->SmmConfigurationTable = nullptr;
  Fill<"SmmInstallProtocolInterface", &ServicesState::SmmInstallProtocolInterface>(
      smst->SmmInstallProtocolInterface);
  Fill<"SmmRegisterProtocolNotify", &ServicesState::SmmRegisterProtocolNotify>(
      smst->SmmRegisterProtocolNotify);
  Fill<"SmmLocateProtocol", &ServicesState::SmmLocateProtocol>(smst->SmmLocateProtocol);
  SealTable(&smst->Hdr, SMM_SMST_SIGNATURE, EFI_SMM_SYSTEM_TABLE_REVISION,
            sizeof(EFI_SMM_SYSTEM_TABLE2));
}

}  // namespace

ServiceTables BuildServiceTables(Pool& boot, Pool& smram, uint32_t system_table_revision) {
  ServiceTables tables;
  BuildBootTables(boot, system_table_revision, tables);
  BuildSmst(smram, tables);
  return tables;
}

ServicesState* LiveState() { return g_live; }

void SetLiveState(ServicesState* state) { g_live = state; }

}  // namespace emu
