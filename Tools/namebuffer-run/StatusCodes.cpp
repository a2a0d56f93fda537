// Status and memory type names built from the kit's own macros and enumeration, so that no value
// here can drift from what the firmware uses.
#include "Tools/namebuffer-run/StatusCodes.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "Tools/namebuffer-run/Numbers.h"

// Firmware headers last: they define macros (IN, OUT, CONST, TRUE, ...) that no other header
// expects.
#include <Library/PrintLib.h>
#include <Uefi.h>

// The debug library that the print library reports through names the module in its assertion
// reports; a module's build normally supplies the name.
extern "C" CONST CHAR8* gEfiCallerBaseName;
// The declaration above gives this definition C linkage, so it has the plain symbol name by which
// the firmware library's C code refers to it.
CONST CHAR8* gEfiCallerBaseName = "namebuffer-run";

namespace runner {
namespace {

// Both members can be formed from constant expressions, which lets the table below be constexpr.
// The view points at a string literal, so it stays valid for the whole run.
struct NamedStatus {
  std::string_view name;
  uint64_t value;
};

// The # operator takes the argument as it is spelled, before macro expansion, while the second use
// expands to the number. Wrapping this in another macro that expands its argument first would put
// the number's text in the name.
#define STATUS_ENTRY(Name) \
  NamedStatus { #Name, Name }

constexpr NamedStatus kStatuses[] = {
    STATUS_ENTRY(EFI_SUCCESS),
    STATUS_ENTRY(EFI_LOAD_ERROR),
    STATUS_ENTRY(EFI_INVALID_PARAMETER),
    STATUS_ENTRY(EFI_UNSUPPORTED),
    STATUS_ENTRY(EFI_BAD_BUFFER_SIZE),
    STATUS_ENTRY(EFI_BUFFER_TOO_SMALL),
    STATUS_ENTRY(EFI_NOT_READY),
    STATUS_ENTRY(EFI_DEVICE_ERROR),
    STATUS_ENTRY(EFI_WRITE_PROTECTED),
    STATUS_ENTRY(EFI_OUT_OF_RESOURCES),
    STATUS_ENTRY(EFI_VOLUME_CORRUPTED),
    STATUS_ENTRY(EFI_VOLUME_FULL),
    STATUS_ENTRY(EFI_NO_MEDIA),
    STATUS_ENTRY(EFI_MEDIA_CHANGED),
    STATUS_ENTRY(EFI_NOT_FOUND),
    STATUS_ENTRY(EFI_ACCESS_DENIED),
    STATUS_ENTRY(EFI_NO_RESPONSE),
    STATUS_ENTRY(EFI_NO_MAPPING),
    STATUS_ENTRY(EFI_TIMEOUT),
    STATUS_ENTRY(EFI_NOT_STARTED),
    STATUS_ENTRY(EFI_ALREADY_STARTED),
    STATUS_ENTRY(EFI_ABORTED),
    STATUS_ENTRY(EFI_ICMP_ERROR),
    STATUS_ENTRY(EFI_TFTP_ERROR),
    STATUS_ENTRY(EFI_PROTOCOL_ERROR),
    STATUS_ENTRY(EFI_INCOMPATIBLE_VERSION),
    STATUS_ENTRY(EFI_SECURITY_VIOLATION),
    STATUS_ENTRY(EFI_CRC_ERROR),
    STATUS_ENTRY(EFI_END_OF_MEDIA),
    STATUS_ENTRY(EFI_END_OF_FILE),
    STATUS_ENTRY(EFI_INVALID_LANGUAGE),
    STATUS_ENTRY(EFI_COMPROMISED_DATA),
    STATUS_ENTRY(EFI_IP_ADDRESS_CONFLICT),
    STATUS_ENTRY(EFI_HTTP_ERROR),
    STATUS_ENTRY(EFI_WARN_UNKNOWN_GLYPH),
    STATUS_ENTRY(EFI_WARN_DELETE_FAILURE),
    STATUS_ENTRY(EFI_WARN_WRITE_FAILURE),
    STATUS_ENTRY(EFI_WARN_BUFFER_TOO_SMALL),
    STATUS_ENTRY(EFI_WARN_STALE_DATA),
    STATUS_ENTRY(EFI_WARN_FILE_SYSTEM),
    STATUS_ENTRY(EFI_WARN_RESET_REQUIRED),
};

#undef STATUS_ENTRY

struct NamedMemoryType {
  std::string_view name;
  uint32_t value;
};

// The values here are enumerators rather than macros. They are constants, so the braces accept
// them as uint32_t without a cast as long as each one fits.
#define MEMORY_TYPE_ENTRY(Name) \
  NamedMemoryType { #Name, Name }

constexpr NamedMemoryType kMemoryTypes[] = {
    MEMORY_TYPE_ENTRY(EfiReservedMemoryType),
    MEMORY_TYPE_ENTRY(EfiLoaderCode),
    MEMORY_TYPE_ENTRY(EfiLoaderData),
    MEMORY_TYPE_ENTRY(EfiBootServicesCode),
    MEMORY_TYPE_ENTRY(EfiBootServicesData),
    MEMORY_TYPE_ENTRY(EfiRuntimeServicesCode),
    MEMORY_TYPE_ENTRY(EfiRuntimeServicesData),
    MEMORY_TYPE_ENTRY(EfiConventionalMemory),
    MEMORY_TYPE_ENTRY(EfiUnusableMemory),
    MEMORY_TYPE_ENTRY(EfiACPIReclaimMemory),
    MEMORY_TYPE_ENTRY(EfiACPIMemoryNVS),
    MEMORY_TYPE_ENTRY(EfiMemoryMappedIO),
    MEMORY_TYPE_ENTRY(EfiMemoryMappedIOPortSpace),
    MEMORY_TYPE_ENTRY(EfiPalCode),
    MEMORY_TYPE_ENTRY(EfiPersistentMemory),
    MEMORY_TYPE_ENTRY(EfiUnacceptedMemoryType),
};

#undef MEMORY_TYPE_ENTRY

}  // namespace

// The prefix alone decides the route. Text that starts with "EFI_" must match a table name in full
// and in the same case, and an unknown one such as "EFI_FOO" is refused here without being tried
// as a number.
std::optional<uint64_t> ParseStatus(std::string_view text) {
  if (text.starts_with("EFI_")) {
    const auto* entry =
        std::find_if(std::begin(kStatuses), std::end(kStatuses),
                     [text](const NamedStatus& named) { return named.name == text; });
    if (entry == std::end(kStatuses)) return std::nullopt;
    return entry->value;
  }
  return ParseUnsigned(text);
}

std::string StatusName(uint64_t status) {
  if (const CHAR8* name = PrintLibStatusName(status); name != nullptr) return name;
  // Sixteen digits and the terminator. An unnamed status 0x1234 comes out as "0000000000001234",
  // without a "0x" in front.
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016" PRIX64, status);
  return digits;
}

std::string StatusMacroName(uint64_t status) {
  const auto* entry =
      std::find_if(std::begin(kStatuses), std::end(kStatuses),
                   [status](const NamedStatus& named) { return named.value == status; });
  if (entry != std::end(kStatuses)) return std::string(entry->name);
  char digits[24];
  std::snprintf(digits, sizeof(digits), "0x%016" PRIX64, status);
  return digits;
}

// Scans by value, the reverse of ParseStatus. The view returned refers to a literal in the table,
// so callers may keep it; they test it with empty() to leave the name out.
std::string_view MemoryTypeName(uint32_t type) {
  const auto* entry =
      std::find_if(std::begin(kMemoryTypes), std::end(kMemoryTypes),
                   [type](const NamedMemoryType& named) { return named.value == type; });
  return entry == std::end(kMemoryTypes) ? std::string_view() : entry->name;
}

}  // namespace runner
