// Reads firmware volumes and files as the platform's SMM dispatcher trusts them: every checksum,
// size and state checked before a byte of a file is used, and dependency expressions evaluated.
#include "Emulator/Core/CoreFirmwareVolume.h"

#include "Emulator/Core/CoreMemory.h"

static CONST EFI_GUID mFileSystem2Guid = CORE_FV_FILE_SYSTEM2_GUID;

static UINT32
ReadSize24 (CONST UINT8 *Size)
{
  return (UINT32)Size[0] | ((UINT32)Size[1] << 8) | ((UINT32)Size[2] << 16);
}

static UINT16
ReadUint16 (CONST UINT8 *Bytes)
{
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

static UINT32
AlignUp (UINT32 Value, UINT32 Alignment)
{
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

static UINT8
Sum8 (CONST UINT8 *Bytes, UINTN Size)
{
  UINT8 Sum;
  UINTN Index;

  Sum = 0;
  for (Index = 0; Index < Size; Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }

  return Sum;
}

static EFI_STATUS
Refuse (CORE_FV_RESULT *Result, CORE_FV_PROBLEM Problem, UINTN Offset)
{
  Result->Problem = Problem;
  Result->Offset  = (UINT32)Offset;
  return EFI_VOLUME_CORRUPTED;
}

BOOLEAN
CoreFvLooksLikeVolume (CONST VOID *Bytes, UINTN Size)
{
  CORE_FV_HEADER Header;

  if (Size < sizeof (Header)) {
    return FALSE;
  }

  CoreCopyMem (&Header, Bytes, sizeof (Header));
  return (BOOLEAN)(Header.Signature == CORE_FV_SIGNATURE);
}

// A file header's own checksum: State and the data checksum count as zero (PI volume 3, 2.2.3).
static BOOLEAN
FileHeaderChecks (CONST CORE_FFS_FILE_HEADER *Header)
{
  UINT8 Sum;

  Sum = Sum8 ((CONST UINT8 *)Header, sizeof (*Header));
  Sum = (UINT8)(Sum - Header->State - Header->DataChecksum);
  return (BOOLEAN)(Sum == 0);
}

BOOLEAN
CoreFvLooksLikeSmmFile (CONST VOID *Bytes, UINTN Size)
{
  CORE_FFS_FILE_HEADER Header;

  if (Size < sizeof (Header)) {
    return FALSE;
  }

  CoreCopyMem (&Header, Bytes, sizeof (Header));
  return (BOOLEAN)((Header.Type == CORE_FV_FILETYPE_SMM) && FileHeaderChecks (&Header) &&
                   (ReadSize24 (Header.Size) == Size));
}

// The state's meaning is its highest bit set (PI volume 3, 2.2.3): 1 complete, 0 deleted, -1 neither.
static INTN
FileStateKind (UINT8 State)
{
  if ((State & (CORE_FFS_STATE_HEADER_INVALID | CORE_FFS_STATE_DELETED)) != 0) {
    return 0;
  }

  if ((State & CORE_FFS_STATE_COMPLETE) == CORE_FFS_STATE_COMPLETE) {
    return 1;
  }

  return -1;
}

static EFI_STATUS
ReadSections (CONST UINT8 *Data, UINT32 DataSize, UINT32 DataOffset, CORE_FV_SMM_FILE *File, CORE_FV_RESULT *Result)
{
  UINT32              Offset;
  UINT32              End;
  UINT32              Index;
  CORE_SECTION_HEADER Section;
  UINT32              Size;
  CONST UINT8        *Body;
  UINT32              BodySize;
  BOOLEAN             Value;

  Offset = 0;
  while (Offset < DataSize) {
    if (DataSize - Offset < sizeof (Section)) {
      return Refuse (Result, CoreFvProblemSectionSize, DataOffset + Offset);
    }

    CoreCopyMem (&Section, Data + Offset, sizeof (Section));
    Size = ReadSize24 (Section.Size);
    if ((Size < sizeof (Section)) || (Size > DataSize - Offset)) {
      return Refuse (Result, CoreFvProblemSectionSize, DataOffset + Offset);
    }

    Body     = Data + Offset + sizeof (Section);
    BodySize = Size - (UINT32)sizeof (Section);
    switch (Section.Type) {
    case CORE_SECTION_PE32:
      if (File->Pe32 != NULL) {
        return Refuse (Result, CoreFvProblemSectionDuplicate, DataOffset + Offset);
      }

      File->Pe32     = Body;
      File->Pe32Size = BodySize;
      break;
    case CORE_SECTION_SMM_DEPEX:
      if (File->Depex != NULL) {
        return Refuse (Result, CoreFvProblemSectionDuplicate, DataOffset + Offset);
      }

      // Its form is checked now, so that a dispatcher never meets a broken one.
      if (CoreDepexEvaluate (Body, BodySize, NULL, NULL, &Value, NULL) != EFI_SUCCESS) {
        return Refuse (Result, CoreFvProblemDepex, DataOffset + Offset);
      }

      File->Depex     = Body;
      File->DepexSize = BodySize;
      break;
    case CORE_SECTION_USER_INTERFACE:
      File->UserInterface     = Body;
      File->UserInterfaceSize = BodySize;
      break;
    case CORE_SECTION_VERSION:
      if (BodySize < 2) {
        return Refuse (Result, CoreFvProblemSectionSize, DataOffset + Offset);
      }

      File->BuildNumber       = ReadUint16 (Body);
      File->VersionString     = Body + 2;
      File->VersionStringSize = BodySize - 2;
      break;
    default:
      break;
    }

    // The next section starts at the next 4-byte boundary; what lies between is padding of zeros,
    // and anything else there means a section written where a reader does not look for it.
    End = AlignUp (Offset + Size, CORE_SECTION_ALIGNMENT);
    if (End > DataSize) {
      End = DataSize;
    }

    for (Index = Offset + Size; Index < End; Index++) {
      if (Data[Index] != 0) {
        return Refuse (Result, CoreFvProblemSectionAlignment, DataOffset + Index);
      }
    }

    Offset = End;
  }

  if (File->Pe32 == NULL) {
    return Refuse (Result, CoreFvProblemSectionMissing, DataOffset);
  }

  return EFI_SUCCESS;
}

// Checks the file at Bytes whose header says Size bytes (already known to lie in the buffer).
static EFI_STATUS
CheckFile (CONST UINT8      *Bytes,
           UINT32            Size,
           UINT32            Offset,
           UINT8             ErasePolarity,
           CORE_FV_SMM_FILE *File,
           BOOLEAN          *IsSmm,
           BOOLEAN          *IsDeleted,
           CORE_FV_RESULT   *Result)
{
  CORE_FFS_FILE_HEADER Header;
  UINT8                State;
  INTN                 Kind;
  UINT8                Sum;

  CoreCopyMem (&Header, Bytes, sizeof (Header));
  *IsSmm     = FALSE;
  *IsDeleted = FALSE;
  if (!FileHeaderChecks (&Header)) {
    return Refuse (Result, CoreFvProblemFileHeaderChecksum, Offset);
  }

  State = (ErasePolarity != 0) ? (UINT8)~Header.State : Header.State;
  Kind  = FileStateKind (State);
  if (Kind == 0) {
    *IsDeleted = TRUE;
    return EFI_SUCCESS;
  }

  if (Kind < 0) {
    return Refuse (Result, CoreFvProblemFileState, Offset + 23);
  }

  if ((Header.Attributes & CORE_FFS_ATTRIB_CHECKSUM) != 0) {
    Sum = Sum8 (Bytes + sizeof (Header), Size - sizeof (Header));
    if ((UINT8)(Sum + Header.DataChecksum) != 0) {
      return Refuse (Result, CoreFvProblemFileDataChecksum, Offset + 17);
    }
  } else if (Header.DataChecksum != CORE_FFS_FIXED_CHECKSUM) {
    return Refuse (Result, CoreFvProblemFileDataChecksum, Offset + 17);
  }

  if (Header.Type != CORE_FV_FILETYPE_SMM) {
    return EFI_SUCCESS;
  }

  *IsSmm = TRUE;
  CoreSetMem (File, sizeof (*File), 0);
  CoreCopyMem (&File->Name, &Header.Name, sizeof (EFI_GUID));
  File->Offset = Offset;
  File->Size   = Size;
  return ReadSections (Bytes + sizeof (Header), Size - (UINT32)sizeof (Header), Offset + (UINT32)sizeof (Header), File,
                       Result);
}

EFI_STATUS
CoreFvReadFile (CONST VOID *Bytes, UINTN Size, UINT8 ErasePolarity, CORE_FV_SMM_FILE *File, CORE_FV_RESULT *Result)
{
  CORE_FFS_FILE_HEADER Header;
  UINT32               FileSize;
  BOOLEAN              IsSmm;
  BOOLEAN              IsDeleted;
  EFI_STATUS           Status;

  Result->Problem = CoreFvProblemNone;
  Result->Offset  = 0;
  if (Size < sizeof (Header)) {
    return Refuse (Result, CoreFvProblemFileSize, 0);
  }

  CoreCopyMem (&Header, Bytes, sizeof (Header));
  FileSize = ReadSize24 (Header.Size);
  if ((Header.Attributes & CORE_FFS_ATTRIB_LARGE_FILE) != 0 || (FileSize < sizeof (Header)) || (FileSize != Size)) {
    return Refuse (Result, CoreFvProblemFileSize, 20);
  }

  Status = CheckFile ((CONST UINT8 *)Bytes, FileSize, 0, ErasePolarity, File, &IsSmm, &IsDeleted, Result);
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  if (IsDeleted) {
    return Refuse (Result, CoreFvProblemFileState, 23);
  }

  return IsSmm ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Whether Size bytes at Bytes are all the erased value.
static BOOLEAN
IsErased (CONST UINT8 *Bytes, UINTN Size, UINT8 Erased)
{
  UINTN Index;

  for (Index = 0; Index < Size; Index++) {
    if (Bytes[Index] != Erased) {
      return FALSE;
    }
  }

  return TRUE;
}

EFI_STATUS
CoreFvReadVolume (
    CONST VOID *Volume, UINTN Size, CORE_FV_SMM_FILE *Files, UINTN Capacity, UINTN *Count, CORE_FV_RESULT *Result)
{
  CONST UINT8            *Bytes;
  CORE_FV_HEADER          Header;
  CORE_FV_BLOCK_MAP_ENTRY Entry;
  UINT32                  MapOffset;
  UINT64                  Mapped;
  UINT16                  Sum;
  UINT32                  Index;
  UINT8                   ErasePolarity;
  UINT8                   Erased;
  UINT32                  Offset;
  UINT32                  FileSize;
  CORE_FFS_FILE_HEADER    FileHeader;
  CORE_FV_SMM_FILE        Scratch;
  BOOLEAN                 IsSmm;
  BOOLEAN                 IsDeleted;
  EFI_STATUS              Status;

  Bytes           = (CONST UINT8 *)Volume;
  *Count          = 0;
  Result->Problem = CoreFvProblemNone;
  Result->Offset  = 0;
  if (Size < sizeof (Header) + 2 * sizeof (Entry)) {
    return Refuse (Result, CoreFvProblemTooSmall, 0);
  }

  CoreCopyMem (&Header, Bytes, sizeof (Header));
  if ((Header.Signature != CORE_FV_SIGNATURE) || (Header.Revision != CORE_FV_REVISION)) {
    return Refuse (Result, CoreFvProblemSignature, __builtin_offsetof(CORE_FV_HEADER, Signature));
  }

  if ((Header.HeaderLength < sizeof (Header) + 2 * sizeof (Entry)) || (Header.HeaderLength > Size) ||
      ((Header.HeaderLength & 1) != 0)) {
    return Refuse (Result, CoreFvProblemHeaderLength, __builtin_offsetof(CORE_FV_HEADER, HeaderLength));
  }

  Sum = 0;
  for (Index = 0; Index < Header.HeaderLength; Index += 2) {
    Sum = (UINT16)(Sum + ReadUint16 (Bytes + Index));
  }

  if (Sum != 0) {
    return Refuse (Result, CoreFvProblemHeaderChecksum, __builtin_offsetof(CORE_FV_HEADER, Checksum));
  }

  if (!CoreGuidEqual (&Header.FileSystemGuid, &mFileSystem2Guid)) {
    return Refuse (Result, CoreFvProblemFileSystem, __builtin_offsetof(CORE_FV_HEADER, FileSystemGuid));
  }

  // The block map: entries up to one of zeros, inside the header, covering FvLength exactly.
  Mapped = 0;
  for (MapOffset = sizeof (Header);; MapOffset += sizeof (Entry)) {
    if (MapOffset + sizeof (Entry) > Header.HeaderLength) {
      return Refuse (Result, CoreFvProblemBlockMap, MapOffset);
    }

    CoreCopyMem (&Entry, Bytes + MapOffset, sizeof (Entry));
    if ((Entry.NumBlocks == 0) && (Entry.Length == 0)) {
      break;
    }

    if ((Entry.NumBlocks == 0) || (Entry.Length == 0)) {
      return Refuse (Result, CoreFvProblemBlockMap, MapOffset);
    }

    Mapped += (UINT64)Entry.NumBlocks * Entry.Length;
  }

  if (Mapped != Header.FvLength) {
    return Refuse (Result, CoreFvProblemBlockMap, sizeof (Header));
  }

  if (Header.FvLength != Size) {
    return Refuse (Result, CoreFvProblemLength, __builtin_offsetof(CORE_FV_HEADER, FvLength));
  }

  ErasePolarity = (Header.Attributes & CORE_FVB2_ERASE_POLARITY) != 0 ? 1 : 0;
  Erased        = ErasePolarity != 0 ? 0xFF : 0x00;
  Offset        = AlignUp (Header.HeaderLength, CORE_FFS_ALIGNMENT);
  while (Offset + sizeof (FileHeader) <= Size) {
    // Free space: the rest of the volume is erased from the first header that is.
    if (IsErased (Bytes + Offset, sizeof (FileHeader), Erased)) {
      if (!IsErased (Bytes + Offset, Size - Offset, Erased)) {
        return Refuse (Result, CoreFvProblemFileSize, Offset);
      }

      break;
    }

    CoreCopyMem (&FileHeader, Bytes + Offset, sizeof (FileHeader));
    FileSize = ReadSize24 (FileHeader.Size);
    if (((FileHeader.Attributes & CORE_FFS_ATTRIB_LARGE_FILE) != 0) || (FileSize < sizeof (FileHeader)) ||
        (FileSize > Size - Offset)) {
      return Refuse (Result, CoreFvProblemFileSize, Offset + 20);
    }

    Status = CheckFile (Bytes + Offset, FileSize, Offset, ErasePolarity, &Scratch, &IsSmm, &IsDeleted, Result);
    if (Status != EFI_SUCCESS) {
      return Status;
    }

    if (IsSmm) {
      if (*Count == Capacity) {
        Result->Problem = CoreFvProblemTooManyFiles;
        Result->Offset  = Offset;
        return EFI_BUFFER_TOO_SMALL;
      }

      CoreCopyMem (&Files[*Count], &Scratch, sizeof (Scratch));
      (*Count)++;
    }

    Offset = AlignUp (Offset + FileSize, CORE_FFS_ALIGNMENT);
  }

  return EFI_SUCCESS;
}

CONST CHAR8 *
CoreFvProblemText (CORE_FV_PROBLEM Problem)
{
  static CONST CHAR8 *CONST Texts[CoreFvProblemCount] = {
      "no problem",
      "shorter than a firmware volume header",
      "no firmware volume signature or revision",
      "volume header length out of range",
      "volume header checksum does not sum to zero",
      "not a firmware file system 2 volume",
      "block map does not cover the volume",
      "volume length differs from the bytes given",
      "file size out of range",
      "file header checksum does not sum to zero",
      "file data checksum does not match",
      "file state is neither complete nor deleted",
      "section size out of range",
      "section not on a 4-byte boundary",
      "SMM file without a PE32 section",
      "SMM file with a repeated section",
      "dependency expression not well formed",
      "more SMM files than the dispatcher holds",
  };

  if ((UINTN)Problem >= CoreFvProblemCount) {
    return "unknown problem";
  }

  return Texts[Problem];
}

EFI_STATUS
CoreDepexEvaluate (CONST UINT8         *Depex,
                   UINTN                Size,
                   CORE_DEPEX_INSTALLED Installed,
                   VOID                *Context,
                   BOOLEAN             *Value,
                   CONST UINT8        **FirstMissing)
{
  BOOLEAN  Stack[CORE_DEPEX_STACK_DEPTH];
  UINTN    Depth;
  UINTN    Offset;
  UINT8    Opcode;
  EFI_GUID Guid;
  BOOLEAN  Present;

  Depth  = 0;
  Offset = 0;
  *Value = FALSE;
  if (FirstMissing != NULL) {
    *FirstMissing = NULL;
  }

  while (Offset < Size) {
    Opcode = Depex[Offset];
    switch (Opcode) {
    case CORE_DEPEX_BEFORE:
    case CORE_DEPEX_AFTER:
      // The whole expression: the opcode, its GUID and END.
      if ((Offset != 0) || (Size != 1 + sizeof (EFI_GUID) + 1) || (Depex[1 + sizeof (EFI_GUID)] != CORE_DEPEX_END)) {
        return EFI_INVALID_PARAMETER;
      }

      *Value = TRUE;
      return EFI_SUCCESS;
    case CORE_DEPEX_SOR:
      if (Offset != 0) {
        return EFI_INVALID_PARAMETER;
      }

      Offset++;
      continue;
    case CORE_DEPEX_PUSH:
      if ((Size - Offset < 1 + sizeof (EFI_GUID)) || (Depth == CORE_DEPEX_STACK_DEPTH)) {
        return EFI_INVALID_PARAMETER;
      }

      CoreCopyMem (&Guid, Depex + Offset + 1, sizeof (Guid));
      Present = (Installed != NULL) ? Installed (Context, &Guid) : TRUE;
      if (!Present && (FirstMissing != NULL) && (*FirstMissing == NULL)) {
        *FirstMissing = Depex + Offset + 1;
      }

      Stack[Depth++] = Present;
      Offset += 1 + sizeof (EFI_GUID);
      continue;
    case CORE_DEPEX_TRUE:
    case CORE_DEPEX_FALSE:
      if (Depth == CORE_DEPEX_STACK_DEPTH) {
        return EFI_INVALID_PARAMETER;
      }

      Stack[Depth++] = (BOOLEAN)(Opcode == CORE_DEPEX_TRUE);
      break;
    case CORE_DEPEX_AND:
    case CORE_DEPEX_OR:
      if (Depth < 2) {
        return EFI_INVALID_PARAMETER;
      }

      Depth--;
      Stack[Depth - 1] = (Opcode == CORE_DEPEX_AND) ? (BOOLEAN)(Stack[Depth - 1] && Stack[Depth])
                                                    : (BOOLEAN)(Stack[Depth - 1] || Stack[Depth]);
      break;
    case CORE_DEPEX_NOT:
      if (Depth < 1) {
        return EFI_INVALID_PARAMETER;
      }

      Stack[Depth - 1] = (BOOLEAN)!Stack[Depth - 1];
      break;
    case CORE_DEPEX_END:
      if ((Depth != 1) || (Offset + 1 != Size)) {
        return EFI_INVALID_PARAMETER;
      }

      *Value = Stack[0];
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
    }

    Offset++;
  }

  return EFI_INVALID_PARAMETER;
}
