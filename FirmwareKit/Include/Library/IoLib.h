// IoLib: processor I/O port and memory-mapped accesses, each exactly of the width its name gives.
#ifndef FIRMWARE_KIT_LIBRARY_IO_LIB_H_
#define FIRMWARE_KIT_LIBRARY_IO_LIB_H_

#include <Base.h>

extern "C" {

UINT8 EFIAPI  IoRead8 (IN UINTN Port);
UINT16 EFIAPI IoRead16 (IN UINTN Port);
UINT32 EFIAPI IoRead32 (IN UINTN Port);
UINT8 EFIAPI  IoWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value);
UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value);

UINT8 EFIAPI  MmioRead8 (IN UINTN Address);
UINT16 EFIAPI MmioRead16 (IN UINTN Address);
UINT32 EFIAPI MmioRead32 (IN UINTN Address);
UINT64 EFIAPI MmioRead64 (IN UINTN Address);
UINT8 EFIAPI  MmioWrite8 (IN UINTN Address, IN UINT8 Value);
UINT16 EFIAPI MmioWrite16 (IN UINTN Address, IN UINT16 Value);
UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value);
UINT64 EFIAPI MmioWrite64 (IN UINTN Address, IN UINT64 Value);

// One read of the named width, then one write of the combined value; returns the value written.
UINT8 EFIAPI  MmioOr8 (IN UINTN Address, IN UINT8 OrData);
UINT8 EFIAPI  MmioAnd8 (IN UINTN Address, IN UINT8 AndData);
UINT16 EFIAPI MmioOr16 (IN UINTN Address, IN UINT16 OrData);
UINT16 EFIAPI MmioAnd16 (IN UINTN Address, IN UINT16 AndData);
UINT32 EFIAPI MmioOr32 (IN UINTN Address, IN UINT32 OrData);
UINT32 EFIAPI MmioAnd32 (IN UINTN Address, IN UINT32 AndData);
}

#endif
