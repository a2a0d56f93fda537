// The EFIAPI functions in the service tables' slots, written once for every target: each reads its
// caller's arguments and runs the core's service on the live services under the fault rule.
#ifndef EMULATOR_CORE_CORE_ENTRY_POINTS_H_
#define EMULATOR_CORE_CORE_ENTRY_POINTS_H_

#include "Emulator/Core/CoreServices.h"
#include "Emulator/Core/CoreTables.h"

// The most GUID / interface pairs one InstallMultipleProtocolInterfaces call may carry: a call
// with more answers EFI_OUT_OF_RESOURCES with nothing installed.
#define CORE_MAX_PROTOCOL_PAIRS 32

// The services every slot's function runs on. The tables are the UEFI and PI layouts, which have
// no slot for a context, and an image calls a slot with its own arguments alone: so the record the
// functions serve must be reached through a global, and only one platform is live at a time. The
// environment sets it before the image may call a slot and clears it after; while it is NULL every
// slot answers EFI_NOT_READY with nothing logged (a table pointer kept past its platform).
extern CORE_SERVICES *gCoreLiveServices;

// One function per slot of CORE_SERVICE_FUNCTIONS, for CoreBuildTables. The Unused one answers
// EFI_UNSUPPORTED, logged as UnusedService.
extern CONST CORE_SERVICE_FUNCTIONS gCoreEntryPoints;

#endif
