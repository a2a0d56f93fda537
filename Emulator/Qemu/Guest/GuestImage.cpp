// The guest's loader: the platform core's checks and placement, and the guest's way of refusing.
// The image's pages keep the guest's mapping of SMRAM (readable, writable and executable): the
// core's list of protections is applied only where the host runs the image.
#include "GuestImage.h"

#include "Emulator/Core/CoreImage.h"
#include "GuestSupport.h"

static VOID
GuestImageOpen (CONST UINT8 *File, UINT64 FileSize, CORE_IMAGE *Image)
{
  CORE_IMAGE_REFUSAL Refusal;

  Refusal = CoreImageOpen (File, FileSize, Image, NULL);
  if (Refusal != CoreImageLoadable) {
    GuestFail (CoreImageRefusalText (Refusal));
  }
}

UINT64
GuestImageSize (CONST UINT8 *File, UINT64 FileSize)
{
  CORE_IMAGE Image;

  GuestImageOpen (File, FileSize, &Image);
  return Image.SizeOfImage;
}

VOID
GuestImagePlace (CONST UINT8 *File, UINT64 FileSize, UINT8 *Memory, GUEST_PLACED_IMAGE *Placed)
{
  CORE_IMAGE Image;

  GuestImageOpen (File, FileSize, &Image);
  if (CoreImagePlace (&Image, Memory, Image.SizeOfImage) != EFI_SUCCESS) {
    GuestFail ("the image's pages are not page-aligned");
  }

  Placed->Base  = (UINT64)Memory;
  Placed->Size  = Image.SizeOfImage;
  Placed->Entry = (UINT64)Memory + Image.EntryPoint;
}
