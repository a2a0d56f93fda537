// The guest's binding of the platform core's loader (Emulator/Core/CoreImage.h): the image placed
// in pages of SMRAM as the emulated SMM core places it, and a refusal ends the guest naming why.
#ifndef GUEST_IMAGE_H_
#define GUEST_IMAGE_H_

#include <Uefi.h>

typedef struct {
  UINT64 Base;
  UINT64 Size; // SizeOfImage
  UINT64 Entry;
} GUEST_PLACED_IMAGE;

// The image's SizeOfImage, after the checks a loader makes before it runs anything; the guest
// fails, naming the check, for an image it must not run.
UINT64
GuestImageSize (CONST UINT8 *File, UINT64 FileSize);

// Copies and relocates the image into Memory (page-aligned, SizeOfImage bytes).
VOID GuestImagePlace (CONST UINT8 *File, UINT64 FileSize, UINT8 *Memory, GUEST_PLACED_IMAGE *Placed);

#endif
