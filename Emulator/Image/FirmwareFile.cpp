// Reads the module out of a firmware volume or an SMM firmware file with the platform core's
// reader, and writes a dependency expression back as text for the report.
#include "Emulator/Image/FirmwareFile.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "Emulator/Services/Guid.h"
// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreFirmwareVolume.h"

namespace emu {
namespace {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

std::string GuidAt(const uint8_t* bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof(guid));
  return GuidToString(guid);
}

SmmFileInfo InfoOf(const CORE_FV_SMM_FILE& file) {
  SmmFileInfo info;
  info.guid = GuidToString(file.Name);
  if (file.UserInterface != nullptr)
    info.name = UserInterfaceText({file.UserInterface, file.UserInterfaceSize});
  if (file.Depex != nullptr) info.depex.assign(file.Depex, file.Depex + file.DepexSize);
  info.expression = info.depex.empty() ? "TRUE" : DepexText(info.depex);
  return info;
}

UnpackedImage Unpacked(const CORE_FV_SMM_FILE& file) {
  return {std::vector<uint8_t>(file.Pe32, file.Pe32 + file.Pe32Size), InfoOf(file)};
}

[[noreturn]] void Refuse(const std::string& path, const char* what, const CORE_FV_RESULT& result) {
  throw FirmwareFileRefused(path + ": " + what + " refused: " + CoreFvProblemText(result.Problem) +
                            " at offset " + Hex(result.Offset));
}

// The one SMM file in `bytes`, as UnpackImageFile finds it.
CORE_FV_SMM_FILE SmmFileIn(const std::string& path, std::span<const uint8_t> bytes) {
  CORE_FV_RESULT result{};
  if (CoreFvLooksLikeVolume(bytes.data(), bytes.size())) {
    // One SMM driver a boot: the platform dispatches the module, and a volume of several would
    // leave which one boots to chance.
    CORE_FV_SMM_FILE files[2];
    UINTN count = 0;
    const EFI_STATUS status =
        CoreFvReadVolume(bytes.data(), bytes.size(), files, 2, &count, &result);
    if (status == EFI_BUFFER_TOO_SMALL || (status == EFI_SUCCESS && count > 1)) {
      throw FirmwareFileRefused(path + ": the firmware volume holds more than one SMM file");
    }
    if (status != EFI_SUCCESS) Refuse(path, "firmware volume", result);
    if (count == 0) throw FirmwareFileRefused(path + ": the firmware volume holds no SMM file");
    return files[0];
  }
  // A file alone says its erase polarity by its state: complete under one of the two.
  CORE_FV_SMM_FILE file;
  EFI_STATUS status = CoreFvReadFile(bytes.data(), bytes.size(), 1, &file, &result);
  if (status != EFI_SUCCESS && result.Problem == CoreFvProblemFileState) {
    status = CoreFvReadFile(bytes.data(), bytes.size(), 0, &file, &result);
  }
  if (status != EFI_SUCCESS) Refuse(path, "SMM firmware file", result);
  return file;
}

}  // namespace

std::string UserInterfaceText(std::span<const uint8_t> ucs2) {
  std::string text;
  for (size_t i = 0; i + 1 < ucs2.size(); i += 2) {
    const uint16_t unit = static_cast<uint16_t>(ucs2[i] | (ucs2[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}

std::vector<uint8_t> WithPe32(const std::string& path, std::vector<uint8_t> bytes,
                              std::span<const uint8_t> pe32) {
  const CORE_FV_SMM_FILE file = SmmFileIn(path, bytes);
  if (pe32.size() != file.Pe32Size) {
    throw std::invalid_argument(path + ": a PE32 section of another size cannot replace its own");
  }
  const size_t at = static_cast<size_t>(file.Pe32 - bytes.data());
  // The data checksum makes the file's data sum to zero (PI volume 3, 2.2.3): what the new bytes
  // add to the sum comes off the checksum. A file without one keeps its fixed value.
  uint8_t added = 0;
  for (size_t i = 0; i < pe32.size(); ++i) {
    added = static_cast<uint8_t>(added + pe32[i] - bytes[at + i]);
  }
  std::memcpy(bytes.data() + at, pe32.data(), pe32.size());
  CORE_FFS_FILE_HEADER header;
  std::memcpy(&header, bytes.data() + file.Offset, sizeof(header));
  if ((header.Attributes & CORE_FFS_ATTRIB_CHECKSUM) != 0) {
    header.DataChecksum = static_cast<uint8_t>(header.DataChecksum - added);
    std::memcpy(bytes.data() + file.Offset, &header, sizeof(header));
  }
  SmmFileIn(path, bytes);
  return bytes;
}

bool IsFirmwareFile(std::span<const uint8_t> bytes) {
  return CoreFvLooksLikeVolume(bytes.data(), bytes.size()) ||
         CoreFvLooksLikeSmmFile(bytes.data(), bytes.size());
}

UnpackedImage UnpackImageFile(const std::string& path, std::vector<uint8_t> bytes) {
  if (!IsFirmwareFile(bytes)) return {std::move(bytes), std::nullopt};
  return Unpacked(SmmFileIn(path, bytes));
}

std::string DepexText(std::span<const uint8_t> depex) {
  // Operands as text with the precedence of their top operator: 0 OR, 1 AND, 2 NOT or a value.
  struct Operand {
    std::string text;
    int precedence;
  };
  std::vector<Operand> stack;
  std::string prefix;
  const auto grouped = [](const Operand& operand, int precedence) {
    return operand.precedence < precedence ? "(" + operand.text + ")" : operand.text;
  };
  for (size_t offset = 0; offset < depex.size();) {
    const uint8_t opcode = depex[offset];
    const bool takes_guid =
        opcode == CORE_DEPEX_BEFORE || opcode == CORE_DEPEX_AFTER || opcode == CORE_DEPEX_PUSH;
    if (takes_guid && depex.size() - offset < 1 + sizeof(EFI_GUID)) break;
    switch (opcode) {
      case CORE_DEPEX_BEFORE:
        return "BEFORE " + GuidAt(&depex[offset + 1]);
      case CORE_DEPEX_AFTER:
        return "AFTER " + GuidAt(&depex[offset + 1]);
      case CORE_DEPEX_SOR:
        prefix = "SOR ";
        break;
      case CORE_DEPEX_PUSH:
        stack.push_back({GuidAt(&depex[offset + 1]), 2});
        break;
      case CORE_DEPEX_TRUE:
      case CORE_DEPEX_FALSE:
        stack.push_back({opcode == CORE_DEPEX_TRUE ? "TRUE" : "FALSE", 2});
        break;
      case CORE_DEPEX_NOT:
        if (stack.empty()) return "?";
        stack.back() = {"NOT " + grouped(stack.back(), 2), 2};
        break;
      case CORE_DEPEX_AND:
      case CORE_DEPEX_OR: {
        if (stack.size() < 2) return "?";
        const int precedence = opcode == CORE_DEPEX_AND ? 1 : 0;
        Operand right = std::move(stack.back());
        stack.pop_back();
        // Both group from the left, so a right operand of the same operator keeps its parentheses.
        stack.back() = {grouped(stack.back(), precedence) +
                            (opcode == CORE_DEPEX_AND ? " AND " : " OR ") +
                            (right.precedence <= precedence ? "(" + right.text + ")" : right.text),
                        precedence};
        break;
      }
      case CORE_DEPEX_END:
        return stack.size() == 1 ? prefix + stack.back().text : "?";
      default:
        return "?";
    }
    offset += takes_guid ? 1 + sizeof(EFI_GUID) : 1;
  }
  return "?";
}

}  // namespace emu
