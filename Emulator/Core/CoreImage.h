// Placing a PE32+ driver image as the board's SMM core does, for every target: the checks a loader
// makes before it runs anything, the image's layout, the copy of its headers and sections into
// pages the caller hands in, the DIR64 base relocations for that address, and the protection each
// part of it asks for, as data that the caller applies (mprotect on the host, page-table bits in a
// guest). No heap: the file's bytes and the destination are the caller's.
#ifndef EMULATOR_CORE_CORE_IMAGE_H_
#define EMULATOR_CORE_CORE_IMAGE_H_

#include <Uefi.h>

#include "Emulator/Core/CorePe.h"

// Why a loader must not run a file, in the order the checks are made. The first group is the
// file's own structure; the rest are the board's rules for an SMM driver image.
typedef enum {
  CoreImageLoadable = 0,
  CoreImageNoDosHeader,                  // shorter than a DOS header, or no "MZ"
  CoreImageNoPeSignature,                // no "PE\0\0" at e_lfanew (At), or none inside the file
  CoreImageHeadersTruncated,             // the file, optional or section headers end past the file
  CoreImageMachineNotX64,                // Value: the Machine
  CoreImageNotPe32Plus,                  // Value: the optional header's Magic
  CoreImageDirectoriesOverflow,          // Value: NumberOfRvaAndSizes, too many for the header
  CoreImageSectionDataOutsideFile,       // Section's raw data (At, Value bytes) ends past the file
  CoreImageNotBootServiceDriver,         // Value: the Subsystem
  CoreImageSectionAlignment,             // Value: the SectionAlignment, which is not a page
  CoreImageImports,                      // the import directory is not empty
  CoreImageSizeOfImage,                  // Value: a SizeOfImage of 0 or below SizeOfHeaders
  CoreImageSectionOutsideImage,          // Section at At (+Value) overlaps the headers, ends past
                                         // the image or does not start a page
  CoreImageEntryOutsideImage,            // At: the entry point's RVA
  CoreImageNoRelocations,                // nothing to place the image anywhere but its base
  CoreImageRelocationsInNoSection,       // At: the directory's RVA
  CoreImageRelocationsPastSectionData,   // the directory (At, +Value) runs past Section's file bytes
  CoreImageRelocationBlockTruncated,     // a block's header at directory offset At is cut at Value
  CoreImageRelocationBlockSize,          // the block at directory offset At has size Value
  CoreImageRelocationBlockPastDirectory, // the block at At (+Value) runs past the directory
  CoreImageRelocationType,               // a relocation at RVA At of type Value, not DIR64
  CoreImageRelocationOutsideImage,       // a DIR64 at RVA At patches bytes past the image
  CoreImageRefusalCount
} CORE_IMAGE_REFUSAL;

// What the checks found: the reason, and the facts that say where (their meaning is the
// reason's, as listed above).
typedef struct {
  CORE_IMAGE_REFUSAL Reason;
  UINT32             Section; // index in the section table
  UINT64             At;
  UINT64             Value;
} CORE_IMAGE_PROBLEM;

// A file that passed the checks, and where its parts lie in it.
typedef struct {
  CONST UINT8 *File;
  UINT64       FileSize;
  UINT64       ImageBase;     // the preferred base, which relocations are counted from
  UINT32       SizeOfImage;   // bytes the image occupies once placed
  UINT32       SizeOfHeaders; // bytes of the file copied to the image's start
  UINT32       EntryPoint;    // RVA
  UINT32       SectionCount;
  UINT64       SectionTable;    // file offset of the first section header
  UINT64       Relocations;     // file offset of the base relocation directory
  UINT32       RelocationsSize; // its bytes
} CORE_IMAGE;

// Checks File as an x86-64 PE32+ boot service driver (subsystem 11) with page-aligned sections
// inside SizeOfImage, no imports, its entry inside the image, and base relocations of the DIR64
// kind only (ABSOLUTE entries pad a block), every one inside the image. CoreImageLoadable fills
// Image; anything else says why in Problem (which may be NULL) and leaves Image undefined.
CORE_IMAGE_REFUSAL
CoreImageOpen (CONST UINT8 *File, UINT64 FileSize, CORE_IMAGE *Image, CORE_IMAGE_PROBLEM *Problem);

// One line, without the facts, for each reason (for a target that has no more room than that).
CONST CHAR8 *CoreImageRefusalText (CORE_IMAGE_REFUSAL Reason);

// The pages the placed image occupies.
UINT64
CoreImagePages (CONST CORE_IMAGE *Image);

// The header of section Index, copied out of the file.
VOID CoreImageSection (CONST CORE_IMAGE *Image, UINT32 Index, CORE_PE_SECTION_HEADER *Section);

// Copies the image into Destination (SizeOfImage bytes or more, page-aligned): zeros, the headers,
// each section's file bytes at its RVA; then adds to every DIR64 the difference between
// Destination's address and ImageBase. EFI_BUFFER_TOO_SMALL or EFI_INVALID_PARAMETER, and nothing
// is written, for a destination that cannot hold it.
EFI_STATUS
CoreImagePlace (CONST CORE_IMAGE *Image, VOID *Destination, UINT64 DestinationSize);

// What a part of the placed image may be used for. Every part is readable.
#define CORE_IMAGE_ACCESS_READ    0x1
#define CORE_IMAGE_ACCESS_WRITE   0x2
#define CORE_IMAGE_ACCESS_EXECUTE 0x4

// Whole pages of the placed image, from its start, and their access.
typedef struct {
  UINT64 Rva;
  UINT64 Size;
  UINT32 Access;
} CORE_IMAGE_REGION;

// The protections the image asks for: the headers read-only, then each section of a non-zero
// VirtualSize in table order, writable or executable as its flags say (a discardable one
// read-only, as it is no longer needed once placed). *Count is Regions' room on entry and the
// number of regions on return; EFI_BUFFER_TOO_SMALL, with the number needed, when they do not fit.
EFI_STATUS
CoreImageRegions (CONST CORE_IMAGE *Image, CORE_IMAGE_REGION *Regions, UINTN *Count);

#endif
