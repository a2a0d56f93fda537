// The SMM End-of-DXE protocol, whose installation in the SMM handle database signals the end of DXE (PI 1.x, volume 4).
#ifndef FIRMWARE_KIT_PROTOCOL_SMM_END_OF_DXE_H_
#define FIRMWARE_KIT_PROTOCOL_SMM_END_OF_DXE_H_

#include <PiSmm.h>

#define EFI_SMM_END_OF_DXE_PROTOCOL_GUID             \
  {                                                  \
    0x24e70042, 0xd5c5, 0x4260,                      \
    {                                                \
      0x8c, 0x39, 0x0a, 0xd3, 0xaa, 0x32, 0xe9, 0x3d \
    }                                                \
  }

extern "C" EFI_GUID gEfiSmmEndOfDxeProtocolGuid;

#endif
