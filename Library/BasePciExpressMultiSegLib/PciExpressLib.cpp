// PciExpressLib: configuration access through the memory-mapped PCI Express (ECAM) window. The
// window's base is writable module data, so a built image can be patched; it is read anew on
// every access, so a change takes effect at once.
#include <Library/PciExpressLib.h>
#include <Library/PciLib.h>
#include <Library/IoLib.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>

extern "C" {

PATCHABLE_MODULE_DATA UINT64 _gPcd_BinaryPatch_PcdPciExpressBaseAddress = _PCD_VALUE_PcdPciExpressBaseAddress;
}

// Bits 0-27 address bus, device, function and register; bit 28 reaches a second 256 MiB window
// directly above the first. Nothing above bit 28 may be set.
#define ASSERT_INVALID_PCI_ADDRESS(A) ASSERT (((A) & ~0x1fffffff) == 0)

static UINTN
PciExpressMemoryAddress (IN UINTN Address)
{
  return (UINTN)PatchPcdGet64 (PcdPciExpressBaseAddress) + Address;
}

extern "C" {

UINT8
EFIAPI
PciExpressRead8 (IN UINTN Address)
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return MmioRead8 (PciExpressMemoryAddress (Address));
}

UINT8
EFIAPI
PciExpressOr8 (IN UINTN Address, IN UINT8 OrData)
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return MmioOr8 (PciExpressMemoryAddress (Address), OrData);
}

UINT16
EFIAPI
PciExpressRead16 (IN UINTN Address)
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return MmioRead16 (PciExpressMemoryAddress (Address));
}

UINT16
EFIAPI
PciExpressWrite16 (IN UINTN Address, IN UINT16 Value)
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return MmioWrite16 (PciExpressMemoryAddress (Address), Value);
}

UINT16
EFIAPI
PciExpressOr16 (IN UINTN Address, IN UINT16 OrData)
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return MmioOr16 (PciExpressMemoryAddress (Address), OrData);
}

UINT16
EFIAPI
PciExpressAnd16 (IN UINTN Address, IN UINT16 AndData)
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return MmioAnd16 (PciExpressMemoryAddress (Address), AndData);
}

UINT32
EFIAPI
PciExpressRead32 (IN UINTN Address)
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return MmioRead32 (PciExpressMemoryAddress (Address));
}

UINT32
EFIAPI
PciExpressWrite32 (IN UINTN Address, IN UINT32 Value)
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return MmioWrite32 (PciExpressMemoryAddress (Address), Value);
}
}
