// The PE32+ reader and loader of the guest.
#include "GuestImage.h"

#include "GuestSupport.h"

// Reads a PE32+ image straight from its file bytes and lays it out in memory at an address chosen
// at run time. GuestImageSize checks the headers and every section and returns the size to
// reserve. GuestImagePlace then copies and relocates, repeating only the checks of GuestPeOpen, so
// the same file must have passed GuestImageSize first. Header fields are read through GuestPeRead,
// which bounds each read by the file size. A failed check ends the guest through GuestFail, so
// callers get no error code.
#define PE_MACHINE_AMD64         0x8664
#define PE_MAGIC_PE32_PLUS       0x20B
#define PE_SUBSYSTEM_BOOT_DRIVER 11
#define PE_PAGE_SIZE             0x1000
#define PE_DIRECTORY_IMPORT      1
#define PE_DIRECTORY_RELOCATION  5
#define PE_RELOCATION_ABSOLUTE   0
#define PE_RELOCATION_DIR64      10

// Offsets in the headers (Microsoft PE/COFF specification, sections 2 to 4).
#define DOS_NEW_HEADER_OFFSET     0x3C
#define COFF_MACHINE              0
#define COFF_NUMBER_OF_SECTIONS   2
#define COFF_SIZE_OF_OPTIONAL     16
#define COFF_HEADER_SIZE          20
#define OPT_MAGIC                 0
#define OPT_ENTRY_POINT           16
#define OPT_IMAGE_BASE            24
#define OPT_SECTION_ALIGNMENT     32
#define OPT_SIZE_OF_IMAGE         56
#define OPT_SIZE_OF_HEADERS       60
#define OPT_SUBSYSTEM             68
#define OPT_NUMBER_OF_DIRECTORIES 108
#define OPT_DIRECTORIES           112
#define SECTION_HEADER_SIZE       40
#define SECTION_VIRTUAL_SIZE      8
#define SECTION_VIRTUAL_ADDRESS   12
#define SECTION_SIZE_OF_RAW_DATA  16
#define SECTION_POINTER_TO_RAW    20

// A view of the file, not a copy: File must stay readable while the view is used. The offsets are
// 64 bits wide so that sums of 32-bit header fields cannot wrap.
typedef struct {
  CONST UINT8 *File;
  UINT64       FileSize;
  UINT64       Optional; // file offset of the optional header
  UINT64       Sections; // file offset of the first section header
  UINT32       SectionCount;
} GUEST_PE;

// Builds the value byte by byte, lowest byte first, so Offset needs no alignment. Width may be at
// most 4; the 8-byte image base is read in two halves.
static UINT32
GuestPeRead (CONST GUEST_PE *Pe, UINT64 Offset, UINTN Width)
{
  UINT32 Value = 0;
  UINTN  Index;

  // Subtracting after the first test avoids the wrap that Offset + Width could suffer. In a file
  // of 100 bytes, a 4-byte read at offset 98 fails because only 2 bytes remain.
  if ((Offset > Pe->FileSize) || (Pe->FileSize - Offset < Width)) {
    GuestFail ("the image's headers run past its end");
  }

  for (Index = 0; Index < Width; Index++) {
    Value |= (UINT32)Pe->File[Offset + Index] << (8 * Index);
  }

  return Value;
}

static VOID
GuestPeOpen (CONST UINT8 *File, UINT64 FileSize, GUEST_PE *Pe)
{
  UINT64 Header;

  Pe->File     = File;
  Pe->FileSize = FileSize;
  if ((GuestPeRead (Pe, 0, 2) != 0x5A4D)) {
    GuestFail ("the image has no MZ header");
  }

  Header = GuestPeRead (Pe, DOS_NEW_HEADER_OFFSET, 4);
  if (GuestPeRead (Pe, Header, 4) != 0x00004550) {
    GuestFail ("the image has no PE signature");
  }

  // Steps over the 4-byte signature. The section table follows the optional header, whose size the
  // file itself gives: with the signature at 0x80, the COFF header is at 0x84, the optional header
  // at 0x98 and, for a size of 0xF0, the sections at 0x188.
  Header += 4;
  Pe->Optional     = Header + COFF_HEADER_SIZE;
  Pe->Sections     = Pe->Optional + GuestPeRead (Pe, Header + COFF_SIZE_OF_OPTIONAL, 2);
  Pe->SectionCount = GuestPeRead (Pe, Header + COFF_NUMBER_OF_SECTIONS, 2);
  if (GuestPeRead (Pe, Header + COFF_MACHINE, 2) != PE_MACHINE_AMD64) {
    GuestFail ("the image is not for x86-64");
  }

  if (GuestPeRead (Pe, Pe->Optional + OPT_MAGIC, 2) != PE_MAGIC_PE32_PLUS) {
    GuestFail ("the image is not PE32+");
  }
}

static UINT32
GuestPeDirectory (CONST GUEST_PE *Pe, UINT32 Index, UINT32 *Size)
{
  // An image may carry fewer directories than the format defines. One past the count is reported
  // as absent, with address and size 0, instead of reading whatever bytes follow the table.
  if (GuestPeRead (Pe, Pe->Optional + OPT_NUMBER_OF_DIRECTORIES, 4) <= Index) {
    *Size = 0;
    return 0;
  }

  *Size = GuestPeRead (Pe, Pe->Optional + OPT_DIRECTORIES + Index * 8 + 4, 4);
  return GuestPeRead (Pe, Pe->Optional + OPT_DIRECTORIES + Index * 8, 4);
}

UINT64
GuestImageSize (CONST UINT8 *File, UINT64 FileSize)
{
  GUEST_PE Pe;
  UINT32   SizeOfImage;
  UINT32   SizeOfHeaders;
  UINT32   Index;
  UINT32   DirectorySize;

  GuestPeOpen (File, FileSize, &Pe);
  SizeOfImage   = GuestPeRead (&Pe, Pe.Optional + OPT_SIZE_OF_IMAGE, 4);
  SizeOfHeaders = GuestPeRead (&Pe, Pe.Optional + OPT_SIZE_OF_HEADERS, 4);
  if (GuestPeRead (&Pe, Pe.Optional + OPT_SUBSYSTEM, 2) != PE_SUBSYSTEM_BOOT_DRIVER) {
    GuestFail ("the image is not a boot service driver");
  }

  if (GuestPeRead (&Pe, Pe.Optional + OPT_SECTION_ALIGNMENT, 4) != PE_PAGE_SIZE) {
    GuestFail ("the image's sections are not 4 KiB aligned");
  }

  // Nothing in the loader resolves imports, so an image that has any is refused.
  GuestPeDirectory (&Pe, PE_DIRECTORY_IMPORT, &DirectorySize);
  if (DirectorySize != 0) {
    GuestFail ("the image imports functions");
  }

  if ((SizeOfImage == 0) || (SizeOfHeaders > SizeOfImage)) {
    GuestFail ("the image's SizeOfImage does not hold its headers");
  }

  for (Index = 0; Index < Pe.SectionCount; Index++) {
    UINT64 Section = Pe.Sections + Index * SECTION_HEADER_SIZE;
    UINT64 Address = GuestPeRead (&Pe, Section + SECTION_VIRTUAL_ADDRESS, 4);
    UINT64 Size    = GuestPeRead (&Pe, Section + SECTION_VIRTUAL_SIZE, 4);
    UINT64 Raw     = GuestPeRead (&Pe, Section + SECTION_POINTER_TO_RAW, 4);
    UINT64 RawSize = GuestPeRead (&Pe, Section + SECTION_SIZE_OF_RAW_DATA, 4);

    // The 32-bit fields are held in 64 bits so that the sum cannot wrap: address 0xFFFFF000 plus
    // size 0x2000 gives 0x100001000 and is refused, not 0x1000.
    if ((Address < SizeOfHeaders) || (Address + Size > SizeOfImage) || (Address % PE_PAGE_SIZE != 0)) {
      GuestFail ("a section lies outside the image");
    }

    // Only the smaller of the two sizes is copied later, so only that many bytes must exist in the
    // file. The raw size may be larger because it is padded to the file alignment.
    if (Raw + (Size < RawSize ? Size : RawSize) > FileSize) {
      GuestFail ("a section's bytes run past the file");
    }
  }

  if (GuestPeRead (&Pe, Pe.Optional + OPT_ENTRY_POINT, 4) >= SizeOfImage) {
    GuestFail ("the image's entry point lies outside it");
  }

  GuestPeDirectory (&Pe, PE_DIRECTORY_RELOCATION, &DirectorySize);
  if (DirectorySize == 0) {
    GuestFail ("the image has no base relocations and cannot be placed");
  }

  return SizeOfImage;
}

VOID
GuestImagePlace (CONST UINT8 *File, UINT64 FileSize, UINT8 *Memory, GUEST_PLACED_IMAGE *Placed)
{
  GUEST_PE Pe;
  UINT32   SizeOfImage;
  UINT32   SizeOfHeaders;
  UINT64   PreferredBase;
  UINT64   Delta;
  UINT32   Index;
  UINT32   Directory;
  UINT32   DirectorySize;
  UINT32   At;

  GuestPeOpen (File, FileSize, &Pe);
  SizeOfImage   = GuestPeRead (&Pe, Pe.Optional + OPT_SIZE_OF_IMAGE, 4);
  SizeOfHeaders = GuestPeRead (&Pe, Pe.Optional + OPT_SIZE_OF_HEADERS, 4);
  PreferredBase = GuestPeRead (&Pe, Pe.Optional + OPT_IMAGE_BASE, 4) |
                  ((UINT64)GuestPeRead (&Pe, Pe.Optional + OPT_IMAGE_BASE + 4, 4) << 32);

  // Must come before the copies: it supplies the zeros for gaps between sections and for the tail
  // of a section whose virtual size exceeds its raw size.
  GuestFill (Memory, 0, SizeOfImage);
  GuestCopy (Memory, File, SizeOfHeaders < FileSize ? SizeOfHeaders : FileSize);
  for (Index = 0; Index < Pe.SectionCount; Index++) {
    UINT64 Section = Pe.Sections + Index * SECTION_HEADER_SIZE;
    UINT32 Address = GuestPeRead (&Pe, Section + SECTION_VIRTUAL_ADDRESS, 4);
    UINT32 Size    = GuestPeRead (&Pe, Section + SECTION_VIRTUAL_SIZE, 4);
    UINT32 Raw     = GuestPeRead (&Pe, Section + SECTION_POINTER_TO_RAW, 4);
    UINT32 RawSize = GuestPeRead (&Pe, Section + SECTION_SIZE_OF_RAW_DATA, 4);

    GuestCopy (Memory + Address, File + Raw, Size < RawSize ? Size : RawSize);
  }

  // Each block: page RVA, block size, then 16-bit entries of type (4 bits) and offset (12 bits).
  Delta     = (UINT64)Memory - PreferredBase;
  // The directory gives an address within the image, not a file offset, so the relocations are
  // read from the placed copy, after the sections have been copied.
  Directory = GuestPeDirectory (&Pe, PE_DIRECTORY_RELOCATION, &DirectorySize);
  if ((UINT64)Directory + DirectorySize > SizeOfImage) {
    GuestFail ("the base relocations lie outside the image");
  }

  for (At = 0; At < DirectorySize;) {
    UINT32 PageRva;
    UINT32 BlockSize;
    UINT32 Entry;

    // Copies, not loads: nothing in the format promises these fields' alignment.
    GuestCopy (&PageRva, Memory + Directory + At, sizeof (PageRva));
    GuestCopy (&BlockSize, Memory + Directory + At + 4, sizeof (BlockSize));

    // A block size of 0 would leave At unchanged and loop for ever. The size includes the block's
    // own 8-byte header.
    if ((BlockSize < 8) || (BlockSize % 4 != 0) || (BlockSize > DirectorySize - At)) {
      GuestFail ("a base relocation block is malformed");
    }

    for (Entry = At + 8; Entry < At + BlockSize; Entry += 2) {
      UINT16 Word;
      UINT32 Type;
      UINT64 Target;
      UINT64 Value;

      GuestCopy (&Word, Memory + Directory + Entry, sizeof (Word));
      // For page 0x3000, the entry 0xA018 has type 10 (DIR64) and offset 0x018, so the 8 bytes at
      // 0x3018 are adjusted.
      Type   = Word >> 12;
      Target = (UINT64)PageRva + (Word & 0x0FFF);

      // Padding that fills a block up to a multiple of 4 bytes; it names no address to adjust.
      if (Type == PE_RELOCATION_ABSOLUTE) {
        continue;
      }

      if ((Type != PE_RELOCATION_DIR64) || (Target + 8 > SizeOfImage)) {
        GuestFail ("a base relocation other than DIR64, or outside the image");
      }

      GuestCopy (&Value, Memory + Target, sizeof (Value));
      // Unsigned wrap-around makes this work for a load address below the preferred base too.
      // Moving from 0x180000000 to 0x7F000000 gives a Delta of 0xFFFFFFFEFF000000, which turns a
      // stored 0x180001000 into 0x7F001000.
      Value += Delta;
      GuestCopy (Memory + Target, &Value, sizeof (Value));
    }

    At += BlockSize;
  }

  Placed->Base  = (UINT64)Memory;
  Placed->Size  = SizeOfImage;
  Placed->Entry = (UINT64)Memory + GuestPeRead (&Pe, Pe.Optional + OPT_ENTRY_POINT, 4);
}
