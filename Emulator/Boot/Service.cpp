// The services' names are the board's, written once in Emulator/Core/Board.h.
#include "Emulator/Boot/Service.h"

#include <ostream>
#include <stdexcept>

// Last: the firmware kit's headers behind the board's define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"
#include "Emulator/Services/FaultInjector.h"

namespace emu {

// ServiceName and ServiceNamed convert between the two enums by plain cast, so the numbering must
// match. The count and each of the enumerators are checked, and a reordered or added board service
// stops the build here.
static_assert(kServiceCount == BoardServiceCount);
static_assert(static_cast<int>(Service::kAllocatePool) == BoardServiceAllocatePool);
static_assert(static_cast<int>(Service::kFreePool) == BoardServiceFreePool);
static_assert(static_cast<int>(Service::kLocateProtocol) == BoardServiceLocateProtocol);
static_assert(static_cast<int>(Service::kInstallMultipleProtocolInterfaces) ==
              BoardServiceInstallMultipleProtocolInterfaces);
static_assert(static_cast<int>(Service::kSmmAllocatePool) == BoardServiceSmmAllocatePool);
static_assert(static_cast<int>(Service::kSmmFreePool) == BoardServiceSmmFreePool);
static_assert(static_cast<int>(Service::kSmmInstallProtocolInterface) ==
              BoardServiceSmmInstallProtocolInterface);
static_assert(static_cast<int>(Service::kSmmLocateProtocol) == BoardServiceSmmLocateProtocol);
static_assert(static_cast<int>(Service::kSmmRegisterProtocolNotify) ==
              BoardServiceSmmRegisterProtocolNotify);
static_assert(static_cast<int>(Service::kGetSmstLocation) == BoardServiceGetSmstLocation);
static_assert(static_cast<int>(Service::kGetCapabilities) == BoardServiceGetCapabilities);

std::string_view ServiceName(Service service) {
  const unsigned index = static_cast<unsigned>(service);
  // Valid indexes run from 0 to 10. A Service cast from a larger number, such as 11, throws here
  // before it can index past the names.
  if (index >= kServiceCount) throw std::invalid_argument("not a service that takes faults");
  return gBoardServiceNames[index];
}

std::optional<Service> ServiceNamed(std::string_view name) {
  // The lookup is left to the fault injector, so names are matched by its rules; an unmatched name
  // comes back as an empty optional, with no exception from this function.
  const std::optional<BOARD_SERVICE> id = FaultInjector::IdOf(name);
  if (!id) return std::nullopt;
  return static_cast<Service>(*id);
}

// Streaming a value outside the enum throws std::invalid_argument, as ServiceName does.
std::ostream& operator<<(std::ostream& out, Service service) { return out << ServiceName(service); }

}  // namespace emu
