// EFI_SMM_BASE2_PROTOCOL (PI 1.x, volume 4, section 1.4).
#ifndef FIRMWARE_KIT_PROTOCOL_SMM_BASE2_H_
#define FIRMWARE_KIT_PROTOCOL_SMM_BASE2_H_

#include <PiSmm.h>

// Declares the interface that tells a driver whether it is running inside SMRAM and hands it the
// SMM system table.
#define EFI_SMM_BASE2_PROTOCOL_GUID                  \
  {                                                  \
    0xf4ccbfb7, 0xf6e0, 0x47fd,                      \
    {                                                \
      0x9d, 0xd4, 0x10, 0xa8, 0xf1, 0x50, 0xc1, 0x91 \
    }                                                \
  }

typedef struct _EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

// The answer comes back through InSmram, while the returned status only says whether the query
// worked, so check the status first.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSIDE_OUT2) (IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);

// Smst is a pointer to the caller's pointer, which receives the table's address; the table itself
// is not copied.
typedef EFI_STATUS (EFIAPI *EFI_SMM_GET_SMST_LOCATION2) (IN CONST EFI_SMM_BASE2_PROTOCOL *This,
                                                         IN OUT EFI_SMM_SYSTEM_TABLE2   **Smst);

struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2        InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

static_assert (sizeof (EFI_SMM_BASE2_PROTOCOL) == 0x10, "EFI_SMM_BASE2_PROTOCOL");
static_assert (OFFSET_OF (EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 0x08, "EFI_SMM_BASE2_PROTOCOL.GetSmstLocation");

extern "C" EFI_GUID gEfiSmmBase2ProtocolGuid;

#endif
