// PciLib: PCI configuration access; this kit's instance forwards to PciExpressLib unchanged.
#ifndef FIRMWARE_KIT_LIBRARY_PCI_LIB_H_
#define FIRMWARE_KIT_LIBRARY_PCI_LIB_H_

#include <Base.h>

// Bus, device, function and register in the PCI Express enhanced configuration (ECAM) layout.
#define PCI_LIB_ADDRESS(Bus, Device, Function, Register)                                                           \
  ((UINTN)((((UINTN)((Bus)&0xFF)) << 20) | (((UINTN)((Device)&0x1F)) << 15) | (((UINTN)((Function)&0x07)) << 12) | \
           ((UINTN)((Register)&0xFFF))))

extern "C" {

UINT8 EFIAPI  PciRead8 (IN UINTN Address);
UINT8 EFIAPI  PciOr8 (IN UINTN Address, IN UINT8 OrData);
UINT16 EFIAPI PciRead16 (IN UINTN Address);
UINT16 EFIAPI PciWrite16 (IN UINTN Address, IN UINT16 Value);
UINT16 EFIAPI PciOr16 (IN UINTN Address, IN UINT16 OrData);
UINT16 EFIAPI PciAnd16 (IN UINTN Address, IN UINT16 AndData);
UINT32 EFIAPI PciRead32 (IN UINTN Address);
UINT32 EFIAPI PciWrite32 (IN UINTN Address, IN UINT32 Value);
}

#endif
