// EFI_SMM_ACCESS2_PROTOCOL and EFI_SMRAM_DESCRIPTOR (PI 1.x, volume 4, section 5.3).
#ifndef FIRMWARE_KIT_PROTOCOL_SMM_ACCESS2_H_
#define FIRMWARE_KIT_PROTOCOL_SMM_ACCESS2_H_

#include <PiSmm.h>

// Declares the interface through which SMRAM is opened, closed, locked and described. A caller
// obtains it by this GUID, passes the same pointer back as This on each call, and receives the
// memory map from GetCapabilities as an array of descriptors. The static_asserts pin the binary
// layout that provider and caller must share.
#define EFI_SMM_ACCESS2_PROTOCOL_GUID                \
  {                                                  \
    0xc2702b74, 0x800c, 0x4131,                      \
    {                                                \
      0x87, 0x46, 0x8f, 0xb5, 0xb8, 0x9c, 0xe4, 0xac \
    }                                                \
  }

// The states are separate bits, so RegionState can combine them: closed, locked and cacheable is
// 0x2 | 0x4 | 0x8 = 0xE. Test single bits, not the whole value.
#define EFI_SMRAM_OPEN   0x00000001
#define EFI_SMRAM_CLOSED 0x00000002
#define EFI_SMRAM_LOCKED 0x00000004
#define EFI_CACHEABLE    0x00000008
#define EFI_ALLOCATED    0x00000010

typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64               PhysicalSize;
  UINT64               RegionState;
} EFI_SMRAM_DESCRIPTOR;

// Four 8-byte fields leave no padding, so 32 is also the array stride: a map of 96 bytes holds
// three descriptors.
static_assert (sizeof (EFI_SMRAM_DESCRIPTOR) == 32, "EFI_SMRAM_DESCRIPTOR");
static_assert (OFFSET_OF (EFI_SMRAM_DESCRIPTOR, CpuStart) == 0x08, "EFI_SMRAM_DESCRIPTOR.CpuStart");
static_assert (OFFSET_OF (EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 0x10, "EFI_SMRAM_DESCRIPTOR.PhysicalSize");
static_assert (OFFSET_OF (EFI_SMRAM_DESCRIPTOR, RegionState) == 0x18, "EFI_SMRAM_DESCRIPTOR.RegionState");

typedef struct _EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SMM_OPEN2) (IN EFI_SMM_ACCESS2_PROTOCOL *This);

// Open, Close and Lock share one signature, so the compiler cannot catch one being assigned to
// another's slot.
typedef EFI_SMM_OPEN2 EFI_SMM_CLOSE2;
typedef EFI_SMM_OPEN2 EFI_SMM_LOCK2;

// SmramMapSize counts bytes, not descriptors. When the buffer is too small, the call returns
// EFI_BUFFER_TOO_SMALL and writes back the size needed.
typedef EFI_STATUS (EFIAPI *EFI_SMM_CAPABILITIES2) (IN CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                                                    IN OUT UINTN                      *SmramMapSize,
                                                    IN OUT EFI_SMRAM_DESCRIPTOR       *SmramMap);

struct _EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2         Open;
  EFI_SMM_CLOSE2        Close;
  EFI_SMM_LOCK2         Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN               LockState;
  BOOLEAN               OpenState;
};

// Four pointers fill 0x00 to 0x1F, the two BOOLEANs take 0x20 and 0x21, and tail padding rounds
// the size up to 0x28.
static_assert (sizeof (EFI_SMM_ACCESS2_PROTOCOL) == 0x28, "EFI_SMM_ACCESS2_PROTOCOL");
static_assert (OFFSET_OF (EFI_SMM_ACCESS2_PROTOCOL, Close) == 0x08, "EFI_SMM_ACCESS2_PROTOCOL.Close");
static_assert (OFFSET_OF (EFI_SMM_ACCESS2_PROTOCOL, Lock) == 0x10, "EFI_SMM_ACCESS2_PROTOCOL.Lock");
static_assert (OFFSET_OF (EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 0x18,
               "EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities");
static_assert (OFFSET_OF (EFI_SMM_ACCESS2_PROTOCOL, LockState) == 0x20, "EFI_SMM_ACCESS2_PROTOCOL.LockState");
static_assert (OFFSET_OF (EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 0x21, "EFI_SMM_ACCESS2_PROTOCOL.OpenState");

extern "C" EFI_GUID gEfiSmmAccess2ProtocolGuid;

#endif
