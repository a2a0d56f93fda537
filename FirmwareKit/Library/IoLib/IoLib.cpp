// IoLib: port and memory-mapped accesses with the natural alignment checks of each width.
#include <Library/IoLib.h>
#include <Library/DebugLib.h>
#include "IoLibInternal.h"

extern "C" {

// An access wider than 8 bits first asserts its alignment, then makes one call to the
// InternalIoLib layer, giving the width in bits and narrowing the UINT64 result on a read. Writes
// return the value they were passed, not one read back from the device. The Or and And functions
// combine the read and write of their own width, so they inherit its alignment check and always
// touch the address twice.
UINT8
EFIAPI
IoRead8 (IN UINTN Port)
{
  return (UINT8)InternalIoLibPortRead (Port, 8);
}

UINT16
EFIAPI
IoRead16 (IN UINTN Port)
{
  // A word port must be even: 0x3F8 passes, while 0x3F9 leaves bit 0 set and trips the ASSERT.
  ASSERT ((Port & 1) == 0);
  return (UINT16)InternalIoLibPortRead (Port, 16);
}

UINT32
EFIAPI
IoRead32 (IN UINTN Port)
{
  ASSERT ((Port & 3) == 0);
  return (UINT32)InternalIoLibPortRead (Port, 32);
}

UINT8
EFIAPI
IoWrite8 (IN UINTN Port, IN UINT8 Value)
{
  InternalIoLibPortWrite (Port, 8, Value);
  return Value;
}

UINT16
EFIAPI
IoWrite16 (IN UINTN Port, IN UINT16 Value)
{
  ASSERT ((Port & 1) == 0);
  InternalIoLibPortWrite (Port, 16, Value);
  return Value;
}

UINT32
EFIAPI
IoWrite32 (IN UINTN Port, IN UINT32 Value)
{
  ASSERT ((Port & 3) == 0);
  InternalIoLibPortWrite (Port, 32, Value);
  return Value;
}

UINT8
EFIAPI
MmioRead8 (IN UINTN Address)
{
  return (UINT8)InternalIoLibMemoryRead (Address, 8);
}

UINT16
EFIAPI
MmioRead16 (IN UINTN Address)
{
  ASSERT ((Address & 1) == 0);
  return (UINT16)InternalIoLibMemoryRead (Address, 16);
}

UINT32
EFIAPI
MmioRead32 (IN UINTN Address)
{
  ASSERT ((Address & 3) == 0);
  return (UINT32)InternalIoLibMemoryRead (Address, 32);
}

UINT64
EFIAPI
MmioRead64 (IN UINTN Address)
{
  // The low three bits must be clear: 0x1008 passes, but 0x100C leaves 4 and fails, although it
  // satisfies the 32-bit check.
  ASSERT ((Address & 7) == 0);
  return InternalIoLibMemoryRead (Address, 64);
}

UINT8
EFIAPI
MmioWrite8 (IN UINTN Address, IN UINT8 Value)
{
  InternalIoLibMemoryWrite (Address, 8, Value);
  return Value;
}

UINT16
EFIAPI
MmioWrite16 (IN UINTN Address, IN UINT16 Value)
{
  ASSERT ((Address & 1) == 0);
  InternalIoLibMemoryWrite (Address, 16, Value);
  return Value;
}

UINT32
EFIAPI
MmioWrite32 (IN UINTN Address, IN UINT32 Value)
{
  ASSERT ((Address & 3) == 0);
  InternalIoLibMemoryWrite (Address, 32, Value);
  return Value;
}

UINT64
EFIAPI
MmioWrite64 (IN UINTN Address, IN UINT64 Value)
{
  ASSERT ((Address & 7) == 0);
  InternalIoLibMemoryWrite (Address, 64, Value);
  return Value;
}

UINT8
EFIAPI
MmioOr8 (IN UINTN Address, IN UINT8 OrData)
{
  // The read and write are separate accesses, not an atomic update: a change to the register
  // between them is overwritten.
  return MmioWrite8 (Address, (UINT8)(MmioRead8 (Address) | OrData));
}

UINT8
EFIAPI
MmioAnd8 (IN UINTN Address, IN UINT8 AndData)
{
  // Zero bits in AndData clear the register's bits: 0xF3 with AndData 0x0F writes back, and
  // returns, 0x03.
  return MmioWrite8 (Address, (UINT8)(MmioRead8 (Address) & AndData));
}

UINT16
EFIAPI
MmioOr16 (IN UINTN Address, IN UINT16 OrData)
{
  return MmioWrite16 (Address, (UINT16)(MmioRead16 (Address) | OrData));
}

UINT16
EFIAPI
MmioAnd16 (IN UINTN Address, IN UINT16 AndData)
{
  return MmioWrite16 (Address, (UINT16)(MmioRead16 (Address) & AndData));
}

UINT32
EFIAPI
MmioOr32 (IN UINTN Address, IN UINT32 OrData)
{
  return MmioWrite32 (Address, MmioRead32 (Address) | OrData);
}

UINT32
EFIAPI
MmioAnd32 (IN UINTN Address, IN UINT32 AndData)
{
  return MmioWrite32 (Address, MmioRead32 (Address) & AndData);
}
}
