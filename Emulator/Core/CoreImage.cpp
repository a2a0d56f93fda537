// The loader's checks, the copy of an image into its pages, its base relocations and the
// protections of its parts (Microsoft PE/COFF specification, sections 3, 4 and 6.6; UEFI 2.x,
// section 2.1.1).
#include "Emulator/Core/CoreImage.h"

#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreMemory.h"

// Takes a PE32+ driver from file bytes to a relocated copy in memory. CoreImageOpen checks the
// file and fills the CORE_IMAGE; it must have returned CoreImageLoadable before the placing steps
// use that record, because they index the file and the destination without checking again.
// CoreImagePages then tells how many pages the image needs, CoreImagePlace copies and relocates
// it, and CoreImageRegions lists the access for its parts. The record points into the caller's
// file bytes, so these must stay in place and unchanged through all of these calls.
#define CORE_IMAGE_PAGE_MASK (BOARD_PAGE_SIZE - 1)

// The fixed part of the PE32+ optional header, which every such file holds whatever its number of
// data directories.
#define CORE_IMAGE_OPTIONAL_FIXED_SIZE OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, DataDirectory)

// Indexed by the CORE_IMAGE_REFUSAL value, so the texts must stand in the order of the
// enumerators; the assertion below compares only how many there are.
STATIC CONST CHAR8 *CONST mCoreImageRefusalTexts[] = {
    "the image is loadable",
    "the image has no MZ header",
    "the image has no PE signature",
    "the image's headers run past its end",
    "the image is not for x86-64",
    "the image is not PE32+",
    "the image's data directories do not fit its optional header",
    "a section's bytes run past the file",
    "the image is not a boot service driver",
    "the image's sections are not 4 KiB aligned",
    "the image imports functions",
    "the image's SizeOfImage does not hold its headers",
    "a section lies outside the image",
    "the image's entry point lies outside it",
    "the image has no base relocations and cannot be placed",
    "the base relocations lie in no section",
    "the base relocations run past their section's bytes",
    "a base relocation block's header is cut short",
    "a base relocation block's size is malformed",
    "a base relocation block runs past the directory",
    "a base relocation other than DIR64",
    "a base relocation outside the image",
};
static_assert (sizeof (mCoreImageRefusalTexts) / sizeof (mCoreImageRefusalTexts[0]) == CoreImageRefusalCount,
               "a text for each reason");

STATIC
UINT64
CoreImageRoundToPages (UINT64 Size)
{
  return (Size + CORE_IMAGE_PAGE_MASK) & ~CORE_IMAGE_PAGE_MASK;
}

// Copies Size bytes at file offset Offset into Record: FALSE, and nothing copied, unless they all
// lie inside the file.
STATIC
BOOLEAN
CoreImageRead (CONST UINT8 *File, UINT64 FileSize, UINT64 Offset, VOID *Record, UINT64 Size)
{
  // Size is compared with what lies behind Offset, not added to it, so a huge value cannot wrap
  // past the test. In a file of 100 bytes, 4 bytes at offset 96 pass and 8 do not.
  if ((Offset > FileSize) || (Size > FileSize - Offset)) {
    return FALSE;
  }

  CoreCopyMem (Record, File + Offset, Size);
  return TRUE;
}

// Returns Reason so that a check can report and leave in one statement. What At means depends on
// the reason: a file offset, an RVA or an offset into the relocation directory. Problem is not
// written when nothing is refused.
STATIC
CORE_IMAGE_REFUSAL
CoreImageRefuse (CORE_IMAGE_PROBLEM *Problem, CORE_IMAGE_REFUSAL Reason, UINT32 Section, UINT64 At, UINT64 Value)
{
  if (Problem != NULL) {
    Problem->Reason  = Reason;
    Problem->Section = Section;
    Problem->At      = At;
    Problem->Value   = Value;
  }

  return Reason;
}

// The end is exclusive and summed in 64 bits, so a section near the top of the 32-bit range does
// not wrap, and one with VirtualSize 0 holds no address.
STATIC
BOOLEAN
CoreImageSectionHolds (CONST CORE_PE_SECTION_HEADER *Section, UINT64 Rva)
{
  return (BOOLEAN)((Rva >= Section->VirtualAddress) && (Rva < (UINT64)Section->VirtualAddress + Section->VirtualSize));
}

// The bytes of a section that the file holds and that lie inside its virtual size.
STATIC
UINT64
CoreImageSectionFileBytes (CONST CORE_PE_SECTION_HEADER *Section)
{
  // Raw data may be padded beyond the virtual size, or end before it: 0x1800 virtual and 0x1A00
  // raw give 0x1800, while 0x3000 virtual and 0x200 raw give 0x200, the rest staying zero in the
  // placed image.
  return Section->VirtualSize < Section->SizeOfRawData ? Section->VirtualSize : Section->SizeOfRawData;
}

// Copies the header out because the table may lie at any alignment in the file. Index must be
// below SectionCount; the table was compared with the file size in CoreImageReadHeaders and is not
// checked here.
VOID
CoreImageSection (CONST CORE_IMAGE *Image, UINT32 Index, CORE_PE_SECTION_HEADER *Section)
{
  CoreCopyMem (Section, Image->File + Image->SectionTable + (UINT64)Index * sizeof (*Section), sizeof (*Section));
}

// The structure of the file: the headers and the section table inside it, each section's raw
// data too.
STATIC
CORE_IMAGE_REFUSAL
CoreImageReadHeaders (CONST UINT8               *File,
                      UINT64                     FileSize,
                      CORE_PE_FILE_HEADER       *FileHeader,
                      CORE_PE_OPTIONAL_HEADER64 *Optional,
                      UINT64                    *SectionTable,
                      CORE_IMAGE_PROBLEM        *Problem)
{
  CORE_PE_DOS_HEADER     Dos;
  CORE_PE_SECTION_HEADER Section;
  UINT32                 Signature;
  UINT16                 Magic;
  UINT64                 OptionalOffset;
  UINT32                 Index;

  if (!CoreImageRead (File, FileSize, 0, &Dos, sizeof (Dos)) || (Dos.Magic != CORE_PE_DOS_MAGIC)) {
    return CoreImageRefuse (Problem, CoreImageNoDosHeader, 0, 0, 0);
  }

  if (!CoreImageRead (File, FileSize, Dos.NewHeaderOffset, &Signature, sizeof (Signature)) ||
      (Signature != CORE_PE_SIGNATURE)) {
    return CoreImageRefuse (Problem, CoreImageNoPeSignature, 0, Dos.NewHeaderOffset, 0);
  }

  // With the signature at 0x80, its 4 bytes and the 20 of the file header put the optional header
  // at 0x98. The sum is made in 64 bits so that a large NewHeaderOffset cannot wrap.
  OptionalOffset = (UINT64)Dos.NewHeaderOffset + sizeof (Signature) + sizeof (*FileHeader);
  if (!CoreImageRead (File, FileSize, OptionalOffset - sizeof (*FileHeader), FileHeader, sizeof (*FileHeader)) ||
      (OptionalOffset + FileHeader->SizeOfOptionalHeader > FileSize) ||
      !CoreImageRead (File, FileSize, OptionalOffset, &Magic, sizeof (Magic))) {
    return CoreImageRefuse (Problem, CoreImageHeadersTruncated, 0, OptionalOffset, 0);
  }

  if (FileHeader->Machine != CORE_PE_MACHINE_X64) {
    return CoreImageRefuse (Problem, CoreImageMachineNotX64, 0, 0, FileHeader->Machine);
  }

  if (Magic != CORE_PE_MAGIC_PE32_PLUS) {
    return CoreImageRefuse (Problem, CoreImageNotPe32Plus, 0, 0, Magic);
  }

  CoreSetMem (Optional, sizeof (*Optional), 0);
  if (!CoreImageRead (File, FileSize, OptionalOffset, Optional, CORE_IMAGE_OPTIONAL_FIXED_SIZE)) {
    return CoreImageRefuse (Problem, CoreImageHeadersTruncated, 0, OptionalOffset, 0);
  }

  // Also refuses an optional header shorter than its fixed part, even with no directories. The
  // fixed part is 112 bytes, so the usual 16 directories of 8 bytes need a SizeOfOptionalHeader of
  // at least 240.
  if (CORE_IMAGE_OPTIONAL_FIXED_SIZE + (UINT64)Optional->NumberOfRvaAndSizes * sizeof (CORE_PE_DATA_DIRECTORY) >
      FileHeader->SizeOfOptionalHeader) {
    return CoreImageRefuse (Problem, CoreImageDirectoriesOverflow, 0, 0, Optional->NumberOfRvaAndSizes);
  }

  // Directories past the sixteenth name nothing a loader uses; those the file lacks read as empty.
  // Inside the optional header, which lies inside the file, this read cannot fail.
  (VOID) CoreImageRead (File, FileSize, OptionalOffset + CORE_IMAGE_OPTIONAL_FIXED_SIZE, Optional->DataDirectory,
                        (Optional->NumberOfRvaAndSizes < CORE_PE_DIRECTORY_COUNT ? Optional->NumberOfRvaAndSizes
                                                                                 : CORE_PE_DIRECTORY_COUNT) *
                            sizeof (CORE_PE_DATA_DIRECTORY));

  *SectionTable = OptionalOffset + FileHeader->SizeOfOptionalHeader;
  if (*SectionTable + (UINT64)FileHeader->NumberOfSections * sizeof (Section) > FileSize) {
    return CoreImageRefuse (Problem, CoreImageHeadersTruncated, 0, *SectionTable, 0);
  }

  for (Index = 0; Index < FileHeader->NumberOfSections; Index++) {
    CoreCopyMem (&Section, File + *SectionTable + (UINT64)Index * sizeof (Section), sizeof (Section));
    // Covers all raw data, even what lies beyond VirtualSize and is not copied later, so that
    // later copies of section bytes stay inside the file.
    if ((UINT64)Section.PointerToRawData + Section.SizeOfRawData > FileSize) {
      return CoreImageRefuse (Problem, CoreImageSectionDataOutsideFile, Index, Section.PointerToRawData,
                              Section.SizeOfRawData);
    }
  }

  return CoreImageLoadable;
}

// Finds the file bytes of the base relocation directory: inside the bytes one section takes from
// the file, as nothing else is copied to where the directory says it lies.
STATIC
CORE_IMAGE_REFUSAL
CoreImageFindRelocations (CORE_IMAGE *Image, CONST CORE_PE_DATA_DIRECTORY *Directory, CORE_IMAGE_PROBLEM *Problem)
{
  CORE_PE_SECTION_HEADER Section;
  UINT32                 Index;
  UINT64                 Offset;

  // The first section that holds the directory's start decides; if the directory does not fit
  // there, no other section is tried.
  for (Index = 0; Index < Image->SectionCount; Index++) {
    CoreImageSection (Image, Index, &Section);
    if (!CoreImageSectionHolds (&Section, Directory->VirtualAddress)) {
      continue;
    }

    Offset = Directory->VirtualAddress - Section.VirtualAddress;
    if (Offset + Directory->Size > CoreImageSectionFileBytes (&Section)) {
      return CoreImageRefuse (Problem, CoreImageRelocationsPastSectionData, Index, Directory->VirtualAddress,
                              Directory->Size);
    }

    // Turns the RVA into a file offset: a directory at RVA 0x5010, in a section at 0x5000 whose
    // raw data starts at 0x3200, is read from 0x3210.
    Image->Relocations     = Section.PointerToRawData + Offset;
    Image->RelocationsSize = Directory->Size;
    return CoreImageLoadable;
  }

  return CoreImageRefuse (Problem, CoreImageRelocationsInNoSection, 0, Directory->VirtualAddress, 0);
}

// The blocks must tile the directory before any entry is looked at, as each block's size is what
// finds the next.
STATIC
CORE_IMAGE_REFUSAL
CoreImageCheckRelocations (CONST CORE_IMAGE *Image, CORE_IMAGE_PROBLEM *Problem)
{
  CONST UINT8                  *Directory;
  CORE_PE_BASE_RELOCATION_BLOCK Block;
  UINT64                        At;
  UINT64                        Entry;
  UINT16                        Word;
  UINT64                        Target;

  Directory = Image->File + Image->Relocations;
  for (At = 0; At < Image->RelocationsSize; At += Block.SizeOfBlock) {
    if (Image->RelocationsSize - At < sizeof (Block)) {
      return CoreImageRefuse (Problem, CoreImageRelocationBlockTruncated, 0, At, Image->RelocationsSize);
    }

    CoreCopyMem (&Block, Directory + At, sizeof (Block));
    // A size of 0 would keep the walk on the same block for ever. A multiple of 4 also means a
    // whole number of 2-byte entries: a block of 12 bytes has two behind its 8-byte header.
    if ((Block.SizeOfBlock < sizeof (Block)) || (Block.SizeOfBlock % sizeof (UINT32) != 0)) {
      return CoreImageRefuse (Problem, CoreImageRelocationBlockSize, 0, At, Block.SizeOfBlock);
    }

    if (Block.SizeOfBlock > Image->RelocationsSize - At) {
      return CoreImageRefuse (Problem, CoreImageRelocationBlockPastDirectory, 0, At, Block.SizeOfBlock);
    }
  }

  for (At = 0; At < Image->RelocationsSize; At += Block.SizeOfBlock) {
    CoreCopyMem (&Block, Directory + At, sizeof (Block));
    for (Entry = At + sizeof (Block); Entry < At + Block.SizeOfBlock; Entry += sizeof (Word)) {
      CoreCopyMem (&Word, Directory + Entry, sizeof (Word));
      // The upper 4 bits of the entry are its type and the lower 12 its offset from the block's
      // address: 0xA010 in a block for 0x2000 is a DIR64 at 0x2010.
      Target = (UINT64)Block.VirtualAddress + CORE_PE_RELOCATION_OFFSET (Word);
      // These entries only pad a block and patch nothing, so their target is not held to the
      // image's range.
      if (CORE_PE_RELOCATION_TYPE (Word) == CORE_PE_RELOCATION_ABSOLUTE) {
        continue;
      }

      if (CORE_PE_RELOCATION_TYPE (Word) != CORE_PE_RELOCATION_DIR64) {
        return CoreImageRefuse (Problem, CoreImageRelocationType, 0, Target, CORE_PE_RELOCATION_TYPE (Word));
      }

      // All 8 bytes must lie inside: with a SizeOfImage of 0x6000, 0x5FF8 is the last target that
      // passes. CoreImageRelocate relies on this when it writes.
      if (Target + sizeof (UINT64) > Image->SizeOfImage) {
        return CoreImageRefuse (Problem, CoreImageRelocationOutsideImage, 0, Target, 0);
      }
    }
  }

  return CoreImageLoadable;
}

// Image is filled once the headers pass, before the loader's own rules are tested, so after a
// later refusal it holds values that must not be used. The relocation checks come last because
// they work from these fields.
CORE_IMAGE_REFUSAL
CoreImageOpen (CONST UINT8 *File, UINT64 FileSize, CORE_IMAGE *Image, CORE_IMAGE_PROBLEM *Problem)
{
  CORE_PE_FILE_HEADER       FileHeader;
  CORE_PE_OPTIONAL_HEADER64 Optional;
  CORE_PE_SECTION_HEADER    Section;
  CORE_IMAGE_REFUSAL        Refusal;
  UINT64                    SectionTable;
  UINT32                    Index;

  Refusal = CoreImageReadHeaders (File, FileSize, &FileHeader, &Optional, &SectionTable, Problem);
  if (Refusal != CoreImageLoadable) {
    return Refusal;
  }

  Image->File            = File;
  Image->FileSize        = FileSize;
  Image->ImageBase       = Optional.ImageBase;
  Image->SizeOfImage     = Optional.SizeOfImage;
  Image->SizeOfHeaders   = Optional.SizeOfHeaders;
  Image->EntryPoint      = Optional.AddressOfEntryPoint;
  Image->SectionCount    = FileHeader.NumberOfSections;
  Image->SectionTable    = SectionTable;
  Image->Relocations     = 0;
  Image->RelocationsSize = 0;

  if (Optional.Subsystem != CORE_PE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    return CoreImageRefuse (Problem, CoreImageNotBootServiceDriver, 0, 0, Optional.Subsystem);
  }

  // Page-sized sections let each page take the protection of the one section it belongs to.
  if (Optional.SectionAlignment != BOARD_PAGE_SIZE) {
    return CoreImageRefuse (Problem, CoreImageSectionAlignment, 0, 0, Optional.SectionAlignment);
  }

  // Nothing in SMRAM resolves imports: a driver gets every service through the tables at entry.
  if (Optional.DataDirectory[CORE_PE_DIRECTORY_IMPORT].Size != 0) {
    return CoreImageRefuse (Problem, CoreImageImports, 0, 0, Optional.DataDirectory[CORE_PE_DIRECTORY_IMPORT].Size);
  }

  if ((Optional.SizeOfImage == 0) || (Optional.SizeOfHeaders > Optional.SizeOfImage)) {
    return CoreImageRefuse (Problem, CoreImageSizeOfImage, 0, 0, Optional.SizeOfImage);
  }

  for (Index = 0; Index < Image->SectionCount; Index++) {
    CoreImageSection (Image, Index, &Section);
    // A section below SizeOfHeaders would overwrite the headers. As it must also start on a page
    // boundary, the header region that CoreImageRegions rounds up to pages cannot reach into it:
    // with 0x400 bytes of headers the lowest start is 0x1000.
    if ((Section.VirtualAddress < Optional.SizeOfHeaders) ||
        ((UINT64)Section.VirtualAddress + Section.VirtualSize > Optional.SizeOfImage) ||
        ((Section.VirtualAddress & CORE_IMAGE_PAGE_MASK) != 0)) {
      return CoreImageRefuse (Problem, CoreImageSectionOutsideImage, Index, Section.VirtualAddress,
                              Section.VirtualSize);
    }
  }

  if (Optional.AddressOfEntryPoint >= Optional.SizeOfImage) {
    return CoreImageRefuse (Problem, CoreImageEntryOutsideImage, 0, Optional.AddressOfEntryPoint, 0);
  }

  // SMRAM is given out from wherever it has room, so the image must be able to move.
  if (Optional.DataDirectory[CORE_PE_DIRECTORY_BASE_RELOCATION].Size == 0) {
    return CoreImageRefuse (Problem, CoreImageNoRelocations, 0, 0, 0);
  }

  Refusal = CoreImageFindRelocations (Image, &Optional.DataDirectory[CORE_PE_DIRECTORY_BASE_RELOCATION], Problem);
  if (Refusal != CoreImageLoadable) {
    return Refusal;
  }

  return CoreImageCheckRelocations (Image, Problem);
}

CONST CHAR8 *
CoreImageRefusalText (CORE_IMAGE_REFUSAL Reason)
{
  // The cast makes a negative value a large one, so this one comparison guards both ends of the
  // table.
  if ((UINT32)Reason >= CoreImageRefusalCount) {
    return "the image is refused for a reason with no name";
  }

  return mCoreImageRefusalTexts[Reason];
}

// Rounds up because SizeOfImage need not be a multiple of the page size: 0x5200 bytes take 6
// pages.
UINT64
CoreImagePages (CONST CORE_IMAGE *Image)
{
  return CoreImageRoundToPages (Image->SizeOfImage) / BOARD_PAGE_SIZE;
}

// Adds Delta to each DIR64 of the placed image; its fields lie wherever the linker put them, so
// each is read and written by copy.
STATIC
VOID
CoreImageRelocate (CONST CORE_IMAGE *Image, UINT8 *Destination, UINT64 Delta)
{
  CONST UINT8                  *Directory;
  CORE_PE_BASE_RELOCATION_BLOCK Block;
  UINT64                        At;
  UINT64                        Entry;
  UINT16                        Word;
  UINT64                        Target;
  UINT64                        Value;

  Directory = Image->File + Image->Relocations;
  // Walks the blocks in the file and not in the placed copy, so that a patched field cannot change
  // the walk. Nothing is checked again, since CoreImageCheckRelocations has passed the same blocks
  // and entries.
  for (At = 0; At < Image->RelocationsSize; At += Block.SizeOfBlock) {
    CoreCopyMem (&Block, Directory + At, sizeof (Block));
    for (Entry = At + sizeof (Block); Entry < At + Block.SizeOfBlock; Entry += sizeof (Word)) {
      CoreCopyMem (&Word, Directory + Entry, sizeof (Word));
      if (CORE_PE_RELOCATION_TYPE (Word) != CORE_PE_RELOCATION_DIR64) {
        continue;
      }

      Target = (UINT64)Block.VirtualAddress + CORE_PE_RELOCATION_OFFSET (Word);
      CoreCopyMem (&Value, Destination + Target, sizeof (Value));
      // Unsigned arithmetic wraps, so an image placed below its ImageBase works too: with
      // ImageBase 0x180000000 and the image at 0x7F000000, 0x180001000 becomes 0x7F001000.
      Value += Delta;
      CoreCopyMem (Destination + Target, &Value, sizeof (Value));
    }
  }
}

// Destination is taken as the address the image will run at, since the relocation delta comes from
// it; the image cannot be moved afterwards without relocating it again.
EFI_STATUS
CoreImagePlace (CONST CORE_IMAGE *Image, VOID *Destination, UINT64 DestinationSize)
{
  UINT8                 *Bytes;
  CORE_PE_SECTION_HEADER Section;
  UINT32                 Index;

  if ((Destination == NULL) || (((UINTN)Destination & CORE_IMAGE_PAGE_MASK) != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (DestinationSize < Image->SizeOfImage) {
    return EFI_BUFFER_TOO_SMALL;
  }

  Bytes = (UINT8 *)Destination;
  // Zeroing comes first: it supplies the section tails that the file does not hold and the gaps
  // between parts. Bytes of Destination beyond SizeOfImage are left as they were.
  CoreSetMem (Bytes, Image->SizeOfImage, 0);
  // SizeOfHeaders was compared with SizeOfImage but not with the file, so the copy stops at the
  // file's end.
  CoreCopyMem (Bytes, Image->File, Image->SizeOfHeaders < Image->FileSize ? Image->SizeOfHeaders : Image->FileSize);
  for (Index = 0; Index < Image->SectionCount; Index++) {
    CoreImageSection (Image, Index, &Section);
    CoreCopyMem (Bytes + Section.VirtualAddress, Image->File + Section.PointerToRawData,
                 CoreImageSectionFileBytes (&Section));
  }

  // Must follow the copies, as it adds to the values they bring in. The difference is 0 when the
  // image lands on its ImageBase.
  CoreImageRelocate (Image, Bytes, (UINT64)(UINTN)Destination - Image->ImageBase);
  return EFI_SUCCESS;
}

// The discardable bit is tested first and wins, so such a section gets neither write nor execute
// access even when it carries those bits.
STATIC
UINT32
CoreImageAccessOf (UINT32 Characteristics)
{
  UINT32 Access;

  // Read-only once placed: what it held (relocations, start-up data) is not needed again.
  if ((Characteristics & CORE_PE_SECTION_DISCARDABLE) != 0) {
    return CORE_IMAGE_ACCESS_READ;
  }

  // A section without access bits is still loaded, and readable, as firmware loaders treat it.
  Access = CORE_IMAGE_ACCESS_READ;
  if ((Characteristics & CORE_PE_SECTION_WRITE) != 0) {
    Access |= CORE_IMAGE_ACCESS_WRITE;
  }

  if ((Characteristics & CORE_PE_SECTION_EXECUTE) != 0) {
    Access |= CORE_IMAGE_ACCESS_EXECUTE;
  }

  return Access;
}

// On entry *Count is the room in Regions; on return it is the number written, or the number needed
// when the room is too small. Counting is done before the first write, so a call with *Count 0
// only asks for the number.
EFI_STATUS
CoreImageRegions (CONST CORE_IMAGE *Image, CORE_IMAGE_REGION *Regions, UINTN *Count)
{
  CORE_PE_SECTION_HEADER Section;
  UINT32                 Index;
  UINTN                  Needed;

  Needed = 1;
  for (Index = 0; Index < Image->SectionCount; Index++) {
    CoreImageSection (Image, Index, &Section);
    // The comparison adds 1 or 0: with four sections, one of them empty, 1 + 3 = 4 regions are
    // needed.
    Needed += Section.VirtualSize != 0;
  }

  if (*Count < Needed) {
    *Count = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  Regions[0].Rva    = 0;
  Regions[0].Size   = CoreImageRoundToPages (Image->SizeOfHeaders);
  Regions[0].Access = CORE_IMAGE_ACCESS_READ;
  *Count            = 1;
  for (Index = 0; Index < Image->SectionCount; Index++) {
    CoreImageSection (Image, Index, &Section);
    // Must skip the same sections as the count above, or the writes would go past the room that
    // was checked.
    if (Section.VirtualSize == 0) {
      continue;
    }

    Regions[*Count].Rva    = Section.VirtualAddress;
    // Protection works by whole pages, so a section of 0x1234 bytes gets a region of 0x2000.
    Regions[*Count].Size   = CoreImageRoundToPages (Section.VirtualSize);
    Regions[*Count].Access = CoreImageAccessOf (Section.Characteristics);
    *Count += 1;
  }

  return EFI_SUCCESS;
}
