#include "Emulator/Image/PeImage.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace pe {

std::string ReaderHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

namespace {

// Little-endian reads that refuse to leave the buffer.
class ByteReader {
 public:
  // Keeps a view and no copy, so the buffer must outlive the reader and must not be reallocated
  // while it is in use.
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t U8(uint64_t offset, const char* what) const { return Read(offset, 1, what); }
  uint16_t U16(uint64_t offset, const char* what) const {
    return static_cast<uint16_t>(Read(offset, 2, what));
  }
  uint32_t U32(uint64_t offset, const char* what) const {
    return static_cast<uint32_t>(Read(offset, 4, what));
  }
  uint64_t U64(uint64_t offset, const char* what) const { return Read(offset, 8, what); }

  void Require(uint64_t offset, uint64_t size, const char* what) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      throw FormatError(std::string(what) + " at file offset " + ReaderHex(offset) + " (+" +
                        ReaderHex(size) + ") lies past the end (" + ReaderHex(bytes_.size()) + ")");
    }
  }

 private:
  uint64_t Read(uint64_t offset, unsigned size, const char* what) const {
    Require(offset, size, what);
    uint64_t value = 0;
    // Built byte by byte, so neither the host's byte order nor the alignment of the offset
    // matters.
    for (unsigned i = 0; i < size; ++i) value |= uint64_t{bytes_[offset + i]} << (8 * i);
    return value;
  }

  std::span<const uint8_t> bytes_;
};

using Optional64 = CORE_PE_OPTIONAL_HEADER64;
using Optional32 = CORE_PE_OPTIONAL_HEADER32;

// From Magic to DllCharacteristics but ImageBase, PE32 and PE32+ lay their fields out alike.
static_assert(OFFSET_OF(Optional32, AddressOfEntryPoint) ==
              OFFSET_OF(Optional64, AddressOfEntryPoint));
static_assert(OFFSET_OF(Optional32, SectionAlignment) == OFFSET_OF(Optional64, SectionAlignment));
static_assert(OFFSET_OF(Optional32, FileAlignment) == OFFSET_OF(Optional64, FileAlignment));
static_assert(OFFSET_OF(Optional32, SizeOfImage) == OFFSET_OF(Optional64, SizeOfImage));
static_assert(OFFSET_OF(Optional32, SizeOfHeaders) == OFFSET_OF(Optional64, SizeOfHeaders));
static_assert(OFFSET_OF(Optional32, Subsystem) == OFFSET_OF(Optional64, Subsystem));
static_assert(OFFSET_OF(Optional32, DllCharacteristics) ==
              OFFSET_OF(Optional64, DllCharacteristics));

}  // namespace

PeImage PeImage::Parse(std::vector<uint8_t> bytes) {
  PeImage image;
  image.bytes_ = std::move(bytes);
  const ByteReader in(image.bytes_);

  if (in.U16(OFFSET_OF(CORE_PE_DOS_HEADER, Magic), "DOS header") != CORE_PE_DOS_MAGIC)
    throw FormatError("no \"MZ\" DOS header");
  const uint64_t pe = in.U32(OFFSET_OF(CORE_PE_DOS_HEADER, NewHeaderOffset), "e_lfanew");
  if (in.U32(pe, "PE signature") != CORE_PE_SIGNATURE) {
    throw FormatError("no \"PE\\0\\0\" signature at e_lfanew " + ReaderHex(pe));
  }

  const uint64_t file = pe + sizeof(uint32_t);
  FileHeader& header = image.file_header_;
  header.machine = in.U16(file + OFFSET_OF(CORE_PE_FILE_HEADER, Machine), "Machine");
  header.number_of_sections =
      in.U16(file + OFFSET_OF(CORE_PE_FILE_HEADER, NumberOfSections), "NumberOfSections");
  header.time_date_stamp =
      in.U32(file + OFFSET_OF(CORE_PE_FILE_HEADER, TimeDateStamp), "TimeDateStamp");
  header.size_of_optional_header =
      in.U16(file + OFFSET_OF(CORE_PE_FILE_HEADER, SizeOfOptionalHeader), "SizeOfOptionalHeader");
  header.characteristics =
      in.U16(file + OFFSET_OF(CORE_PE_FILE_HEADER, Characteristics), "Characteristics");

  const uint64_t opt = file + sizeof(CORE_PE_FILE_HEADER);
  in.Require(opt, header.size_of_optional_header, "optional header");
  OptionalHeader& optional = image.optional_header_;
  optional.magic = in.U16(opt + OFFSET_OF(Optional64, Magic), "Magic");
  // PE32 and PE32+ share the first fields; from ImageBase on PE32+ widens some to 64 bits.
  uint64_t count_offset = 0;
  uint64_t directories_offset = 0;
  if (optional.magic == kMagicPe32Plus) {
    optional.image_base = in.U64(opt + OFFSET_OF(Optional64, ImageBase), "ImageBase");
    count_offset = OFFSET_OF(Optional64, NumberOfRvaAndSizes);
    directories_offset = OFFSET_OF(Optional64, DataDirectory);
  } else if (optional.magic == kMagicPe32) {
    optional.image_base = in.U32(opt + OFFSET_OF(Optional32, ImageBase), "ImageBase");
    count_offset = OFFSET_OF(Optional32, NumberOfRvaAndSizes);
    directories_offset = OFFSET_OF(Optional32, DataDirectory);
  } else {
    throw FormatError("optional header magic " + ReaderHex(optional.magic) +
                      " is neither PE32 nor PE32+");
  }
  optional.address_of_entry_point =
      in.U32(opt + OFFSET_OF(Optional64, AddressOfEntryPoint), "AddressOfEntryPoint");
  optional.section_alignment =
      in.U32(opt + OFFSET_OF(Optional64, SectionAlignment), "SectionAlignment");
  optional.file_alignment = in.U32(opt + OFFSET_OF(Optional64, FileAlignment), "FileAlignment");
  optional.size_of_image = in.U32(opt + OFFSET_OF(Optional64, SizeOfImage), "SizeOfImage");
  optional.size_of_headers = in.U32(opt + OFFSET_OF(Optional64, SizeOfHeaders), "SizeOfHeaders");
  optional.subsystem = in.U16(opt + OFFSET_OF(Optional64, Subsystem), "Subsystem");
  optional.dll_characteristics =
      in.U16(opt + OFFSET_OF(Optional64, DllCharacteristics), "DllCharacteristics");

  const uint32_t count = in.U32(opt + count_offset, "NumberOfRvaAndSizes");
  const uint64_t directories = opt + directories_offset;
  if (directories + uint64_t{count} * sizeof(CORE_PE_DATA_DIRECTORY) >
      opt + header.size_of_optional_header) {
    throw FormatError(std::to_string(count) + " data directories do not fit a " +
                      std::to_string(header.size_of_optional_header) + "-byte optional header");
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = directories + uint64_t{i} * sizeof(CORE_PE_DATA_DIRECTORY);
    optional.directories.push_back(
        {in.U32(at + OFFSET_OF(CORE_PE_DATA_DIRECTORY, VirtualAddress), "directory RVA"),
         in.U32(at + OFFSET_OF(CORE_PE_DATA_DIRECTORY, Size), "directory size")});
  }

  const uint64_t table = opt + header.size_of_optional_header;
  in.Require(table, uint64_t{header.number_of_sections} * sizeof(CORE_PE_SECTION_HEADER),
             "section table");
  for (uint16_t i = 0; i < header.number_of_sections; ++i) {
    const uint64_t at = table + uint64_t{i} * sizeof(CORE_PE_SECTION_HEADER);
    Section section;
    for (unsigned c = 0; c < CORE_PE_SECTION_NAME_SIZE; ++c) {
      const char ch = static_cast<char>(
          in.U8(at + OFFSET_OF(CORE_PE_SECTION_HEADER, Name) + c, "section name"));
      if (ch == '\0') break;
      section.name.push_back(ch);
    }
    section.virtual_size =
        in.U32(at + OFFSET_OF(CORE_PE_SECTION_HEADER, VirtualSize), "VirtualSize");
    section.virtual_address =
        in.U32(at + OFFSET_OF(CORE_PE_SECTION_HEADER, VirtualAddress), "VirtualAddress");
    section.size_of_raw_data =
        in.U32(at + OFFSET_OF(CORE_PE_SECTION_HEADER, SizeOfRawData), "SizeOfRawData");
    section.pointer_to_raw_data =
        in.U32(at + OFFSET_OF(CORE_PE_SECTION_HEADER, PointerToRawData), "PointerToRawData");
    section.characteristics =
        in.U32(at + OFFSET_OF(CORE_PE_SECTION_HEADER, Characteristics), "section Characteristics");
    in.Require(section.pointer_to_raw_data, section.size_of_raw_data, "section raw data");
    image.sections_.push_back(std::move(section));
  }
  return image;
}

DataDirectory PeImage::directory(Directory which) const {
  const auto index = static_cast<size_t>(which);
  if (index >= optional_header_.directories.size()) return {};
  return optional_header_.directories[index];
}

std::span<const uint8_t> PeImage::SectionBytes(const Section& section) const {
  // Raw data is usually padded to the file alignment, and a virtual size beyond it is zero-filled
  // at load. A virtual size of 0x123 with 0x200 raw bytes gives 0x123 bytes; the reverse gives
  // 0x123 as well.
  const uint32_t size = std::min(section.virtual_size, section.size_of_raw_data);
  return std::span<const uint8_t>(bytes_).subspan(section.pointer_to_raw_data, size);
}

std::span<const uint8_t> PeImage::BytesAt(uint32_t rva, uint32_t size) const {
  for (const Section& section : sections_) {
    if (!section.Contains(rva)) continue;
    const std::span<const uint8_t> backed = SectionBytes(section);
    const uint64_t offset = rva - section.virtual_address;
    if (offset + size > backed.size()) {
      throw FormatError("RVA " + ReaderHex(rva) + " (+" + ReaderHex(size) +
                        ") runs past the file bytes of section " + section.name);
    }
    return backed.subspan(offset, size);
  }
  throw FormatError("RVA " + ReaderHex(rva) + " is in no section");
}

std::vector<BaseRelocationBlock> ParseBaseRelocations(std::span<const uint8_t> directory) {
  const ByteReader in(directory);
  std::vector<BaseRelocationBlock> blocks;
  uint64_t at = 0;
  while (at < directory.size()) {
    BaseRelocationBlock block;
    block.page_rva =
        in.U32(at + OFFSET_OF(CORE_PE_BASE_RELOCATION_BLOCK, VirtualAddress), "block page RVA");
    block.block_size =
        in.U32(at + OFFSET_OF(CORE_PE_BASE_RELOCATION_BLOCK, SizeOfBlock), "block size");
    if (block.block_size < sizeof(CORE_PE_BASE_RELOCATION_BLOCK) ||
        block.block_size % sizeof(uint32_t) != 0) {
      throw FormatError("relocation block at " + ReaderHex(at) + " has size " +
                        ReaderHex(block.block_size));
    }
    in.Require(at, block.block_size, "relocation block");
    for (uint64_t entry = at + sizeof(CORE_PE_BASE_RELOCATION_BLOCK); entry < at + block.block_size;
         entry += sizeof(uint16_t)) {
      const uint16_t word = in.U16(entry, "relocation entry");
      block.entries.push_back({static_cast<uint8_t>(CORE_PE_RELOCATION_TYPE(word)),
                               block.page_rva + CORE_PE_RELOCATION_OFFSET(word)});
    }
    at += block.block_size;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace pe
