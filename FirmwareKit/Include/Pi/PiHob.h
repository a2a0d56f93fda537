// Hand-off block headers (PI 1.x, volume 3, chapter 5).
#ifndef FIRMWARE_KIT_PI_HOB_H_
#define FIRMWARE_KIT_PI_HOB_H_

#include <Uefi.h>

// Describes the header that begins each hand-off block and the macros that walk a list of them. A
// walk tests END_OF_HOB_LIST before each GET_NEXT_HOB, which steps by the block's own length.
// GUID-extension blocks add a name after the header, and their data follows it.
#define EFI_HOB_TYPE_HANDOFF             0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION   0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION      0x0004
#define EFI_HOB_TYPE_FV                  0x0005
#define EFI_HOB_TYPE_CPU                 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL         0x0007
#define EFI_HOB_TYPE_FV2                 0x0009
#define EFI_HOB_TYPE_UEFI_CAPSULE        0x000B
#define EFI_HOB_TYPE_FV3                 0x000C
#define EFI_HOB_TYPE_UNUSED              0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST     0xFFFF

typedef struct {
  UINT16 HobType;
  // Counts the whole block, header included, because GET_NEXT_HOB adds it to the block's start. A
  // length of 0 would keep a walk on the same block forever.
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

static_assert (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");
static_assert (OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobType) == 0, "EFI_HOB_GENERIC_HEADER.HobType");
static_assert (OFFSET_OF (EFI_HOB_GENERIC_HEADER, HobLength) == 2, "EFI_HOB_GENERIC_HEADER.HobLength");
static_assert (OFFSET_OF (EFI_HOB_GENERIC_HEADER, Reserved) == 4, "EFI_HOB_GENERIC_HEADER.Reserved");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID               Name;
} EFI_HOB_GUID_TYPE;

static_assert (sizeof (EFI_HOB_GUID_TYPE) == 0x18, "EFI_HOB_GUID_TYPE: data follows at 0x18");
static_assert (OFFSET_OF (EFI_HOB_GUID_TYPE, Header) == 0x00, "EFI_HOB_GUID_TYPE.Header");
static_assert (OFFSET_OF (EFI_HOB_GUID_TYPE, Name) == 0x08, "EFI_HOB_GUID_TYPE.Name");

// Takes the address of HobStart, so the argument must be a pointer variable; a function result or
// a cast expression does not compile.
#define GET_HOB_TYPE(HobStart)      ((*(EFI_HOB_GENERIC_HEADER **)&(HobStart))->HobType)
#define GET_HOB_LENGTH(HobStart)    ((*(EFI_HOB_GENERIC_HEADER **)&(HobStart))->HobLength)
#define GET_NEXT_HOB(HobStart)      (VOID *)(*(UINT8 **)&(HobStart) + GET_HOB_LENGTH (HobStart))
#define END_OF_HOB_LIST(HobStart)   (GET_HOB_TYPE (HobStart) == (UINT16)EFI_HOB_TYPE_END_OF_HOB_LIST)
// Meaningful only for a GUID-extension HOB. With HobLength 0x20, the data is the 8 bytes from 0x18
// on.
#define GET_GUID_HOB_DATA(HobStart) (VOID *)(*(UINT8 **)&(HobStart) + sizeof (EFI_HOB_GUID_TYPE))

#endif
