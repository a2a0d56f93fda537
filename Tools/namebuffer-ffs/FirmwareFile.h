// Writes the module as a PI firmware file of type SMM and a firmware volume holding it, and
// compiles the dependency expression's text to its opcodes.
#ifndef TOOLS_NAMEBUFFER_FFS_FIRMWAREFILE_H_
#define TOOLS_NAMEBUFFER_FFS_FIRMWAREFILE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Core/CoreFirmwareVolume.h"

namespace fwfile {

// A GUID in registry format (8-4-4-4-12 hex digits, either case), or nothing.
std::optional<EFI_GUID> ParseGuid(std::string_view text);
// The registry format in upper case.
std::string FormatGuid(const EFI_GUID& guid);

// What compiling an expression gives: the opcodes, or why it does not compile.
struct DepexResult {
  std::vector<uint8_t> bytes;
  std::string error;  // empty when bytes holds the expression
};

// Compiles text such as "TRUE", "BEFORE <guid>", "SOR <guid> AND NOT (<guid> OR <guid>)" to the PI
// opcodes in postfix order, END last. NOT binds tighter than AND, AND tighter than OR.
DepexResult CompileDepex(std::string_view text);

struct SmmFileSettings {
  EFI_GUID name{};
  std::vector<uint8_t> depex;  // compiled; empty for a file without a dependency section
  std::span<const uint8_t> pe32;
  std::string user_interface;  // ASCII, written as UCS-2 with its NUL
  uint16_t build_number = 0;
  std::string version;  // ASCII, written as UCS-2 with its NUL
  uint8_t erase_polarity = 1;
};

// The firmware file: header with both checksums and the state of a complete file, then the
// sections SMM dependency, PE32, user interface and version, each on a 4-byte boundary.
std::vector<uint8_t> BuildSmmFile(const SmmFileSettings& settings);

// A file system 2 volume of blocks of block_size holding the files in order (each on an 8-byte
// boundary), the rest erased.
std::vector<uint8_t> BuildVolume(std::span<const std::vector<uint8_t>> files,
                                 uint8_t erase_polarity, uint32_t block_size = 4096);

// Sets a firmware file's header and data checksums for its present contents.
void SealFile(std::span<uint8_t> file);
// Sets a volume's header checksum for its present header.
void SealVolume(std::span<uint8_t> volume);

}  // namespace fwfile

#endif  // TOOLS_NAMEBUFFER_FFS_FIRMWAREFILE_H_
