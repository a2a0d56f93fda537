// The C service tables of the emulated platform, whose functions reach the live ServicesState: the
// platform core lays them out and writes their EFIAPI entry points; this layer binds those to the
// live instance and writes the call log's texts of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Uefi.h>

#include "Emulator/Core/CorePlatformMemory.h"
#include "Emulator/Core/CoreServices.h"
#include "Emulator/Core/CoreTables.h"

namespace emu {

class ServicesState;

struct ServiceTables {
  EFI_SYSTEM_TABLE* system_table = nullptr;
  EFI_BOOT_SERVICES* boot_services = nullptr;
  EFI_RUNTIME_SERVICES* runtime_services = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  EFI_SMM_BASE2_PROTOCOL* smm_base2 = nullptr;
  EFI_SMM_ACCESS2_PROTOCOL* smm_access2 = nullptr;

  // The same pointers as the platform core's record of them.
  CORE_TABLES core() const {
    return {system_table, boot_services, runtime_services, smst, smm_base2, smm_access2};
  }
};

// Throws std::length_error for EFI_OUT_OF_RESOURCES (a pool is full) and EFI_BAD_BUFFER_SIZE (a
// HOB too long for its HobLength, with `too_long` as its text), std::logic_error for any other
// error of the core.
void ThrowIfFailed(EFI_STATUS status, const char* too_long = "a HOB too long for its HobLength");

// Lays the tables out in the pools `memory` reaches through the platform core (CoreBuildTables: its
// order, so that the QEMU guest gets the same addresses), every slot holding the core's entry
// point, which serves the live state; the ones the image is not expected to call answer
// EFI_UNSUPPORTED. Both configuration tables start empty and SMRAM closed and unlocked.
ServiceTables BuildServiceTables(const CORE_PLATFORM_MEMORY& memory,
                                 uint32_t system_table_revision);

// The state that the tables' functions reach: the platform core's gCoreLiveServices holds its core
// record (see ReachedOnlyGlobally.h). At most one at a time. With none, they answer EFI_NOT_READY
// and nothing is logged (a table pointer kept past the end of its platform).
ServicesState* LiveState();
void SetLiveState(ServicesState* state);

// The arguments of a call as the call log keeps them, by name ("protocol", "type", "size",
// "function", ...): GUIDs in registry form, pointers in hex, numbers in decimal; only those a
// reader needs (no handle the service fills in, no output pointer), and every pair of
// InstallMultipleProtocolInterfaces as "protocol" then "interface". Every call of a boot is
// logged, so nothing is built that is then dropped.
using CallArguments = std::vector<std::pair<std::string, std::string>>;
CallArguments DescribeCall(const CORE_CALL_ARGUMENTS& call);

}  // namespace emu
