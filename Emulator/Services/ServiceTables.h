// The C service tables of the emulated platform, whose functions reach the live ServicesState.
#pragma once

#include <cstdint>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Uefi.h>

#include "Emulator/Services/Arena.h"

namespace emu {

class ServicesState;

struct ServiceTables {
  EFI_SYSTEM_TABLE* system_table = nullptr;
  EFI_BOOT_SERVICES* boot_services = nullptr;
  EFI_RUNTIME_SERVICES* runtime_services = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  EFI_SMM_BASE2_PROTOCOL* smm_base2 = nullptr;
  EFI_SMM_ACCESS2_PROTOCOL* smm_access2 = nullptr;
};

// Lays the tables out as reservations: in `boot` the runtime services, boot services, system
// table (with its vendor string), SMM_BASE2 and SMM_ACCESS2 instances; in `smram` the SMST (with
// its vendor string and the one processor's save state). Always in this order, so that their
// addresses repeat from boot to boot. Every slot holds a function of exactly the slot's type; the
// ones the image is not expected to call answer EFI_UNSUPPORTED. Both configuration tables start
// empty and SMRAM open and unlocked.
ServiceTables BuildServiceTables(Pool& boot, Pool& smram, uint32_t system_table_revision);

// The state that the tables' functions reach: at most one at a time. With none, they answer
// EFI_NOT_READY and nothing is logged (a table pointer kept past the end of its platform).
ServicesState* LiveState();
void SetLiveState(ServicesState* state);

}  // namespace emu
