// The host's side of the tables' EFIAPI entry points (the platform core's, CoreEntryPoints.h):
// binding them to the live ServicesState, and the call log's texts of what a call was handed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreEntryPoints.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HexText.h"
#include "Emulator/Services/ServiceTables.h"
#include "Emulator/Services/ServicesState.h"

namespace emu {
namespace {

// How the log writes an argument: GUIDs in registry form (a NULL one as the pointer it is),
// pointers in hex, numbers in decimal; a memory type is the 32-bit enum the slot takes.
enum class Form { kMemoryType, kNumber, kPointer, kGuid };

// An argument a reader of the call log needs: its position among the slot's parameters.
struct NamedArgument {
  size_t position;
  std::string_view name;
  Form form;
};

constexpr NamedArgument kPool[] = {{0, "type", Form::kMemoryType}, {1, "size", Form::kNumber}};
constexpr NamedArgument kFree[] = {{0, "buffer", Form::kPointer}};
constexpr NamedArgument kLocate[] = {{0, "protocol", Form::kGuid},
                                     {1, "registration", Form::kPointer}};
constexpr NamedArgument kInstall[] = {{1, "protocol", Form::kGuid},
                                      {3, "interface", Form::kPointer}};
constexpr NamedArgument kNotify[] = {{0, "protocol", Form::kGuid}, {1, "function", Form::kPointer}};

// By BOARD_SERVICE, so that a call finds its names without comparing a string; the services
// outside BOARD_SERVICE and InstallMultipleProtocolInterfaces (whose pairs are described on their
// own) leave the handle, output pointers and the rest out.
constexpr std::array<std::span<const NamedArgument>, BoardServiceCount> kNamedArguments = [] {
  std::array<std::span<const NamedArgument>, BoardServiceCount> named{};
  named[BoardServiceAllocatePool] = kPool;
  named[BoardServiceFreePool] = kFree;
  named[BoardServiceLocateProtocol] = kLocate;
  named[BoardServiceSmmAllocatePool] = kPool;
  named[BoardServiceSmmFreePool] = kFree;
  named[BoardServiceSmmInstallProtocolInterface] = kInstall;
  named[BoardServiceSmmLocateProtocol] = kLocate;
  named[BoardServiceSmmRegisterProtocolNotify] = kNotify;
  return named;
}();

std::string ArgumentText(uint64_t value, Form form) {
  switch (form) {
    case Form::kMemoryType:
      return std::to_string(static_cast<uint32_t>(value));
    case Form::kNumber:
      return std::to_string(value);
    case Form::kPointer:
      return HexText(value);
    case Form::kGuid:
      return value == 0 ? HexText(0) : GuidToString(*reinterpret_cast<const EFI_GUID*>(value));
  }
  return "";
}

}  // namespace

CallArguments DescribeCall(const CORE_CALL_ARGUMENTS& call) {
  CallArguments described;
  if (call.PairCount != 0) {
    described.reserve(2 * call.PairCount);
    for (const CORE_PROTOCOL_PAIR& pair : std::span(call.Pairs, call.PairCount)) {
      described.emplace_back("protocol", GuidToString(pair.Guid));
      described.emplace_back("interface", HexText(reinterpret_cast<uint64_t>(pair.Interface)));
    }
    return described;
  }
  if (call.Service < 0 || call.Service >= BoardServiceCount) return described;
  const std::span<const NamedArgument> names = kNamedArguments[call.Service];
  described.reserve(names.size());
  for (const NamedArgument& argument : names) {
    if (argument.position >= call.ArgumentCount) continue;
    described.emplace_back(std::string(argument.name),
                           ArgumentText(call.Arguments[argument.position], argument.form));
  }
  return described;
}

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
  CORE_TABLES built;
  ThrowIfFailed(CoreBuildTables(&memory, &gCoreEntryPoints, system_table_revision, &built));
  return ServiceTables{built.SystemTable, built.BootServices, built.RuntimeServices,
                       built.Smst,        built.SmmBase2,     built.SmmAccess2};
}

// The core's gCoreLiveServices is the one place of truth: the state is its hooks' context.
ServicesState* LiveState() {
  return gCoreLiveServices == nullptr
             ? nullptr
             : static_cast<ServicesState*>(gCoreLiveServices->Hooks.Context);
}

void SetLiveState(ServicesState* state) {
  gCoreLiveServices = state == nullptr ? nullptr : state->core();
}

}  // namespace emu
