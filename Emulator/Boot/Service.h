// The platform services a scenario can inject faults into or install a sink after, as the boot
// contract names them: the board's BOARD_SERVICE list (Emulator/Core/Board.h) as a C++ enum, so
// that a scenario holds a service rather than a word, which only the readers and writers spell.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace emu {

// By BOARD_SERVICE, in the fault rules' order (Service.cpp checks that each value is the board's).
enum class Service : uint8_t {
  kAllocatePool,
  kFreePool,
  kLocateProtocol,
  kInstallMultipleProtocolInterfaces,
  kSmmAllocatePool,
  kSmmFreePool,
  kSmmInstallProtocolInterface,
  kSmmLocateProtocol,
  kSmmRegisterProtocolNotify,
  kGetSmstLocation,
  kGetCapabilities,
};
inline constexpr unsigned kServiceCount = 11;

// The member name of the service in its table ("AllocatePool"), as scenarios and reports write it.
std::string_view ServiceName(Service service);
// The service of a member name; empty for a name of no service that takes faults.
std::optional<Service> ServiceNamed(std::string_view name);
// Its name, for a test's or a log's message.
std::ostream& operator<<(std::ostream& out, Service service);

}  // namespace emu
