// UEFI system table, boot and runtime services tables and the configuration table (UEFI 2.x, chapter 4).
#ifndef FIRMWARE_KIT_UEFI_SERVICE_TABLES_H_
#define FIRMWARE_KIT_UEFI_SERVICE_TABLES_H_

#ifndef FIRMWARE_KIT_UEFI_H_
#error "include <Uefi.h>"
#endif

// A slot this kit never calls; the layout keeps its place. Any UEFI service may be called through it
// because the Microsoft x64 convention leaves argument clean-up to the caller.
typedef EFI_STATUS (EFIAPI *EFI_UNUSED_SERVICE) (VOID);

// Common start of the system, boot services and runtime services tables. One 8-byte and four
// 4-byte fields make 24 bytes without padding, so the first member after the header lands at 0x18.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  // Covers the whole table, header included, not just this structure.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero. Code that replaces a pointer in
  // a table has to recompute it, or the checksum no longer matches.
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert (sizeof (EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");
static_assert (OFFSET_OF (EFI_TABLE_HEADER, Revision) == 0x08, "EFI_TABLE_HEADER.Revision");
static_assert (OFFSET_OF (EFI_TABLE_HEADER, HeaderSize) == 0x0C, "EFI_TABLE_HEADER.HeaderSize");
static_assert (OFFSET_OF (EFI_TABLE_HEADER, CRC32) == 0x10, "EFI_TABLE_HEADER.CRC32");
static_assert (OFFSET_OF (EFI_TABLE_HEADER, Reserved) == 0x14, "EFI_TABLE_HEADER.Reserved");

// The tables begin with the same header, so the signature is what tells one kind from another.
#define EFI_SYSTEM_TABLE_SIGNATURE     0x5453595320494249ULL
#define EFI_BOOT_SERVICES_SIGNATURE    0x56524553544f4f42ULL
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL
// The major version sits in the upper 16 bits and the minor in the lower, with 2.7 written as 70:
// (2 << 16) | 70 = 0x20046. Revisions therefore compare correctly as plain integers.
#define EFI_2_70_SYSTEM_TABLE_REVISION ((2 << 16) | 70)

// PoolType decides how long the memory lasts: EfiBootServicesData is given up at ExitBootServices,
// while EfiRuntimeServicesData stays reserved. Buffer receives the address and is meaningful only
// on success.
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL) (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);

// Takes the pointer itself, not its address, so the caller's variable still holds the old value
// afterwards. It must be the exact address AllocatePool returned.
typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL) (IN VOID *Buffer);

// With a NULL Registration this finds the first interface installed for the GUID. The interface
// still belongs to its producer, so the caller must not free it.
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_PROTOCOL) (IN EFI_GUID *Protocol,
                                                  IN VOID     *Registration OPTIONAL,
                                                  OUT VOID   **Interface);

// The variable arguments are pairs of GUID pointer and interface pointer, ended by a NULL in place
// of a GUID. The compiler checks neither the pairing nor the terminator. If *Handle is NULL on
// entry, a new handle is created and stored there.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES) (IN OUT EFI_HANDLE *Handle, ...);

// The firmware builds this table and callers reach each service by its offset, so the member order
// is fixed. The header is followed by 44 slots of 8 bytes: 0x18 + 44 * 8 = 0x178.
typedef struct {
  EFI_TABLE_HEADER                         Hdr;
  EFI_UNUSED_SERVICE                       RaiseTPL;
  EFI_UNUSED_SERVICE                       RestoreTPL;
  EFI_UNUSED_SERVICE                       AllocatePages;
  EFI_UNUSED_SERVICE                       FreePages;
  EFI_UNUSED_SERVICE                       GetMemoryMap;
  // Five slots precede this one, giving 0x18 + 5 * 8 = 0x40. Typed slots such as this can be
  // called directly with checked arguments.
  EFI_ALLOCATE_POOL                        AllocatePool;
  EFI_FREE_POOL                            FreePool;
  EFI_UNUSED_SERVICE                       CreateEvent;
  EFI_UNUSED_SERVICE                       SetTimer;
  EFI_UNUSED_SERVICE                       WaitForEvent;
  EFI_UNUSED_SERVICE                       SignalEvent;
  EFI_UNUSED_SERVICE                       CloseEvent;
  EFI_UNUSED_SERVICE                       CheckEvent;
  EFI_UNUSED_SERVICE                       InstallProtocolInterface;
  EFI_UNUSED_SERVICE                       ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE                       UninstallProtocolInterface;
  EFI_UNUSED_SERVICE                       HandleProtocol;
  // Holds a place only. Removing it would move RegisterProtocolNotify and the slots after it down
  // by 8 bytes, and calls would reach the wrong service.
  VOID                                    *Reserved;
  EFI_UNUSED_SERVICE                       RegisterProtocolNotify;
  EFI_UNUSED_SERVICE                       LocateHandle;
  EFI_UNUSED_SERVICE                       LocateDevicePath;
  EFI_UNUSED_SERVICE                       InstallConfigurationTable;
  EFI_UNUSED_SERVICE                       LoadImage;
  EFI_UNUSED_SERVICE                       StartImage;
  EFI_UNUSED_SERVICE                       Exit;
  EFI_UNUSED_SERVICE                       UnloadImage;
  EFI_UNUSED_SERVICE                       ExitBootServices;
  EFI_UNUSED_SERVICE                       GetNextMonotonicCount;
  EFI_UNUSED_SERVICE                       Stall;
  EFI_UNUSED_SERVICE                       SetWatchdogTimer;
  EFI_UNUSED_SERVICE                       ConnectController;
  EFI_UNUSED_SERVICE                       DisconnectController;
  EFI_UNUSED_SERVICE                       OpenProtocol;
  EFI_UNUSED_SERVICE                       CloseProtocol;
  EFI_UNUSED_SERVICE                       OpenProtocolInformation;
  EFI_UNUSED_SERVICE                       ProtocolsPerHandle;
  EFI_UNUSED_SERVICE                       LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL                      LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE                       UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE                       CalculateCrc32;
  EFI_UNUSED_SERVICE                       CopyMem;
  EFI_UNUSED_SERVICE                       SetMem;
  EFI_UNUSED_SERVICE                       CreateEventEx;
} EFI_BOOT_SERVICES;

// The asserts pin the size and selected offsets. Two neighbouring unused slots have the same type
// and size, so swapping them would still compile; check their order by hand.
static_assert (sizeof (EFI_BOOT_SERVICES) == 0x178, "EFI_BOOT_SERVICES");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, RaiseTPL) == 0x18, "EFI_BOOT_SERVICES.RaiseTPL");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, AllocatePool) == 0x40, "EFI_BOOT_SERVICES.AllocatePool");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, FreePool) == 0x48, "EFI_BOOT_SERVICES.FreePool");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, Reserved) == 0xA0, "EFI_BOOT_SERVICES.Reserved");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "EFI_BOOT_SERVICES.LocateProtocol");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148,
               "EFI_BOOT_SERVICES.InstallMultipleProtocolInterfaces");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "EFI_BOOT_SERVICES.CreateEventEx");

// Fourteen slots follow the header: 0x18 + 14 * 8 = 0x88. All have the placeholder type, so a call
// with arguments needs a cast to the service's real signature.
typedef struct {
  EFI_TABLE_HEADER   Hdr;
  EFI_UNUSED_SERVICE GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  EFI_UNUSED_SERVICE SetVirtualAddressMap;
  EFI_UNUSED_SERVICE ConvertPointer;
  EFI_UNUSED_SERVICE GetVariable;
  EFI_UNUSED_SERVICE GetNextVariableName;
  EFI_UNUSED_SERVICE SetVariable;
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_UNUSED_SERVICE ResetSystem;
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_UNUSED_SERVICE QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

static_assert (sizeof (EFI_RUNTIME_SERVICES) == 0x88, "EFI_RUNTIME_SERVICES");
static_assert (OFFSET_OF (EFI_RUNTIME_SERVICES, GetTime) == 0x18, "EFI_RUNTIME_SERVICES.GetTime");
static_assert (OFFSET_OF (EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80, "EFI_RUNTIME_SERVICES.QueryVariableInfo");

// A 16-byte GUID and an 8-byte pointer make the 24-byte stride of the configuration array.
typedef struct {
  EFI_GUID VendorGuid;
  // Untyped because VendorGuid determines the format of what it points to; compare the GUID before
  // casting.
  VOID    *VendorTable;
} EFI_CONFIGURATION_TABLE;

static_assert (sizeof (EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE");
static_assert (OFFSET_OF (EFI_CONFIGURATION_TABLE, VendorGuid) == 0x00, "EFI_CONFIGURATION_TABLE.VendorGuid");
static_assert (OFFSET_OF (EFI_CONFIGURATION_TABLE, VendorTable) == 0x10, "EFI_CONFIGURATION_TABLE.VendorTable");

// Root table handed to an image's entry point; the other service tables are reached through it.
typedef struct {
  EFI_TABLE_HEADER         Hdr;
  CHAR16                  *FirmwareVendor;
  // Four bytes of padding follow this field, because the handle after it needs 8-byte alignment:
  // 0x20 + 4 rounds up to 0x28.
  UINT32                   FirmwareRevision;
  EFI_HANDLE               ConsoleInHandle;
  VOID                    *ConIn;
  EFI_HANDLE               ConsoleOutHandle;
  VOID                    *ConOut;
  EFI_HANDLE               StandardErrorHandle;
  VOID                    *StdErr;
  EFI_RUNTIME_SERVICES    *RuntimeServices;
  // Valid only until ExitBootServices succeeds; RuntimeServices remains usable after that.
  EFI_BOOT_SERVICES       *BootServices;
  // Counts entries, not bytes, and bounds each walk of ConfigurationTable, which has no terminator
  // to rely on.
  UINTN                    NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

static_assert (sizeof (EFI_SYSTEM_TABLE) == 0x78, "EFI_SYSTEM_TABLE");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18, "EFI_SYSTEM_TABLE.FirmwareVendor");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20, "EFI_SYSTEM_TABLE.FirmwareRevision");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28, "EFI_SYSTEM_TABLE.ConsoleInHandle");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConIn) == 0x30, "EFI_SYSTEM_TABLE.ConIn");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConsoleOutHandle) == 0x38, "EFI_SYSTEM_TABLE.ConsoleOutHandle");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConOut) == 0x40, "EFI_SYSTEM_TABLE.ConOut");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, StandardErrorHandle) == 0x48, "EFI_SYSTEM_TABLE.StandardErrorHandle");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, StdErr) == 0x50, "EFI_SYSTEM_TABLE.StdErr");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "EFI_SYSTEM_TABLE.RuntimeServices");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, BootServices) == 0x60, "EFI_SYSTEM_TABLE.BootServices");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68, "EFI_SYSTEM_TABLE.NumberOfTableEntries");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70, "EFI_SYSTEM_TABLE.ConfigurationTable");

// For a driver, returning an error status makes the firmware unload the image, so anything it has
// registered must be undone first.
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_ENTRY_POINT) (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif
