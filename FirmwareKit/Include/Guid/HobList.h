// The configuration-table GUID under which the HOB list is published (PI 1.x, volume 2).
#ifndef FIRMWARE_KIT_GUID_HOB_LIST_H_
#define FIRMWARE_KIT_GUID_HOB_LIST_H_

#include <Uefi.h>

// 7739F24C-93D7-11D4-9A3A-0090273FC14D
#define EFI_HOB_LIST_GUID                            \
  {                                                  \
    0x7739f24c, 0x93d7, 0x11d4,                      \
    {                                                \
      0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d \
    }                                                \
  }

// Kept for sources that name the GUID without its EFI_ prefix.
#define HOB_LIST_GUID EFI_HOB_LIST_GUID

extern "C" EFI_GUID gEfiHobListGuid;

#endif
