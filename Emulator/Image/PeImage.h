// A small reader of PE/COFF images (the Microsoft PE/COFF format, PE32 and PE32+), enough to
// check the facts of the built module: headers, data directories, sections and base relocations.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe {

inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;

inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutableImage = 0x0002;
inline constexpr uint16_t kDllDynamicBase = 0x0040;

inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

inline constexpr uint8_t kRelocationAbsolute = 0;
inline constexpr uint8_t kRelocationDir64 = 10;

// Indexes into the optional header's data directories.
enum class Directory : uint32_t {
  kExport = 0,
  kImport = 1,
  kResource = 2,
  kException = 3,
  kCertificate = 4,
  kBaseRelocation = 5,
  kDebug = 6,
};

// Raised for bytes that are not a well-formed image; the message says what is wrong and where.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct FileHeader {
  uint16_t machine = 0;
  uint16_t number_of_sections = 0;
  uint32_t time_date_stamp = 0;
  uint16_t size_of_optional_header = 0;
  uint16_t characteristics = 0;
};

struct OptionalHeader {
  uint16_t magic = 0;
  uint32_t address_of_entry_point = 0;
  uint64_t image_base = 0;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint16_t subsystem = 0;
  uint16_t dll_characteristics = 0;
  std::vector<DataDirectory> directories;
};

struct Section {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t size_of_raw_data = 0;
  uint32_t pointer_to_raw_data = 0;
  uint32_t characteristics = 0;

  // The RVAs the section occupies once loaded.
  bool Contains(uint64_t rva, uint64_t size = 1) const {
    return rva >= virtual_address && rva + size <= uint64_t{virtual_address} + virtual_size;
  }
};

class PeImage {
 public:
  // Throws FormatError when the bytes are not a PE32 or PE32+ image.
  static PeImage Parse(std::vector<uint8_t> bytes);

  const FileHeader& file_header() const { return file_header_; }
  const OptionalHeader& optional_header() const { return optional_header_; }
  const std::vector<Section>& sections() const { return sections_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // A directory beyond NumberOfRvaAndSizes reads as absent (0, 0).
  DataDirectory directory(Directory which) const;

  // The file bytes that back [rva, rva + size) inside one section; throws FormatError otherwise.
  std::span<const uint8_t> BytesAt(uint32_t rva, uint32_t size) const;

  // The file bytes of a section, as far as they are also inside its virtual size.
  std::span<const uint8_t> SectionBytes(const Section& section) const;

 private:
  PeImage() = default;

  std::vector<uint8_t> bytes_;
  FileHeader file_header_;
  OptionalHeader optional_header_;
  std::vector<Section> sections_;
};

struct BaseRelocation {
  uint8_t type = 0;
  uint32_t rva = 0;  // page RVA plus the entry's 12-bit offset
};

struct BaseRelocationBlock {
  uint32_t page_rva = 0;
  uint32_t block_size = 0;
  std::vector<BaseRelocation> entries;
};

// Splits the contents of a base relocation directory into its blocks. Throws FormatError when a
// block's size is below its 8-byte header, is not a multiple of 4 (blocks start on 32-bit
// boundaries) or runs past the end of the directory.
std::vector<BaseRelocationBlock> ParseBaseRelocations(std::span<const uint8_t> directory);

}  // namespace pe
