// GUID of the HOB that carries the time-stamp counter frequency as a 64-bit value in hertz.
#ifndef FIRMWARE_KIT_GUID_TSC_FREQUENCY_H_
#define FIRMWARE_KIT_GUID_TSC_FREQUENCY_H_

#include <Uefi.h>

#define TSC_FREQUENCY_GUID                           \
  {                                                  \
    0x3fca54f6, 0xe1a2, 0x4b20,                      \
    {                                                \
      0xbe, 0x76, 0x92, 0x6b, 0x4b, 0x48, 0xbf, 0xaa \
    }                                                \
  }

extern "C" EFI_GUID gTscFrequencyHobGuid;

#endif
