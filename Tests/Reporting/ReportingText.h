// What the module's reporting puts on its channels, as the tests of the boot and of the library
// expect it: message and report texts, the source lines that reports name, and the accesses in a
// trace that carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Machine/AccessLog.h"

namespace emu::testing {

inline constexpr uint32_t kDebugError = 0x80000000;
inline constexpr uint32_t kDebugInfo = 0x40;
inline constexpr uint8_t kAssertPostCode = 0xD2;
inline constexpr uint16_t kPostCodePort = PROGRESS_CODE_PORT;
inline constexpr uint16_t kCom1 = BOARD_COM1_BASE;
inline constexpr uint16_t kCom2 = BOARD_COM2_BASE;
inline constexpr uint16_t kCmosIndexPort = CMOS_INDEX_PORT;
inline constexpr uint16_t kCmosDataPort = CMOS_DATA_PORT;
inline constexpr uint8_t kPrintLevelFirstIndex = CMOS_PRINT_LEVEL_FIRST;

inline constexpr char kStatusCheckText[] = "!(((INTN)(RETURN_STATUS)(Status)) < 0)";
inline constexpr char kNameBufferSource[] = "Ras/Driver/NameBuffer/NameBuffer.cpp";
inline constexpr char kDebugLibSource[] = "Library/BaseDebugLibSerialPort/DebugLib.cpp";

// The module's messages for its three failing steps, as the consoles receive them.
inline constexpr char kAllocationMessage[] =
    "Failed to allocate pool for EfiRuntimeServicesData!\r\n";
inline constexpr char kBootInstallMessage[] =
    "Failed to install protocol gRasGlobalDataNameProtocolGuid!\r\n";
inline constexpr char kSmmInstallMessage[] =
    "Failed to install protocol gMmRasGlobalDataNameProtocolGuid!\r\n";

// The repository this header was compiled from (the build names sources by absolute path).
inline std::filesystem::path SourceRoot() {
  const std::filesystem::path header(__FILE__);
  if (!header.is_absolute())
    throw std::runtime_error("no absolute path in __FILE__: " + header.string());
  return header.parent_path().parent_path().parent_path();
}

// The 1-based line of the nth (0-based) line of `relative` that contains `needle`, so that an
// expected report follows edits of the source it names.
inline unsigned LineOf(const std::string& relative, const std::string& needle,
                       unsigned occurrence = 0) {
  std::ifstream source(SourceRoot() / relative);
  if (!source) throw std::runtime_error("cannot read " + relative);
  std::string line;
  for (unsigned number = 1; std::getline(source, line); ++number) {
    if (line.find(needle) != std::string::npos && occurrence-- == 0) return number;
  }
  throw std::runtime_error("'" + needle + "' not found in " + relative);
}

// The print library writes every line feed of a format as a carriage return and a line feed.
inline std::string StatusLine(const std::string& status_name) {
  return "\r\nASSERT_EFI_ERROR (Status = " + status_name + ")\r\n";
}

inline std::string ReportLine(const std::string& module, const std::string& file, unsigned line,
                              const std::string& description) {
  return "ASSERT [" + module + "] " + file + "(" + std::to_string(line) + "): " + description +
         "\r\n";
}

// The report of the nth (0-based) ASSERT_EFI_ERROR in the driver entry.
inline std::string NameBufferReport(unsigned check) {
  return ReportLine("NameBuffer", kNameBufferSource,
                    LineOf(kNameBufferSource, "ASSERT_EFI_ERROR (Status);", check),
                    kStatusCheckText);
}

// CMOS bytes 0x7A to 0x7D holding `level`, least significant byte first.
inline std::map<uint8_t, uint8_t> PrintLevelCmos(uint32_t level) {
  std::map<uint8_t, uint8_t> bytes;
  for (uint8_t i = 0; i < 4; ++i) {
    bytes[static_cast<uint8_t>(kPrintLevelFirstIndex + i)] = static_cast<uint8_t>(level >> (8 * i));
  }
  return bytes;
}

inline bool IsIo(const Access& access, uint64_t port) {
  return access.space == Space::kIo && access.address == port;
}

// One byte handed to a UART's transmit holding register, with its position in the trace.
struct ThrWrite {
  size_t index;
  uint8_t byte;
};

// The transmit holding register writes of the UART at `base`: writes to its first register
// while the divisor latch is not selected (LCR bit 7, followed through the trace).
inline std::vector<ThrWrite> ThrWrites(const std::vector<Access>& trace, uint64_t base) {
  std::vector<ThrWrite> writes;
  bool dlab = false;
  for (size_t i = 0; i < trace.size(); ++i) {
    const Access& access = trace[i];
    if (!access.write || access.space != Space::kIo) continue;
    if (access.address == base + 3) dlab = (access.value & 0x80) != 0;
    if (access.address == base && !dlab) writes.push_back({i, static_cast<uint8_t>(access.value)});
  }
  return writes;
}

inline std::string BytesOf(const std::vector<ThrWrite>& writes) {
  std::string text;
  for (const ThrWrite& write : writes) text.push_back(static_cast<char>(write.byte));
  return text;
}

// The trace positions of the print level's CMOS accesses: index writes of 0x7A to 0x7D and the
// data reads that follow each of them.
struct CmosAccess {
  size_t index;
  bool write;
  uint16_t port;
  uint8_t value;
  friend bool operator==(const CmosAccess&, const CmosAccess&) = default;
};

inline std::vector<CmosAccess> PrintLevelCmosAccesses(const std::vector<Access>& trace) {
  std::vector<CmosAccess> accesses;
  bool selected = false;
  for (size_t i = 0; i < trace.size(); ++i) {
    const Access& access = trace[i];
    if (access.space != Space::kIo) continue;
    if (access.address == kCmosIndexPort && access.write) {
      const auto index = static_cast<uint8_t>(access.value & 0x7F);
      selected = index >= kPrintLevelFirstIndex && index < kPrintLevelFirstIndex + 4;
      if (selected)
        accesses.push_back({i, true, kCmosIndexPort, static_cast<uint8_t>(access.value)});
    } else if (access.address == kCmosDataPort && selected) {
      accesses.push_back({i, access.write, kCmosDataPort, static_cast<uint8_t>(access.value)});
    }
  }
  return accesses;
}

// The exact sequence that reads the print level once: each index written as it is (bit 7
// clear), then its byte read.
inline bool IsOnePrintLevelRead(const std::vector<CmosAccess>& accesses) {
  if (accesses.size() != 8) return false;
  for (size_t i = 0; i < 4; ++i) {
    const CmosAccess& select = accesses[2 * i];
    const CmosAccess& read = accesses[2 * i + 1];
    if (!select.write || select.port != kCmosIndexPort ||
        select.value != kPrintLevelFirstIndex + i) {
      return false;
    }
    if (read.write || read.port != kCmosDataPort || read.index != select.index + 1) return false;
  }
  return true;
}

}  // namespace emu::testing
