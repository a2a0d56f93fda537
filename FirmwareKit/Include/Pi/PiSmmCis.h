// PI SMM system table and the SMM notification function type (PI 1.x, volume 4, section 3).
#ifndef FIRMWARE_KIT_PI_SMM_CIS_H_
#define FIRMWARE_KIT_PI_SMM_CIS_H_

#include <Uefi.h>

// Lays out the SMM system table, through which drivers reach pool memory, protocols and interrupt
// handling inside SMM. The function pointer types come first, then the I/O structures, then the
// table that embeds both. Field order is a binary contract between separately built images, so the
// assertions at the end pin the offsets and the total size. This signature is stored low byte
// first on x64, which makes its characters read in order in memory.
#define SMM_SMST_SIGNATURE            0x54534d53ULL // "SMST"
// Major revision in the upper 16 bits, minor in the lower: (1 << 16) | 70 is 0x10046.
#define EFI_SMM_SYSTEM_TABLE_REVISION ((1 << 16) | 70)

// EFIAPI is part of the pointer type. A handler declared without it would, on a host with another
// default convention, look for its arguments in the wrong registers.
typedef EFI_STATUS (EFIAPI *EFI_SMM_NOTIFY_FN) (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);

// UserHandle is the address of a handle, not the handle itself: pointing it at a NULL handle asks
// for a new one, which is stored back through it.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE) (IN OUT EFI_HANDLE    *UserHandle,
                                                                 IN EFI_GUID          *Protocol,
                                                                 IN EFI_INTERFACE_TYPE InterfaceType,
                                                                 IN VOID              *Interface);

// The value stored through Registration is a token for later protocol lookups, not an interface
// pointer.
typedef EFI_STATUS (EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY) (IN CONST EFI_GUID   *Protocol,
                                                               IN EFI_SMM_NOTIFY_FN Function,
                                                               OUT VOID           **Registration);

// Same form as the boot services' AllocatePool, FreePool and LocateProtocol.
typedef EFI_ALLOCATE_POOL   EFI_SMM_ALLOCATE_POOL;
// These are aliases, so the compiler cannot tell SMM services from boot services. Memory from
// SmmAllocatePool must still go back through SmmFreePool, never through the boot services'
// FreePool.
typedef EFI_FREE_POOL       EFI_SMM_FREE_POOL;
typedef EFI_LOCATE_PROTOCOL EFI_SMM_LOCATE_PROTOCOL;

typedef struct {
  EFI_UNUSED_SERVICE Read;
  EFI_UNUSED_SERVICE Write;
} EFI_SMM_CPU_IO2_ACCESS;

// Four pointers, 32 bytes in all, with memory access ahead of port access.
typedef struct {
  EFI_SMM_CPU_IO2_ACCESS Mem;
  EFI_SMM_CPU_IO2_ACCESS Io;
} EFI_SMM_CPU_IO2_PROTOCOL;

typedef struct {
  EFI_TABLE_HEADER                   Hdr;
  CHAR16                            *SmmFirmwareVendor;
  // Four bytes of padding follow this field, since the pointer after it needs 8-byte alignment:
  // 0x20 + 4 is rounded up to 0x28.
  UINT32                             SmmFirmwareRevision;
  // Entries of type EFI_UNUSED_SERVICE still hold their 8-byte slots; dropping one would shift
  // every later service.
  EFI_UNUSED_SERVICE                 SmmInstallConfigurationTable;
  // Embedded by value, not by pointer, so it fills 0x30 to 0x4F and SmmAllocatePool starts at
  // 0x50.
  EFI_SMM_CPU_IO2_PROTOCOL           SmmIo;
  EFI_SMM_ALLOCATE_POOL              SmmAllocatePool;
  EFI_SMM_FREE_POOL                  SmmFreePool;
  EFI_UNUSED_SERVICE                 SmmAllocatePages;
  EFI_UNUSED_SERVICE                 SmmFreePages;
  EFI_UNUSED_SERVICE                 SmmStartupThisAp;
  // A processor index, below NumberOfCpus, that selects this processor's entries in
  // CpuSaveStateSize and CpuSaveState.
  UINTN                              CurrentlyExecutingCpu;
  UINTN                              NumberOfCpus;
  // Runs parallel to CpuSaveState: entry n gives the size in bytes of the save area that entry n
  // there points to.
  UINTN                             *CpuSaveStateSize;
  VOID                             **CpuSaveState;
  // Bounds a walk over SmmConfigurationTable, an array without an end marker.
  UINTN                              NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE           *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNUSED_SERVICE                 SmmUninstallProtocolInterface;
  EFI_UNUSED_SERVICE                 SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY   SmmRegisterProtocolNotify;
  EFI_UNUSED_SERVICE                 SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL            SmmLocateProtocol;
  EFI_UNUSED_SERVICE                 SmiManage;
  EFI_UNUSED_SERVICE                 SmiHandlerRegister;
  EFI_UNUSED_SERVICE                 SmiHandlerUnRegister;
} EFI_SMM_SYSTEM_TABLE2;

// A 0x18-byte header plus 27 slots of 8 bytes makes 0xF0. A field added or removed changes this
// sum and stops the build.
static_assert (sizeof (EFI_SMM_SYSTEM_TABLE2) == 0xF0, "EFI_SMM_SYSTEM_TABLE2");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 0x18, "SmmFirmwareVendor");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 0x20, "SmmFirmwareRevision");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28, "SmmInstallConfigurationTable");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30, "SmmIo");
// Checks the nested order too: 0x30 for SmmIo, 0x10 to pass Mem and 8 to pass Read give 0x48.
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmIo.Io.Write) == 0x48, "SmmIo.Io.Write");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50, "SmmAllocatePool");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 0x58, "SmmFreePool");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 0x60, "SmmAllocatePages");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 0x68, "SmmFreePages");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 0x70, "SmmStartupThisAp");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 0x78, "CurrentlyExecutingCpu");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 0x80, "NumberOfCpus");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 0x88, "CpuSaveStateSize");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 0x90, "CpuSaveState");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 0x98, "NumberOfTableEntries");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 0xA0, "SmmConfigurationTable");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8, "SmmInstallProtocolInterface");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 0xB0,
               "SmmUninstallProtocolInterface");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 0xB8, "SmmHandleProtocol");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0, "SmmRegisterProtocolNotify");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 0xC8, "SmmLocateHandle");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0, "SmmLocateProtocol");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmiManage) == 0xD8, "SmiManage");
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 0xE0, "SmiHandlerRegister");
// The last slot ends at 0xE8 + 8 = 0xF0, so the table has no tail padding.
static_assert (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 0xE8, "SmiHandlerUnRegister");

#endif
