// Placing the PE32+ image as the emulated SMM core does (Microsoft PE/COFF specification,
// sections 3 and 6.6): the loader's checks, headers and sections copied into pages of SMRAM, and
// the DIR64 base relocations applied for that address.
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

// Copies and relocates the image into Memory (page-aligned, SizeOfImage bytes, zeroed).
VOID GuestImagePlace (CONST UINT8 *File, UINT64 FileSize, UINT8 *Memory, GUEST_PLACED_IMAGE *Placed);

#endif
