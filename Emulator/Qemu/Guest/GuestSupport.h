// The guest's own small support: port I/O, memory helpers, the report channel and the way out
// through QEMU's exit device.
#ifndef GUEST_SUPPORT_H_
#define GUEST_SUPPORT_H_

#include <Uefi.h>

static inline UINT8
GuestIn8 (UINT16 Port)
{
  UINT8 Value;

  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static inline UINT16
GuestIn16 (UINT16 Port)
{
  UINT16 Value;

  __asm__ __volatile__("inw %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static inline UINT32
GuestIn32 (UINT16 Port)
{
  UINT32 Value;

  __asm__ __volatile__("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static inline VOID
GuestOut8 (UINT16 Port, UINT8 Value)
{
  __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

static inline VOID
GuestOut16 (UINT16 Port, UINT16 Value)
{
  __asm__ __volatile__("outw %0, %1" : : "a"(Value), "Nd"(Port));
}

static inline VOID
GuestOut32 (UINT16 Port, UINT32 Value)
{
  __asm__ __volatile__("outl %0, %1" : : "a"(Value), "Nd"(Port));
}

static inline UINT32
GuestMmioRead32 (UINT64 Address)
{
  return *(volatile UINT32 *)Address;
}

static inline VOID
GuestMmioWrite32 (UINT64 Address, UINT32 Value)
{
  *(volatile UINT32 *)Address = Value;
}

static inline UINT64
GuestReadMsr (UINT32 Index)
{
  UINT32 Low;
  UINT32 High;

  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}

static inline VOID
GuestWriteMsr (UINT32 Index, UINT64 Value)
{
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
}

VOID GuestCopy (VOID *Destination, CONST VOID *Source, UINTN Length);

VOID GuestFill (VOID *Destination, UINT8 Value, UINTN Length);

// 0 when the Length bytes at First and Second are equal.
INTN GuestCompare (CONST VOID *First, CONST VOID *Second, UINTN Length);

BOOLEAN
GuestGuidEqual (CONST EFI_GUID *First, CONST EFI_GUID *Second);

UINTN
GuestStringLength (CONST CHAR8 *Text);

// The report channel (QEMU's debug console). Numbers in hex carry 0x and no leading zeros.
VOID GuestReportText (CONST CHAR8 *Text);

VOID GuestReportHex (UINT64 Value);

VOID GuestReportDecimal (UINT64 Value);

// Registry form, upper case.
VOID GuestReportGuid (CONST EFI_GUID *Guid);

// Each byte as two upper-case hex digits, no prefix.
VOID GuestReportBytes (CONST UINT8 *Bytes, UINTN Length);

VOID GuestReportEndLine (VOID);

// Ends the boot through the exit device with one of the NAMEBUFFER_QEMU_EXIT_* values.
[[noreturn]] VOID GuestExit (UINT8 Code);

// The guest itself cannot go on: a "failure" line with the reason, then the guest-failure exit.
[[noreturn]] VOID GuestFail (CONST CHAR8 *Reason);

#endif
