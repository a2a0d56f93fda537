// The configuration-table GUID under which the HOB list is published (PI 1.x, volume 2).
#ifndef FIRMWARE_KIT_GUID_HOB_LIST_H_
#define FIRMWARE_KIT_GUID_HOB_LIST_H_

#include <Uefi.h>

#define HOB_LIST_GUID                                \
  {                                                  \
    0x7739f24c, 0x93d7, 0x11d4,                      \
    {                                                \
      0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d \
    }                                                \
  }

extern "C" EFI_GUID gEfiHobListGuid;

#endif
