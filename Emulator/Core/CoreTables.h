// The platform's service tables, written once for every target: the system table, boot and runtime
// services, the SMST, the EFI_SMM_BASE2_PROTOCOL and EFI_SMM_ACCESS2_PROTOCOL instances and both
// configuration tables, with their CRCs, placed through the environment's memory hooks.
#ifndef EMULATOR_CORE_CORE_TABLES_H_
#define EMULATOR_CORE_CORE_TABLES_H_

#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Uefi.h>

#include "Emulator/Core/CoreHandleDatabase.h"
#include "Emulator/Core/CorePlatformMemory.h"

// What FirmwareVendor and SmmFirmwareVendor name, and the one processor's save state size.
#define CORE_FIRMWARE_VENDOR        u"Emulated Platform"
#define CORE_CPU_SAVE_STATE_SIZE    0x400U
#define CORE_FIRMWARE_VENDOR_LENGTH 18U // in CHAR16, the terminator included

// The functions the tables' slots hold (every target hands in the core's, gCoreEntryPoints of
// CoreEntryPoints.h; a test may hand in its own). Unused fills every slot the image is not
// expected to call.
typedef struct {
  EFI_UNUSED_SERVICE Unused;
  // EFI_BOOT_SERVICES
  EFI_ALLOCATE_POOL                        AllocatePool;
  EFI_FREE_POOL                            FreePool;
  EFI_LOCATE_PROTOCOL                      LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  // EFI_SMM_SYSTEM_TABLE2
  EFI_SMM_ALLOCATE_POOL              SmmAllocatePool;
  EFI_SMM_FREE_POOL                  SmmFreePool;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY   SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_PROTOCOL            SmmLocateProtocol;
  // EFI_SMM_BASE2_PROTOCOL
  EFI_SMM_INSIDE_OUT2        InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
  // EFI_SMM_ACCESS2_PROTOCOL
  EFI_SMM_OPEN2         Open;
  EFI_SMM_CLOSE2        Close;
  EFI_SMM_LOCK2         Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
} CORE_SERVICE_FUNCTIONS;

typedef struct {
  EFI_SYSTEM_TABLE         *SystemTable;
  EFI_BOOT_SERVICES        *BootServices;
  EFI_RUNTIME_SERVICES     *RuntimeServices;
  EFI_SMM_SYSTEM_TABLE2    *Smst;
  EFI_SMM_BASE2_PROTOCOL   *SmmBase2;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess2;
} CORE_TABLES;

// Lays the tables out as reservations, always in this order, so that every environment that
// reserves from the board's pools the same way gets the same addresses: from the boot pool the
// runtime services, boot services, system table and its vendor string, SMM_BASE2 and SMM_ACCESS2;
// from SMRAM the SMST, its vendor string, the save state size, the save state pointer and the save
// state. The system table and the boot and runtime services carry SystemTableRevision, the SMST
// EFI_SMM_SYSTEM_TABLE_REVISION; both configuration tables start empty, SMRAM closed and unlocked.
// EFI_OUT_OF_RESOURCES when a pool is full, with what was reserved left
// to the caller's platform, which is then not used.
EFI_STATUS
CoreBuildTables (CONST CORE_PLATFORM_MEMORY   *Memory,
                 CONST CORE_SERVICE_FUNCTIONS *Functions,
                 UINT32                        SystemTableRevision,
                 CORE_TABLES                  *Tables);

// Appends an entry to a configuration table of Pool as a platform driver's InstallConfigurationTable
// would with a new GUID: an array one entry longer, the old one given back, and the owning table's
// CRC brought up to date. A GUID already there gets a second entry: the platform's own lists
// (several SMM copies of the HOB list) use that, and a consumer's choice among them shows.
EFI_STATUS
CoreAppendConfigurationEntry (CONST CORE_PLATFORM_MEMORY *Memory,
                              CORE_POOL_ID                Pool,
                              EFI_CONFIGURATION_TABLE   **Entries,
                              UINTN                      *Count,
                              EFI_TABLE_HEADER           *Header,
                              CONST EFI_GUID             *Guid,
                              VOID                       *Table);

// The same for the system table's configuration table, in the boot pool.
EFI_STATUS
CoreAddConfigurationTable (CONST CORE_PLATFORM_MEMORY *Memory,
                           EFI_SYSTEM_TABLE           *SystemTable,
                           CONST EFI_GUID             *Guid,
                           VOID                       *Table);

// The same for the SMST's configuration table, in SMRAM.
EFI_STATUS
CoreAddSmmConfigurationTable (CONST CORE_PLATFORM_MEMORY *Memory,
                              EFI_SMM_SYSTEM_TABLE2      *Smst,
                              CONST EFI_GUID             *Guid,
                              VOID                       *Table);

// What the platform installs itself right after the tables, in this order on every target: the
// SMM_BASE2 and SMM_ACCESS2 instances of Tables, each on a new handle of BootHandles, then the
// image's handle, a reservation of the boot pool that no database holds.
EFI_STATUS
CoreInstallPlatformProtocols (CONST CORE_PLATFORM_MEMORY *Memory,
                              CORE_HANDLE_DATABASE       *BootHandles,
                              CONST CORE_TABLES          *Tables,
                              EFI_HANDLE                 *ImageHandle);

#endif
