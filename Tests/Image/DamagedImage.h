// A copy of a built image to damage on purpose, for the tests of what a loader refuses: its bytes,
// the reader's view of the file as it was, and writes at the offsets of the fields damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Emulator/Image/PeImage.h"

namespace image_testing {

// Offsets in the headers (Microsoft PE/COFF specification, sections 2 to 5), counted from the PE
// signature: numbers of the tests' own, so that they check the loader's layouts too.
inline constexpr size_t kMachine = 4;
inline constexpr size_t kNumberOfSections = 4 + 2;
inline constexpr size_t kSizeOfOptionalHeader = 4 + 16;
inline constexpr size_t kOptional = 4 + 20;
inline constexpr size_t kMagic = kOptional + 0;
inline constexpr size_t kEntryPoint = kOptional + 16;
inline constexpr size_t kSectionAlignment = kOptional + 32;
inline constexpr size_t kSizeOfImage = kOptional + 56;
inline constexpr size_t kSizeOfHeaders = kOptional + 60;
inline constexpr size_t kSubsystem = kOptional + 68;
inline constexpr size_t kNumberOfDirectories = kOptional + 108;
inline constexpr size_t kImportSize = kOptional + 112 + 1 * 8 + 4;
inline constexpr size_t kRelocationRva = kOptional + 112 + 5 * 8;
inline constexpr size_t kRelocationSize = kRelocationRva + 4;
inline constexpr size_t kSectionTable = kOptional + 240;
inline constexpr size_t kSectionHeaderSize = 40;
// Offsets in a section header.
inline constexpr size_t kSectionVirtualSize = 8;
inline constexpr size_t kSectionVirtualAddress = 12;
inline constexpr size_t kSectionRawSize = 16;
inline constexpr size_t kSectionCharacteristics = 36;

struct DamagedImage {
  std::vector<uint8_t> bytes;
  pe::PeImage parsed;  // the file before any damage

  explicit DamagedImage(std::vector<uint8_t> file)
      : bytes(file), parsed(pe::PeImage::Parse(std::move(file))) {}

  // The PE signature's file offset (e_lfanew).
  size_t Pe() const {
    return bytes[0x3C] | bytes[0x3D] << 8 | bytes[0x3E] << 16 | size_t{bytes[0x3F]} << 24;
  }
  void Put(size_t at, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
  }
  void PutPe(size_t at, uint64_t value, unsigned width) { Put(Pe() + at, value, width); }
  size_t SectionHeader(size_t index) const {
    return Pe() + kSectionTable + index * kSectionHeaderSize;
  }
  size_t LastSection() const { return parsed.sections().size() - 1; }
  const pe::Section& Last() const { return parsed.sections().back(); }

  pe::DataDirectory RelocationDirectory() const {
    return parsed.directory(pe::Directory::kBaseRelocation);
  }
  // The file offset of the base relocation directory's first byte.
  size_t Relocations() const {
    const pe::DataDirectory directory = RelocationDirectory();
    for (const pe::Section& section : parsed.sections()) {
      if (section.Contains(directory.rva)) {
        return section.pointer_to_raw_data + directory.rva - section.virtual_address;
      }
    }
    return 0;
  }
  std::vector<pe::BaseRelocationBlock> Blocks() const {
    const pe::DataDirectory directory = RelocationDirectory();
    return pe::ParseBaseRelocations(parsed.BytesAt(directory.rva, directory.size));
  }
  // The first relocation entry's high byte made a 32-bit HIGHLOW's (type 3).
  void MakeFirstRelocationHighLow() {
    uint8_t& high = bytes.at(Relocations() + 9);
    high = static_cast<uint8_t>((high & 0x0F) | 0x30);
  }
};

}  // namespace image_testing
