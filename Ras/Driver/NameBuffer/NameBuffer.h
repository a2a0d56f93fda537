// The RAS global data name buffer: its layout and the GUIDs of the two protocols that publish it.
#ifndef NAME_BUFFER_H_
#define NAME_BUFFER_H_

#include <PiSmm.h>

#define NAME_BUFFER_SIZE 0x10000

// {5F419531-7DFB-4FC3-A6DE-38391CB8EA95}
#define RAS_GLOBAL_DATA_NAME_PROTOCOL_GUID           \
  {                                                  \
    0x5f419531, 0x7dfb, 0x4fc3,                      \
    {                                                \
      0xa6, 0xde, 0x38, 0x39, 0x1c, 0xb8, 0xea, 0x95 \
    }                                                \
  }

// {34FB30A8-ABA6-4654-939E-35B0B265A9D8}
#define MM_RAS_GLOBAL_DATA_NAME_PROTOCOL_GUID        \
  {                                                  \
    0x34fb30a8, 0xaba6, 0x4654,                      \
    {                                                \
      0x93, 0x9e, 0x35, 0xb0, 0xb2, 0x65, 0xa9, 0xd8 \
    }                                                \
  }

// The interface of both protocols: the first 16 bytes of the buffer, both absolute addresses.
typedef struct {
  UINT64 EndAddress;  // one past the last byte of the buffer
  UINT64 FreeAddress; // the first byte of the data area
} NAME_BUFFER_HEADER;

static_assert (sizeof (NAME_BUFFER_HEADER) == 16, "NAME_BUFFER_HEADER");
static_assert (OFFSET_OF (NAME_BUFFER_HEADER, EndAddress) == 0, "NAME_BUFFER_HEADER.EndAddress");
static_assert (OFFSET_OF (NAME_BUFFER_HEADER, FreeAddress) == 8, "NAME_BUFFER_HEADER.FreeAddress");

extern "C" {

extern EFI_GUID gRasGlobalDataNameProtocolGuid;
extern EFI_GUID gMmRasGlobalDataNameProtocolGuid;

EFI_STATUS
EFIAPI
NameBufferEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif
