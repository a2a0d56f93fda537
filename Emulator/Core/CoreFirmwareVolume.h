// Firmware volumes and firmware files (PI 1.x, volume 3): their layouts, a reader that checks a
// volume as a dispatcher does before it trusts it, and the SMM dependency expression's evaluation.
#ifndef EMULATOR_CORE_CORE_FIRMWARE_VOLUME_H_
#define EMULATOR_CORE_CORE_FIRMWARE_VOLUME_H_

#include <Uefi.h>

// --- Firmware volume header (PI volume 3, section 3.2.1) ---
#define CORE_FV_SIGNATURE 0x4856465FU // "_FVH"
#define CORE_FV_REVISION  2

// EFI_FIRMWARE_FILE_SYSTEM2_GUID: the volume's files are laid out as PI volume 3, section 2.1.
#define CORE_FV_FILE_SYSTEM2_GUID                    \
  {                                                  \
    0x8c8ce578, 0x8a3d, 0x4f1c,                      \
    {                                                \
      0x99, 0x35, 0x89, 0x61, 0x85, 0xc3, 0x2d, 0xd3 \
    }                                                \
  }

// EFI_FVB_ATTRIBUTES_2 bits the volumes here use.
#define CORE_FVB2_READ_ENABLED_CAP  0x00000002U
#define CORE_FVB2_READ_STATUS       0x00000004U
#define CORE_FVB2_WRITE_ENABLED_CAP 0x00000010U
#define CORE_FVB2_WRITE_STATUS      0x00000020U
#define CORE_FVB2_STICKY_WRITE      0x00000200U
#define CORE_FVB2_MEMORY_MAPPED     0x00000400U
#define CORE_FVB2_ERASE_POLARITY    0x00000800U
#define CORE_FVB2_ALIGNMENT_8       0x00030000U

typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} CORE_FV_BLOCK_MAP_ENTRY;

// The header without its block map, which follows it and ends with an entry of zeros.
typedef struct {
  UINT8    ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64   FvLength;
  UINT32   Signature;
  UINT32   Attributes;
  UINT16   HeaderLength;
  UINT16   Checksum;
  UINT16   ExtHeaderOffset;
  UINT8    Reserved[1];
  UINT8    Revision;
} CORE_FV_HEADER;

static_assert (sizeof (CORE_FV_BLOCK_MAP_ENTRY) == 8, "EFI_FV_BLOCK_MAP_ENTRY");
static_assert (sizeof (CORE_FV_HEADER) == 56, "EFI_FIRMWARE_VOLUME_HEADER up to BlockMap");
static_assert (__builtin_offsetof(CORE_FV_HEADER, FvLength) == 32, "FvLength");
static_assert (__builtin_offsetof(CORE_FV_HEADER, Signature) == 40, "Signature");
static_assert (__builtin_offsetof(CORE_FV_HEADER, HeaderLength) == 48, "HeaderLength");
static_assert (__builtin_offsetof(CORE_FV_HEADER, Checksum) == 50, "Checksum");
static_assert (__builtin_offsetof(CORE_FV_HEADER, Revision) == 55, "Revision");

// --- Firmware file header (PI volume 3, section 2.2.3) ---
#define CORE_FV_FILETYPE_RAW     0x01
#define CORE_FV_FILETYPE_SMM     0x0A
#define CORE_FV_FILETYPE_FFS_PAD 0xF0

#define CORE_FFS_ATTRIB_LARGE_FILE 0x01
#define CORE_FFS_ATTRIB_CHECKSUM   0x40
// IntegrityCheck.File of a file whose data carries no checksum.
#define CORE_FFS_FIXED_CHECKSUM 0xAA

// State bits, as they read with an erase polarity of 0 (a volume of polarity 1 stores them inverted).
#define CORE_FFS_STATE_HEADER_CONSTRUCTION 0x01
#define CORE_FFS_STATE_HEADER_VALID        0x02
#define CORE_FFS_STATE_DATA_VALID          0x04
#define CORE_FFS_STATE_MARKED_FOR_UPDATE   0x08
#define CORE_FFS_STATE_DELETED             0x10
#define CORE_FFS_STATE_HEADER_INVALID      0x20
// The state of a complete file: under construction, header valid, data valid.
#define CORE_FFS_STATE_COMPLETE 0x07

// Files start on 8-byte boundaries of the volume.
#define CORE_FFS_ALIGNMENT 8

typedef struct {
  EFI_GUID Name;
  UINT8    HeaderChecksum;
  UINT8    DataChecksum;
  UINT8    Type;
  UINT8    Attributes;
  UINT8    Size[3];
  UINT8    State;
} CORE_FFS_FILE_HEADER;

static_assert (sizeof (CORE_FFS_FILE_HEADER) == 24, "EFI_FFS_FILE_HEADER");
static_assert (__builtin_offsetof(CORE_FFS_FILE_HEADER, HeaderChecksum) == 16, "IntegrityCheck");
static_assert (__builtin_offsetof(CORE_FFS_FILE_HEADER, Size) == 20, "Size");
static_assert (__builtin_offsetof(CORE_FFS_FILE_HEADER, State) == 23, "State");

// --- Sections (PI volume 3, section 2.2.4) ---
#define CORE_SECTION_PE32           0x10
#define CORE_SECTION_VERSION        0x14
#define CORE_SECTION_USER_INTERFACE 0x15
#define CORE_SECTION_SMM_DEPEX      0x1C
// Sections start on 4-byte boundaries of the file's data.
#define CORE_SECTION_ALIGNMENT 4

typedef struct {
  UINT8 Size[3];
  UINT8 Type;
} CORE_SECTION_HEADER;

static_assert (sizeof (CORE_SECTION_HEADER) == 4, "EFI_COMMON_SECTION_HEADER");

// --- Dependency expression opcodes (PI volume 2, section 10.8; SMM: volume 4) ---
#define CORE_DEPEX_BEFORE 0x00
#define CORE_DEPEX_AFTER  0x01
#define CORE_DEPEX_PUSH   0x02
#define CORE_DEPEX_AND    0x03
#define CORE_DEPEX_OR     0x04
#define CORE_DEPEX_NOT    0x05
#define CORE_DEPEX_TRUE   0x06
#define CORE_DEPEX_FALSE  0x07
#define CORE_DEPEX_END    0x08
#define CORE_DEPEX_SOR    0x09
// How deep the evaluation stack may grow; an expression that needs more is refused.
#define CORE_DEPEX_STACK_DEPTH 64

// --- What the reader finds ---
typedef enum {
  CoreFvProblemNone = 0,
  CoreFvProblemTooSmall,           // shorter than a volume header
  CoreFvProblemSignature,          // no "_FVH" or a revision other than 2
  CoreFvProblemHeaderLength,       // HeaderLength outside the volume or not covering its block map
  CoreFvProblemHeaderChecksum,     // the header's 16-bit words do not sum to zero
  CoreFvProblemFileSystem,         // not the file system 2 layout
  CoreFvProblemBlockMap,           // the block map does not add up to FvLength
  CoreFvProblemLength,             // FvLength other than the bytes handed in
  CoreFvProblemFileSize,           // a file smaller than its header or past the volume's end
  CoreFvProblemFileHeaderChecksum, // a file header that does not sum to zero
  CoreFvProblemFileDataChecksum,   // file data that does not sum to its checksum (or not 0xAA)
  CoreFvProblemFileState,          // a file neither complete nor deleted
  CoreFvProblemSectionSize,        // a section smaller than its header or past the file's end
  CoreFvProblemSectionAlignment,   // a gap between sections that is not the padding to 4 bytes
  CoreFvProblemSectionMissing,     // an SMM file without its PE32 section
  CoreFvProblemSectionDuplicate,   // an SMM file with two PE32 or two dependency sections
  CoreFvProblemDepex,              // a dependency expression that does not evaluate
  CoreFvProblemTooManyFiles,       // more SMM files than the caller has room for
  CoreFvProblemCount
} CORE_FV_PROBLEM;

// An SMM file found in a volume. Pointers lead into the bytes handed to the reader.
typedef struct {
  EFI_GUID     Name;
  UINT32       Offset; // of its header in the volume
  UINT32       Size;   // header included
  CONST UINT8 *Depex;  // NULL when the file has no SMM dependency section
  UINT32       DepexSize;
  CONST UINT8 *Pe32;
  UINT32       Pe32Size;
  CONST UINT8 *UserInterface; // UCS-2, NUL included; NULL when absent
  UINT32       UserInterfaceSize;
  CONST UINT8 *VersionString; // UCS-2, NUL included; NULL when absent
  UINT32       VersionStringSize;
  UINT16       BuildNumber;
} CORE_FV_SMM_FILE;

// What went wrong, and where: the offset in the volume (or file) of the structure refused.
typedef struct {
  CORE_FV_PROBLEM Problem;
  UINT32          Offset;
} CORE_FV_RESULT;

// Whether the bytes start with a firmware volume header (its signature at the right place).
BOOLEAN
CoreFvLooksLikeVolume (CONST VOID *Bytes, UINTN Size);

// Whether the bytes are one firmware file of type SMM whose header checks.
BOOLEAN
CoreFvLooksLikeSmmFile (CONST VOID *Bytes, UINTN Size);

/**
  Walks the volume of Size bytes at Volume: header, block map, every file's header, checksums,
  state and (for SMM files) sections, and the dependency expression's form. The SMM files go to
  Files in their order (Capacity of them at most), their number to *Count. EFI_SUCCESS, or
  EFI_VOLUME_CORRUPTED with Result saying what and where (EFI_BUFFER_TOO_SMALL when the files do not
  fit).
**/
EFI_STATUS
CoreFvReadVolume (
    CONST VOID *Volume, UINTN Size, CORE_FV_SMM_FILE *Files, UINTN Capacity, UINTN *Count, CORE_FV_RESULT *Result);

/**
  Checks one firmware file of Size bytes (the whole of it, as a volume would hold it) under
  ErasePolarity, and reads its sections into *File when it is an SMM file. Offsets in Result are
  from the file's start. EFI_SUCCESS, EFI_UNSUPPORTED for a good file of another type, or
  EFI_VOLUME_CORRUPTED.
**/
EFI_STATUS
CoreFvReadFile (CONST VOID *Bytes, UINTN Size, UINT8 ErasePolarity, CORE_FV_SMM_FILE *File, CORE_FV_RESULT *Result);

// A short phrase for a problem, for a refusal's one line.
CONST CHAR8 *CoreFvProblemText (CORE_FV_PROBLEM Problem);

// Answers whether a protocol GUID is installed at the moment of evaluation.
typedef BOOLEAN (*CORE_DEPEX_INSTALLED) (VOID *Context, CONST EFI_GUID *Protocol);

/**
  Evaluates the dependency expression of Size bytes at Depex. BEFORE and AFTER name an ordering
  only, which a dispatcher of one pass honours by its order, so they evaluate TRUE; SOR marks the
  file to be scheduled on request, which this platform grants at once. *Value is the outcome, and
  *FirstMissing (when not NULL) the first GUID pushed that was not installed, or NULL.
  EFI_SUCCESS, or EFI_INVALID_PARAMETER for an expression that is not well formed (an opcode out of
  place, a stack that under- or overflows, no END, bytes after END).
**/
EFI_STATUS
CoreDepexEvaluate (CONST UINT8         *Depex,
                   UINTN                Size,
                   CORE_DEPEX_INSTALLED Installed,
                   VOID                *Context,
                   BOOLEAN             *Value,
                   CONST UINT8        **FirstMissing);

#endif
