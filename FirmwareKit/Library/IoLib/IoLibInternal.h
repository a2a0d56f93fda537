// The lowest layer of IoLib: one access of exactly the given width, no checks. The image build
// implements it with processor instructions, the host build with the emulated machine.
#ifndef FIRMWARE_KIT_IO_LIB_INTERNAL_H_
#define FIRMWARE_KIT_IO_LIB_INTERNAL_H_

#include <Base.h>

extern "C" {

UINT64 EFIAPI InternalIoLibPortRead (IN UINTN Port, IN UINT8 Width);
VOID EFIAPI   InternalIoLibPortWrite (IN UINTN Port, IN UINT8 Width, IN UINT64 Value);
UINT64 EFIAPI InternalIoLibMemoryRead (IN UINTN Address, IN UINT8 Width);
VOID EFIAPI   InternalIoLibMemoryWrite (IN UINTN Address, IN UINT8 Width, IN UINT64 Value);
}

#endif
