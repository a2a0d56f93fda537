// A small reader of PE/COFF images (the Microsoft PE/COFF format, PE32 and PE32+), enough to
// check the facts of the built module: headers, data directories, sections and base relocations,
// each located by the platform core's layouts (Emulator/Core/CorePe.h), with a message that says
// which field of a bad file lies where. Loading an image is the core's (ImageLoader.h).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CorePe.h"

namespace pe {

// The values a reader checks, as the platform core's layouts define them.
inline constexpr uint16_t kMachineAmd64 = CORE_PE_MACHINE_X64;
inline constexpr uint16_t kMagicPe32 = CORE_PE_MAGIC_PE32;
inline constexpr uint16_t kMagicPe32Plus = CORE_PE_MAGIC_PE32_PLUS;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver =
    CORE_PE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;

inline constexpr uint16_t kFileRelocsStripped = CORE_PE_FILE_RELOCS_STRIPPED;
inline constexpr uint16_t kFileExecutableImage = CORE_PE_FILE_EXECUTABLE_IMAGE;
inline constexpr uint16_t kDllDynamicBase = CORE_PE_DLL_DYNAMIC_BASE;

inline constexpr uint32_t kSectionCode = CORE_PE_SECTION_CODE;
inline constexpr uint32_t kSectionExecute = CORE_PE_SECTION_EXECUTE;
inline constexpr uint32_t kSectionWrite = CORE_PE_SECTION_WRITE;

inline constexpr uint8_t kRelocationAbsolute = CORE_PE_RELOCATION_ABSOLUTE;
inline constexpr uint8_t kRelocationDir64 = CORE_PE_RELOCATION_DIR64;

// Indexes into the optional header's data directories.
enum class Directory : uint32_t {
  kExport = CORE_PE_DIRECTORY_EXPORT,
  kImport = CORE_PE_DIRECTORY_IMPORT,
  kResource = CORE_PE_DIRECTORY_RESOURCE,
  kException = CORE_PE_DIRECTORY_EXCEPTION,
  kCertificate = CORE_PE_DIRECTORY_CERTIFICATE,
  kBaseRelocation = CORE_PE_DIRECTORY_BASE_RELOCATION,
  kDebug = CORE_PE_DIRECTORY_DEBUG,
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

// How the reader's messages write a number: C's "%#x" (lower case, "0" for zero). A loader that
// words refusals of the same things writes its numbers alike.
std::string ReaderHex(uint64_t value);

}  // namespace pe
