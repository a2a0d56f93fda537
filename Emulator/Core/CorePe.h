// The PE/COFF layouts a UEFI image is built in (Microsoft PE/COFF specification, sections 2 to 6;
// UEFI 2.x, section 2.1.1), written once for the platform core's loader, the emulator's reader of
// images and the tools. The fields sit in a file at offsets nothing aligns, so they are read by copy
// into these records, never through a pointer into the file.
#ifndef EMULATOR_CORE_CORE_PE_H_
#define EMULATOR_CORE_CORE_PE_H_

#include <Base.h>

#define CORE_PE_DOS_MAGIC   0x5A4D     // "MZ"
#define CORE_PE_SIGNATURE   0x00004550 // "PE\0\0"
#define CORE_PE_MACHINE_X64 0x8664

#define CORE_PE_MAGIC_PE32      0x10B
#define CORE_PE_MAGIC_PE32_PLUS 0x20B

#define CORE_PE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11

// File header Characteristics and optional header DllCharacteristics.
#define CORE_PE_FILE_RELOCS_STRIPPED  0x0001
#define CORE_PE_FILE_EXECUTABLE_IMAGE 0x0002
#define CORE_PE_DLL_DYNAMIC_BASE      0x0040

// Section header Characteristics.
#define CORE_PE_SECTION_CODE        0x00000020
#define CORE_PE_SECTION_DISCARDABLE 0x02000000
#define CORE_PE_SECTION_EXECUTE     0x20000000
#define CORE_PE_SECTION_READ        0x40000000
#define CORE_PE_SECTION_WRITE       0x80000000

// The data directories by index.
#define CORE_PE_DIRECTORY_EXPORT          0
#define CORE_PE_DIRECTORY_IMPORT          1
#define CORE_PE_DIRECTORY_RESOURCE        2
#define CORE_PE_DIRECTORY_EXCEPTION       3
#define CORE_PE_DIRECTORY_CERTIFICATE     4
#define CORE_PE_DIRECTORY_BASE_RELOCATION 5
#define CORE_PE_DIRECTORY_DEBUG           6
#define CORE_PE_DIRECTORY_COUNT           16

// A base relocation entry: the kind in its top 4 bits, the offset in the block's page below.
#define CORE_PE_RELOCATION_ABSOLUTE      0 // pads a block to a 32-bit boundary
#define CORE_PE_RELOCATION_DIR64         10
#define CORE_PE_RELOCATION_TYPE(Entry)   ((UINT32)(Entry) >> 12)
#define CORE_PE_RELOCATION_OFFSET(Entry) ((UINT32)(Entry)&0x0FFFU)

// The MS-DOS stub's header: only its magic and the offset of the PE signature matter to a loader.
typedef struct {
  UINT16 Magic;
  UINT8  Stub[58];
  UINT32 NewHeaderOffset; // e_lfanew: the PE signature's file offset
} CORE_PE_DOS_HEADER;

// The COFF file header, right after the PE signature.
typedef struct {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} CORE_PE_FILE_HEADER;

typedef struct {
  UINT32 VirtualAddress;
  UINT32 Size;
} CORE_PE_DATA_DIRECTORY;

// The optional header of a PE32+ image; NumberOfRvaAndSizes says how many of the directories the
// file holds.
typedef struct {
  UINT16                 Magic;
  UINT8                  MajorLinkerVersion;
  UINT8                  MinorLinkerVersion;
  UINT32                 SizeOfCode;
  UINT32                 SizeOfInitializedData;
  UINT32                 SizeOfUninitializedData;
  UINT32                 AddressOfEntryPoint;
  UINT32                 BaseOfCode;
  UINT64                 ImageBase;
  UINT32                 SectionAlignment;
  UINT32                 FileAlignment;
  UINT16                 MajorOperatingSystemVersion;
  UINT16                 MinorOperatingSystemVersion;
  UINT16                 MajorImageVersion;
  UINT16                 MinorImageVersion;
  UINT16                 MajorSubsystemVersion;
  UINT16                 MinorSubsystemVersion;
  UINT32                 Win32VersionValue;
  UINT32                 SizeOfImage;
  UINT32                 SizeOfHeaders;
  UINT32                 CheckSum;
  UINT16                 Subsystem;
  UINT16                 DllCharacteristics;
  UINT64                 SizeOfStackReserve;
  UINT64                 SizeOfStackCommit;
  UINT64                 SizeOfHeapReserve;
  UINT64                 SizeOfHeapCommit;
  UINT32                 LoaderFlags;
  UINT32                 NumberOfRvaAndSizes;
  CORE_PE_DATA_DIRECTORY DataDirectory[CORE_PE_DIRECTORY_COUNT];
} CORE_PE_OPTIONAL_HEADER64;

// The optional header of a PE32 image, which the reader of images also knows: the same fields to
// ImageBase, which is 32 bits there as the stack and heap sizes are, after a BaseOfData.
typedef struct {
  UINT16                 Magic;
  UINT8                  MajorLinkerVersion;
  UINT8                  MinorLinkerVersion;
  UINT32                 SizeOfCode;
  UINT32                 SizeOfInitializedData;
  UINT32                 SizeOfUninitializedData;
  UINT32                 AddressOfEntryPoint;
  UINT32                 BaseOfCode;
  UINT32                 BaseOfData;
  UINT32                 ImageBase;
  UINT32                 SectionAlignment;
  UINT32                 FileAlignment;
  UINT16                 MajorOperatingSystemVersion;
  UINT16                 MinorOperatingSystemVersion;
  UINT16                 MajorImageVersion;
  UINT16                 MinorImageVersion;
  UINT16                 MajorSubsystemVersion;
  UINT16                 MinorSubsystemVersion;
  UINT32                 Win32VersionValue;
  UINT32                 SizeOfImage;
  UINT32                 SizeOfHeaders;
  UINT32                 CheckSum;
  UINT16                 Subsystem;
  UINT16                 DllCharacteristics;
  UINT32                 SizeOfStackReserve;
  UINT32                 SizeOfStackCommit;
  UINT32                 SizeOfHeapReserve;
  UINT32                 SizeOfHeapCommit;
  UINT32                 LoaderFlags;
  UINT32                 NumberOfRvaAndSizes;
  CORE_PE_DATA_DIRECTORY DataDirectory[CORE_PE_DIRECTORY_COUNT];
} CORE_PE_OPTIONAL_HEADER32;

#define CORE_PE_SECTION_NAME_SIZE 8

typedef struct {
  UINT8  Name[CORE_PE_SECTION_NAME_SIZE]; // padded with NULs, not terminated when all 8 are used
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} CORE_PE_SECTION_HEADER;

// One block of the base relocation directory: a page's RVA and the block's size in bytes, this
// header included, followed by 16-bit entries.
typedef struct {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;
} CORE_PE_BASE_RELOCATION_BLOCK;

static_assert (sizeof (CORE_PE_DOS_HEADER) == 64, "MS-DOS header");
static_assert (OFFSET_OF (CORE_PE_DOS_HEADER, NewHeaderOffset) == 0x3C, "e_lfanew");
static_assert (sizeof (CORE_PE_FILE_HEADER) == 20, "COFF file header");
static_assert (OFFSET_OF (CORE_PE_FILE_HEADER, SizeOfOptionalHeader) == 16, "COFF file header");
static_assert (sizeof (CORE_PE_DATA_DIRECTORY) == 8, "data directory");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, AddressOfEntryPoint) == 16, "PE32+ header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, ImageBase) == 24, "PE32+ header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, SectionAlignment) == 32, "PE32+ header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, SizeOfImage) == 56, "PE32+ header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, SizeOfHeaders) == 60, "PE32+ header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, Subsystem) == 68, "PE32+ header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, SizeOfStackReserve) == 72, "PE32+ header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108, "PE32+ header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER64, DataDirectory) == 112, "PE32+ header");
static_assert (sizeof (CORE_PE_OPTIONAL_HEADER64) == 240, "PE32+ header with 16 directories");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER32, ImageBase) == 28, "PE32 header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER32, SectionAlignment) == 32, "PE32 header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER32, SizeOfImage) == 56, "PE32 header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER32, Subsystem) == 68, "PE32 header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92, "PE32 header");
static_assert (OFFSET_OF (CORE_PE_OPTIONAL_HEADER32, DataDirectory) == 96, "PE32 header");
static_assert (sizeof (CORE_PE_OPTIONAL_HEADER32) == 224, "PE32 header with 16 directories");
static_assert (sizeof (CORE_PE_SECTION_HEADER) == 40, "section header");
static_assert (OFFSET_OF (CORE_PE_SECTION_HEADER, PointerToRawData) == 20, "section header");
static_assert (OFFSET_OF (CORE_PE_SECTION_HEADER, Characteristics) == 36, "section header");
static_assert (sizeof (CORE_PE_BASE_RELOCATION_BLOCK) == 8, "base relocation block header");

#endif
