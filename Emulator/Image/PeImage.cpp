/*
 * Turns the raw bytes of a PE file into headers and a section list, and later answers which file
 * bytes back a section or an RVA. Parse takes ownership of the buffer and walks it front to back,
 * each structure giving the position of the next: DOS header, signature, file header, optional
 * header, section table. Its reads go through a ByteReader, which throws FormatError instead of
 * leaving the buffer. The lookups afterwards return views into the image's own bytes and rely on
 * the ranges Parse has checked. ParseBaseRelocations stands apart: it works on the directory bytes
 * its caller hands in.
 */
#include "Emulator/Image/PeImage.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace pe {
namespace {

// The # flag adds the 0x prefix except for zero, which prints as a plain "0".
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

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

  // Written as a subtraction because offset + size could wrap. In a buffer of 0x100 bytes, 4 bytes
  // at 0xFE fail, since only 2 remain. An offset equal to the buffer's size passes for a size of
  // 0.
  void Require(uint64_t offset, uint64_t size, const char* what) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      throw FormatError(std::string(what) + " at file offset " + Hex(offset) + " (+" + Hex(size) +
                        ") lies past the end (" + Hex(bytes_.size()) + ")");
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

constexpr uint32_t kDosLfanewOffset = 0x3C;
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kDirectoryEntrySize = 8;

}  // namespace

PeImage PeImage::Parse(std::vector<uint8_t> bytes) {
  PeImage image;
  image.bytes_ = std::move(bytes);
  // Made over the image's member, since the parameter has been moved from by now.
  const ByteReader in(image.bytes_);

  if (in.U16(0, "DOS header") != 0x5A4D) throw FormatError("no \"MZ\" DOS header");
  // Held in 64 bits, as are the positions derived from it, so a huge e_lfanew fails the bounds
  // check instead of wrapping back into the file.
  const uint64_t pe = in.U32(kDosLfanewOffset, "e_lfanew");
  if (in.U32(pe, "PE signature") != 0x00004550) {
    throw FormatError("no \"PE\\0\\0\" signature at e_lfanew " + Hex(pe));
  }

  const uint64_t file = pe + 4;
  FileHeader& header = image.file_header_;
  header.machine = in.U16(file + 0, "Machine");
  header.number_of_sections = in.U16(file + 2, "NumberOfSections");
  header.time_date_stamp = in.U32(file + 4, "TimeDateStamp");
  header.size_of_optional_header = in.U16(file + 16, "SizeOfOptionalHeader");
  header.characteristics = in.U16(file + 18, "Characteristics");

  const uint64_t opt = file + kFileHeaderSize;
  in.Require(opt, header.size_of_optional_header, "optional header");
  OptionalHeader& optional = image.optional_header_;
  optional.magic = in.U16(opt + 0, "Magic");
  // PE32 and PE32+ share the first fields; from ImageBase on PE32+ widens some to 64 bits.
  uint64_t count_offset = 0;
  // PE32 has a 4-byte BaseOfData at 24, before ImageBase; PE32+ drops it and widens ImageBase in
  // its place. The four stack and heap sizes also grow from 4 to 8 bytes, which moves the
  // directory count from 92 to 108.
  if (optional.magic == kMagicPe32Plus) {
    optional.image_base = in.U64(opt + 24, "ImageBase");
    count_offset = 108;
  } else if (optional.magic == kMagicPe32) {
    optional.image_base = in.U32(opt + 28, "ImageBase");
    count_offset = 92;
  } else {
    throw FormatError("optional header magic " + Hex(optional.magic) +
                      " is neither PE32 nor PE32+");
  }
  // These offsets, up to 70, are the same in both formats, so they need no branch.
  optional.address_of_entry_point = in.U32(opt + 16, "AddressOfEntryPoint");
  optional.section_alignment = in.U32(opt + 32, "SectionAlignment");
  optional.file_alignment = in.U32(opt + 36, "FileAlignment");
  optional.size_of_image = in.U32(opt + 56, "SizeOfImage");
  optional.size_of_headers = in.U32(opt + 60, "SizeOfHeaders");
  optional.subsystem = in.U16(opt + 68, "Subsystem");
  optional.dll_characteristics = in.U16(opt + 70, "DllCharacteristics");

  const uint32_t count = in.U32(opt + count_offset, "NumberOfRvaAndSizes");
  const uint64_t directories = opt + count_offset + 4;
  // Bounds the count before the loop trusts it. For PE32+ with 16 directories, 108 + 4 + 16 * 8 =
  // 240, which just fits a 240-byte optional header.
  if (directories + uint64_t{count} * kDirectoryEntrySize > opt + header.size_of_optional_header) {
    throw FormatError(std::to_string(count) + " data directories do not fit a " +
                      std::to_string(header.size_of_optional_header) + "-byte optional header");
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = directories + uint64_t{i} * kDirectoryEntrySize;
    optional.directories.push_back({in.U32(at, "directory RVA"), in.U32(at + 4, "directory size")});
  }

  // The table follows the optional header's declared size, not the last directory read, so any
  // bytes between them are skipped.
  const uint64_t table = opt + header.size_of_optional_header;
  in.Require(table, uint64_t{header.number_of_sections} * kSectionHeaderSize, "section table");
  for (uint16_t i = 0; i < header.number_of_sections; ++i) {
    const uint64_t at = table + uint64_t{i} * kSectionHeaderSize;
    Section section;
    // A name that fills all 8 bytes has no terminator, so the loop stops at a zero byte or after
    // the eighth.
    for (unsigned c = 0; c < 8; ++c) {
      const char ch = static_cast<char>(in.U8(at + c, "section name"));
      if (ch == '\0') break;
      section.name.push_back(ch);
    }
    section.virtual_size = in.U32(at + 8, "VirtualSize");
    section.virtual_address = in.U32(at + 12, "VirtualAddress");
    section.size_of_raw_data = in.U32(at + 16, "SizeOfRawData");
    section.pointer_to_raw_data = in.U32(at + 20, "PointerToRawData");
    section.characteristics = in.U32(at + 36, "section Characteristics");
    // SectionBytes takes its subspan without a check of its own and depends on this one. It
    // applies to a section without raw data too, whose pointer still may not exceed the file size.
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
    // Cannot wrap, as Contains has just shown that the RVA is not below the section's start.
    const uint64_t offset = rva - section.virtual_address;
    // The range must end within this section's file bytes; it is never continued into the next
    // section. At offset 0x1F0 of 0x200 bytes, a request for 0x20 would end at 0x210 and throws.
    if (offset + size > backed.size()) {
      throw FormatError("RVA " + Hex(rva) + " (+" + Hex(size) +
                        ") runs past the file bytes of section " + section.name);
    }
    return backed.subspan(offset, size);
  }
  throw FormatError("RVA " + Hex(rva) + " is in no section");
}

std::vector<BaseRelocationBlock> ParseBaseRelocations(std::span<const uint8_t> directory) {
  const ByteReader in(directory);
  std::vector<BaseRelocationBlock> blocks;
  uint64_t at = 0;
  while (at < directory.size()) {
    BaseRelocationBlock block;
    block.page_rva = in.U32(at, "block page RVA");
    block.block_size = in.U32(at + 4, "block size");
    // The minimum of 8 also guarantees progress: a size of 0 would leave `at` in place and repeat
    // the same block forever.
    if (block.block_size < 8 || block.block_size % 4 != 0) {
      throw FormatError("relocation block at " + Hex(at) + " has size " + Hex(block.block_size));
    }
    in.Require(at, block.block_size, "relocation block");
    for (uint64_t entry = at + 8; entry < at + block.block_size; entry += 2) {
      const uint16_t word = in.U16(entry, "relocation entry");
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 on page 0x4000
      // gives type 10 at RVA 0x4123. Entries of type 0, used as padding, are kept in the list.
      block.entries.push_back(
          {static_cast<uint8_t>(word >> 12), block.page_rva + (word & 0x0FFFu)});
    }
    at += block.block_size;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace pe
