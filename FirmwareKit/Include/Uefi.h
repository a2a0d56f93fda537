// UEFI base definitions: EFI_ status names, handles and memory types (UEFI 2.x, sections 2.3 and 7.2).
#ifndef FIRMWARE_KIT_UEFI_H_
#define FIRMWARE_KIT_UEFI_H_

#include <Base.h>

// Gives the base library's types and status codes their UEFI names and fixes the numbering of the
// memory types. The EFI_ status macros are plain aliases of the RETURN_ ones, so values from
// either family can be compared and passed on without conversion. The service tables are included
// last because their declarations use the types defined here.
typedef RETURN_STATUS EFI_STATUS;
typedef GUID          EFI_GUID;
// Handles and events are both plain VOID pointers, so the compiler does not notice when one is
// passed in place of the other.
typedef VOID         *EFI_HANDLE;
typedef VOID         *EFI_EVENT;
typedef UINTN         EFI_TPL;
// An integer, not a pointer: it needs an explicit cast before it can be dereferenced.
typedef UINT64        EFI_PHYSICAL_ADDRESS;

// Error codes have the top bit set and warnings do not, so this is false for EFI_WARN_ values as
// well as for EFI_SUCCESS. Compare with EFI_SUCCESS where a warning matters.
#define EFI_ERROR(A) RETURN_ERROR (A)

#define EFI_SUCCESS              RETURN_SUCCESS
#define EFI_LOAD_ERROR           RETURN_LOAD_ERROR
#define EFI_INVALID_PARAMETER    RETURN_INVALID_PARAMETER
#define EFI_UNSUPPORTED          RETURN_UNSUPPORTED
#define EFI_BAD_BUFFER_SIZE      RETURN_BAD_BUFFER_SIZE
#define EFI_BUFFER_TOO_SMALL     RETURN_BUFFER_TOO_SMALL
#define EFI_NOT_READY            RETURN_NOT_READY
#define EFI_DEVICE_ERROR         RETURN_DEVICE_ERROR
#define EFI_WRITE_PROTECTED      RETURN_WRITE_PROTECTED
#define EFI_OUT_OF_RESOURCES     RETURN_OUT_OF_RESOURCES
#define EFI_VOLUME_CORRUPTED     RETURN_VOLUME_CORRUPTED
#define EFI_VOLUME_FULL          RETURN_VOLUME_FULL
#define EFI_NO_MEDIA             RETURN_NO_MEDIA
#define EFI_MEDIA_CHANGED        RETURN_MEDIA_CHANGED
#define EFI_NOT_FOUND            RETURN_NOT_FOUND
#define EFI_ACCESS_DENIED        RETURN_ACCESS_DENIED
#define EFI_NO_RESPONSE          RETURN_NO_RESPONSE
#define EFI_NO_MAPPING           RETURN_NO_MAPPING
#define EFI_TIMEOUT              RETURN_TIMEOUT
#define EFI_NOT_STARTED          RETURN_NOT_STARTED
#define EFI_ALREADY_STARTED      RETURN_ALREADY_STARTED
#define EFI_ABORTED              RETURN_ABORTED
#define EFI_ICMP_ERROR           RETURN_ICMP_ERROR
#define EFI_TFTP_ERROR           RETURN_TFTP_ERROR
#define EFI_PROTOCOL_ERROR       RETURN_PROTOCOL_ERROR
#define EFI_INCOMPATIBLE_VERSION RETURN_INCOMPATIBLE_VERSION
#define EFI_SECURITY_VIOLATION   RETURN_SECURITY_VIOLATION
#define EFI_CRC_ERROR            RETURN_CRC_ERROR
#define EFI_END_OF_MEDIA         RETURN_END_OF_MEDIA
#define EFI_END_OF_FILE          RETURN_END_OF_FILE
#define EFI_INVALID_LANGUAGE     RETURN_INVALID_LANGUAGE
#define EFI_COMPROMISED_DATA     RETURN_COMPROMISED_DATA
#define EFI_IP_ADDRESS_CONFLICT  RETURN_IP_ADDRESS_CONFLICT
#define EFI_HTTP_ERROR           RETURN_HTTP_ERROR

#define EFI_WARN_UNKNOWN_GLYPH    RETURN_WARN_UNKNOWN_GLYPH
#define EFI_WARN_DELETE_FAILURE   RETURN_WARN_DELETE_FAILURE
#define EFI_WARN_WRITE_FAILURE    RETURN_WARN_WRITE_FAILURE
#define EFI_WARN_BUFFER_TOO_SMALL RETURN_WARN_BUFFER_TOO_SMALL
#define EFI_WARN_STALE_DATA       RETURN_WARN_STALE_DATA
#define EFI_WARN_FILE_SYSTEM      RETURN_WARN_FILE_SYSTEM
#define EFI_WARN_RESET_REQUIRED   RETURN_WARN_RESET_REQUIRED

// UEFI 2.x, section 7.2 (EFI_BOOT_SERVICES.AllocatePages): a 32-bit field whose values from
// 0x70000000 (OEM) and 0x80000000 (operating system) up are valid types that no enumerator names.
// The fixed underlying type makes every one of them a value of the enumeration.
typedef enum : UINT32 {
  // Values count up from 0 in declaration order, so the order is part of the binary interface:
  // inserting a name would renumber those after it.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // One past the last named type, here 16. It can bound a table indexed by type, but OEM and
  // operating system values lie far above it and need a range check first.
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

static_assert (sizeof (EFI_MEMORY_TYPE) == sizeof (UINT32), "EFI_MEMORY_TYPE is a 32-bit enumeration");
// A spot check on the order: adding or removing a name before this one changes its value from 6
// and stops the build.
static_assert (EfiRuntimeServicesData == 6, "UEFI memory type numbering");

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

static_assert (sizeof (EFI_INTERFACE_TYPE) == 4 && EFI_NATIVE_INTERFACE == 0, "EFI_INTERFACE_TYPE");

#include <Uefi/UefiServiceTables.h>

#endif
