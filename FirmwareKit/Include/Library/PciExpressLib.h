// PciExpressLib: 8-, 16- and 32-bit access to PCI Express configuration space through the ECAM window.
#ifndef FIRMWARE_KIT_LIBRARY_PCI_EXPRESS_LIB_H_
#define FIRMWARE_KIT_LIBRARY_PCI_EXPRESS_LIB_H_

#include <Base.h>

// Declares configuration-space accessors that take one packed address, built by this macro. It
// only forwards to PCI_LIB_ADDRESS, so code using it must also include PciLib.h. Bus 1, device 2,
// function 3, register 4 give 0x113004.
#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register) PCI_LIB_ADDRESS (Bus, Device, Function, Register)

extern "C" {

UINT8 EFIAPI  PciExpressRead8 (IN UINTN Address);
UINT8 EFIAPI  PciExpressOr8 (IN UINTN Address, IN UINT8 OrData);
UINT16 EFIAPI PciExpressRead16 (IN UINTN Address);
UINT16 EFIAPI PciExpressWrite16 (IN UINTN Address, IN UINT16 Value);
UINT16 EFIAPI PciExpressOr16 (IN UINTN Address, IN UINT16 OrData);
UINT16 EFIAPI PciExpressAnd16 (IN UINTN Address, IN UINT16 AndData);
UINT32 EFIAPI PciExpressRead32 (IN UINTN Address);
UINT32 EFIAPI PciExpressWrite32 (IN UINTN Address, IN UINT32 Value);
}

#endif
