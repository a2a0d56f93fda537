// Base types, status codes and language helpers shared by every firmware source (UEFI 2.x, section 2.3.1).
#ifndef FIRMWARE_KIT_BASE_H_
#define FIRMWARE_KIT_BASE_H_

// Fixes the integer widths, calling convention, status encoding and GUID layout that the firmware
// sources share. The typedefs come first because the macros and assertions after them use these
// names, and the assertions stop the build when a compiler disagrees on a width. The status macros
// keep the error flag in the top bit of a native word, so one signed comparison separates errors
// from success and warnings.
typedef unsigned long long UINT64;
typedef long long          INT64;
typedef unsigned int       UINT32;
typedef int                INT32;
typedef unsigned short     UINT16;
typedef short              INT16;
typedef unsigned char      UINT8;
typedef signed char        INT8;
// A plain byte, not bool: conversion keeps only the low 8 bits, so a mask result of 0x100 stored
// here becomes 0. Compare such a result with 0 before storing it.
typedef unsigned char      BOOLEAN;
typedef char               CHAR8;
typedef unsigned short     CHAR16;
// Fixed at 64 bits; the assertion against sizeof (void *) rejects a 32-bit build, where casts
// between UINTN and pointers would not match in size.
typedef UINT64             UINTN;
typedef INT64              INTN;
typedef void               VOID;

static_assert (sizeof (UINT64) == 8 && sizeof (UINT32) == 4 && sizeof (UINT16) == 2, "fixed widths");
static_assert (sizeof (UINTN) == sizeof (void *), "UINTN is the native word");
static_assert (sizeof (BOOLEAN) == 1 && sizeof (CHAR16) == 2, "UEFI widths");

#define TRUE  ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))
#ifndef NULL
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST  const
#define STATIC static
#define GLOBAL_REMOVE_IF_UNREFERENCED

// UEFI calls use the Microsoft x64 convention on every build: on the host this keeps the
// emulated service tables binary-compatible with a PE32+ image loaded into the process.
#define EFIAPI __attribute__ ((ms_abi))

// Variable arguments of EFIAPI functions follow the Microsoft convention too.
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_ms_va_start (Marker, Parameter)
// Arguments narrower than int are promoted when passed through an ellipsis, so TYPE must name the
// promoted type: a CHAR8 argument is fetched as INT32.
#define VA_ARG(Marker, TYPE)        __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker)              __builtin_ms_va_end (Marker)

#define BIT0 0x00000001
#define BIT1 0x00000002
#define BIT2 0x00000004
#define BIT4 0x00000010
#define BIT5 0x00000020
#define BIT6 0x00000040
#define BIT7 0x00000080

#define MAX_BIT   0x8000000000000000ULL
#define MAX_UINTN ((UINTN)0xFFFFFFFFFFFFFFFFULL)

#define OFFSET_OF(TYPE, Field)            ((UINTN) __builtin_offsetof(TYPE, Field))
// Rounds up to a multiple of Alignment, which must be a power of two for the mask to work. With
// Alignment 8, 0x1001 becomes 0x1008 and 0x1000 stays as it is. Alignment is evaluated twice, so
// it must have no side effects.
#define ALIGN_POINTER(Pointer, Alignment) ((VOID *)(((UINTN)(Pointer) + (((Alignment)-1))) & (~((UINTN)(Alignment)-1))))

typedef UINTN RETURN_STATUS;

// ENCODE_ERROR (2) gives 0x8000000000000002; the low bits keep the code.
#define ENCODE_ERROR(StatusCode)   ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((RETURN_STATUS)(StatusCode))
// Tests the top bit as a sign. A status that was stored in a UINT32 has lost that bit and no
// longer counts as an error.
#define RETURN_ERROR(StatusCode)   (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define RETURN_SUCCESS              0
#define RETURN_LOAD_ERROR           ENCODE_ERROR (1)
#define RETURN_INVALID_PARAMETER    ENCODE_ERROR (2)
#define RETURN_UNSUPPORTED          ENCODE_ERROR (3)
#define RETURN_BAD_BUFFER_SIZE      ENCODE_ERROR (4)
#define RETURN_BUFFER_TOO_SMALL     ENCODE_ERROR (5)
#define RETURN_NOT_READY            ENCODE_ERROR (6)
#define RETURN_DEVICE_ERROR         ENCODE_ERROR (7)
#define RETURN_WRITE_PROTECTED      ENCODE_ERROR (8)
#define RETURN_OUT_OF_RESOURCES     ENCODE_ERROR (9)
#define RETURN_VOLUME_CORRUPTED     ENCODE_ERROR (10)
#define RETURN_VOLUME_FULL          ENCODE_ERROR (11)
#define RETURN_NO_MEDIA             ENCODE_ERROR (12)
#define RETURN_MEDIA_CHANGED        ENCODE_ERROR (13)
#define RETURN_NOT_FOUND            ENCODE_ERROR (14)
#define RETURN_ACCESS_DENIED        ENCODE_ERROR (15)
#define RETURN_NO_RESPONSE          ENCODE_ERROR (16)
#define RETURN_NO_MAPPING           ENCODE_ERROR (17)
#define RETURN_TIMEOUT              ENCODE_ERROR (18)
#define RETURN_NOT_STARTED          ENCODE_ERROR (19)
#define RETURN_ALREADY_STARTED      ENCODE_ERROR (20)
#define RETURN_ABORTED              ENCODE_ERROR (21)
#define RETURN_ICMP_ERROR           ENCODE_ERROR (22)
#define RETURN_TFTP_ERROR           ENCODE_ERROR (23)
#define RETURN_PROTOCOL_ERROR       ENCODE_ERROR (24)
#define RETURN_INCOMPATIBLE_VERSION ENCODE_ERROR (25)
#define RETURN_SECURITY_VIOLATION   ENCODE_ERROR (26)
#define RETURN_CRC_ERROR            ENCODE_ERROR (27)
#define RETURN_END_OF_MEDIA         ENCODE_ERROR (28)
// The codes jump from 28 to 31, so a table indexed by code needs entries for the gap.
#define RETURN_END_OF_FILE          ENCODE_ERROR (31)
#define RETURN_INVALID_LANGUAGE     ENCODE_ERROR (32)
#define RETURN_COMPROMISED_DATA     ENCODE_ERROR (33)
#define RETURN_IP_ADDRESS_CONFLICT  ENCODE_ERROR (34)
#define RETURN_HTTP_ERROR           ENCODE_ERROR (35)

// Warnings leave the top bit clear: RETURN_ERROR is false for them, yet they differ from
// RETURN_SUCCESS. This value 1 is also distinct from RETURN_LOAD_ERROR, whose low bits are 1 too.
#define RETURN_WARN_UNKNOWN_GLYPH    ENCODE_WARNING (1)
#define RETURN_WARN_DELETE_FAILURE   ENCODE_WARNING (2)
#define RETURN_WARN_WRITE_FAILURE    ENCODE_WARNING (3)
#define RETURN_WARN_BUFFER_TOO_SMALL ENCODE_WARNING (4)
#define RETURN_WARN_STALE_DATA       ENCODE_WARNING (5)
#define RETURN_WARN_FILE_SYSTEM      ENCODE_WARNING (6)
#define RETURN_WARN_RESET_REQUIRED   ENCODE_WARNING (7)

// 128-bit identifier in the UEFI layout (UEFI 2.x, appendix A).
typedef struct {
  // The first three fields are native integers, so on x64 their bytes are reversed against the
  // printed form: 7739F24C is stored as 4C F2 39 77. Data4 keeps its printed order.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
} GUID;

static_assert (sizeof (GUID) == 16, "GUID is 128 bits");
static_assert (OFFSET_OF (GUID, Data2) == 4 && OFFSET_OF (GUID, Data3) == 6 && OFFSET_OF (GUID, Data4) == 8,
               "GUID layout");

#endif
