// The EFIAPI trampolines in the slots of the tables the platform core lays out, into the live
// ServicesState.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Services/HexText.h"
#include "Emulator/Services/ReachedOnlyGlobally.h"
#include "Emulator/Services/ServiceTables.h"
#include "Emulator/Services/Services.h"
#include "Emulator/Services/ServicesState.h"

namespace emu {
namespace {

using Arguments = std::vector<std::pair<std::string, std::string>>;

template <typename Body>
EFI_STATUS Serve(INTN service, const char* name, Body body, Arguments arguments = {}) {
  ServicesState* state = g_live_services;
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

// The trampolines of every slot the platform serves, for the core to put in the tables.
CORE_SERVICE_FUNCTIONS Trampolines() {
  CORE_SERVICE_FUNCTIONS functions{};
  Put(functions.Unused, &UnusedService::Call);
  Fill<"AllocatePool", &ServicesState::AllocatePool>(functions.AllocatePool);
  Fill<"FreePool", &ServicesState::FreePool>(functions.FreePool);
  Fill<"LocateProtocol", &ServicesState::LocateProtocol>(functions.LocateProtocol);
  Put(functions.InstallMultipleProtocolInterfaces, &InstallMultipleProtocolInterfaces);
  Fill<"SmmAllocatePool", &ServicesState::SmmAllocatePool>(functions.SmmAllocatePool);
  Fill<"SmmFreePool", &ServicesState::SmmFreePool>(functions.SmmFreePool);
  Fill<"SmmInstallProtocolInterface", &ServicesState::SmmInstallProtocolInterface>(
      functions.SmmInstallProtocolInterface);
  Fill<"SmmRegisterProtocolNotify", &ServicesState::SmmRegisterProtocolNotify>(
      functions.SmmRegisterProtocolNotify);
  Fill<"SmmLocateProtocol", &ServicesState::SmmLocateProtocol>(functions.SmmLocateProtocol);
  Fill<"InSmm", &ServicesState::InSmm>(functions.InSmm);
  Fill<"GetSmstLocation", &ServicesState::GetSmstLocation>(functions.GetSmstLocation);
  Fill<"Open", &ServicesState::OpenSmram>(functions.Open);
  Fill<"Close", &ServicesState::CloseSmram>(functions.Close);
  Fill<"Lock", &ServicesState::LockSmram>(functions.Lock);
  Fill<"GetCapabilities", &ServicesState::GetCapabilities>(functions.GetCapabilities);
  return functions;
}

}  // namespace

void ThrowIfFailed(EFI_STATUS status, const char* too_long) {
  if (!EFI_ERROR(status)) return;
  // The text a full pool's Reserve throws, so that a platform that runs out says so either way.
  if (status == EFI_OUT_OF_RESOURCES)
    throw std::length_error("the emulated platform's memory is full");
  if (status == EFI_BAD_BUFFER_SIZE) throw std::length_error(too_long);
  throw std::logic_error("the platform core refused the build: status " + HexText(status));
}

ServiceTables BuildServiceTables(const CORE_PLATFORM_MEMORY& memory,
                                 uint32_t system_table_revision) {
  const CORE_SERVICE_FUNCTIONS functions = Trampolines();
  CORE_TABLES built;
  ThrowIfFailed(CoreBuildTables(&memory, &functions, system_table_revision, &built));
  return ServiceTables{built.SystemTable, built.BootServices, built.RuntimeServices,
                       built.Smst,        built.SmmBase2,     built.SmmAccess2};
}

ServicesState* LiveState() { return g_live_services; }

void SetLiveState(ServicesState* state) { g_live_services = state; }

}  // namespace emu
