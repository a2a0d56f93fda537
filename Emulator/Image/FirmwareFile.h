// The module as a platform ships it: a firmware volume or an SMM firmware file (PI volume 3)
// holding the PE32+ image, read by the platform core's reader, or the bare image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

// A firmware volume or file that the platform's dispatcher refuses; the message is one line
// naming the file, the problem and its offset. A wrong input the user gave, as a bad setting is
// (the runner's exit status 2), where a bare image that cannot be loaded is the environment's.
class FirmwareFileRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The SMM firmware file an image came in, as a dispatcher sees it.
struct SmmFileInfo {
  std::string guid;            // the file's name, registry form, upper case
  std::string name;            // its user-interface section; empty without one
  std::vector<uint8_t> depex;  // its SMM dependency expression; empty without one
  std::string expression;      // the expression as text ("TRUE" without one)
  friend bool operator==(const SmmFileInfo&, const SmmFileInfo&) = default;
};

// What a file given as the image holds: the PE32+ bytes, and the SMM file they came in.
struct UnpackedImage {
  std::vector<uint8_t> pe32;
  std::optional<SmmFileInfo> file;  // empty: a bare image
};

// Takes `bytes` by content: a firmware volume (one SMM file, whose image is booted), one SMM
// firmware file, or anything else as a bare image. Throws FirmwareFileRefused for a volume or
// file the platform's reader refuses, or a volume without exactly one SMM file.
UnpackedImage UnpackImageFile(const std::string& path, std::vector<uint8_t> bytes);

// `bytes` (a firmware volume or SMM firmware file that UnpackImageFile takes) with its PE32
// section's contents replaced by `pe32`, of the same size, and the file's data checksum mended
// when it keeps one, so that the platform's reader takes the result as it took `bytes`.
std::vector<uint8_t> WithPe32(const std::string& path, std::vector<uint8_t> bytes,
                              std::span<const uint8_t> pe32);

// A user-interface section's UCS-2 text up to its NUL, characters past ASCII as '?'.
std::string UserInterfaceText(std::span<const uint8_t> ucs2);

// Whether the bytes are a firmware volume or an SMM firmware file, not a bare image.
bool IsFirmwareFile(std::span<const uint8_t> bytes);

// A well-formed dependency expression's opcodes as the text the build setting takes
// ("A AND (B OR NOT C)", "BEFORE G", "SOR A").
std::string DepexText(std::span<const uint8_t> depex);

}  // namespace emu
