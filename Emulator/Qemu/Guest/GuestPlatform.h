// The platform the image finds: the UEFI system table and boot services, the SMM system table,
// EFI_SMM_BASE2_PROTOCOL and EFI_SMM_ACCESS2_PROTOCOL, both handle databases, the pools, SMM
// protocol notifications, the configuration tables with the HOB lists, the SMM debug sink and the
// injected service faults. Laid out in the same order and with the same allocator as the emulated
// platform, so that every address the report shows agrees with an emulated image boot.
#ifndef GUEST_PLATFORM_H_
#define GUEST_PLATFORM_H_

#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Uefi.h>

#include "Emulator/Qemu/GuestProtocol.h"
#include "Library/SmmDebugSinkLib/SmmDebugSink.h"

#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreServices.h"
#include "Emulator/Core/CoreTables.h"

#include "GuestPool.h"

// Room in the platform core's records: installations of each world, registrations at once.
#define GUEST_MAX_PROTOCOLS     256
#define GUEST_MAX_REGISTRATIONS 256

typedef struct {
  CONST NAMEBUFFER_QEMU_SCENARIO *Scenario;
  GUEST_POOL                      BootPool;
  GUEST_POOL                      Smram;
  CORE_TABLES                     Tables; // where the platform core laid the tables out
  EFI_HANDLE                      ImageHandle;
  // The platform core's services and the records they work on.
  CORE_SERVICES            Services;
  CORE_PLATFORM_MEMORY     Memory;
  CORE_MEMORY_RANGE        KnownMemory[2];
  CORE_HANDLE_DATABASE     BootHandles;
  CORE_HANDLE_DATABASE     SmmHandles;
  CORE_PROTOCOL_ENTRY      BootEntries[GUEST_MAX_PROTOCOLS];
  CORE_PROTOCOL_ENTRY      SmmEntries[GUEST_MAX_PROTOCOLS];
  CORE_REGISTRATIONS       Registrations;
  CORE_REGISTRATION        RegistrationEntries[GUEST_MAX_REGISTRATIONS];
  CORE_FAULTS              Faults;
  CORE_FAULT_RULE          FaultRules[NAMEBUFFER_QEMU_MAX_FAULTS];
  UINT32                   Returned[BoardServiceCount]; // calls returned, for the sink's moment
  SMM_DEBUG_SINK_PROTOCOL *SinkStorage;
  BOOLEAN                  SinkInstalled;
  UINT32                   SinkMask;
} GUEST_PLATFORM;

extern GUEST_PLATFORM gGuestPlatform;

// Builds everything the emulated platform has before its image is placed, in its order: the
// service tables, the platform's protocols, the image handle, the HOB lists, the sink's page and
// the sink itself when the scenario asks for one.
VOID GuestPlatformInitialize (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario);

// Installs the SMM debug sink in its page, as the driver that provides it would.
VOID GuestInstallSink (UINT32 Mask);

#endif
