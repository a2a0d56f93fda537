// Chipset set-up through PCI configuration mechanism #1 (PCI Local Bus 3.0, section 3.2.2.3.2).
#include "GuestChipset.h"

#include "GuestSupport.h"

#define PCI_CONFIG_ADDRESS 0xCF8
#define PCI_CONFIG_DATA    0xCFC

// Intel 3 Series / Q35 MCH, device 0:00.0: PCIEXBAR (offset 0x60), bit 0 enable, bits 2:1 the
// window's length (00: 256 MiB, buses 0-255).
#define MCH_PCIEXBAR_LOW    0x60
#define MCH_PCIEXBAR_HIGH   0x64
#define MCH_PCIEXBAR_ENABLE 0x1

// ICH9 LPC bridge, device 0:1F.0: PMBASE (offset 0x40, bit 0 reads 1: I/O space) and ACPI_CNTL
// (offset 0x44, bit 7 ACPI_EN decodes the ACPI I/O block at PMBASE).
#define LPC_DEVICE      0x1F
#define LPC_PMBASE      0x40
#define LPC_ACPI_CNTL   0x44
#define LPC_ACPI_ENABLE 0x80

// 8259A pair: initialisation words that move both to vectors 0x50-0x5F, then every line masked,
// so that an interrupt the board's BIOS left enabled cannot arrive as an exception vector.
#define PIC_MASTER_COMMAND 0x20
#define PIC_MASTER_DATA    0x21
#define PIC_SLAVE_COMMAND  0xA0
#define PIC_SLAVE_DATA     0xA1
#define PIC_ICW1_INIT_ICW4 0x11
#define PIC_MASTER_VECTOR  0x50
#define PIC_SLAVE_VECTOR   0x58
#define PIC_ICW4_8086      0x01

static UINT32
GuestPciAddress (UINT32 Device, UINT32 Function, UINT32 Offset)
{
  return 0x80000000U | (Device << 11) | (Function << 8) | (Offset & 0xFC);
}

static UINT32
GuestPciRead32 (UINT32 Device, UINT32 Function, UINT32 Offset)
{
  GuestOut32 (PCI_CONFIG_ADDRESS, GuestPciAddress (Device, Function, Offset));
  return GuestIn32 (PCI_CONFIG_DATA);
}

static VOID
GuestPciWrite32 (UINT32 Device, UINT32 Function, UINT32 Offset, UINT32 Value)
{
  GuestOut32 (PCI_CONFIG_ADDRESS, GuestPciAddress (Device, Function, Offset));
  GuestOut32 (PCI_CONFIG_DATA, Value);
}

UINT8
GuestPciRead8 (UINT32 Device, UINT32 Function, UINT32 Offset)
{
  GuestOut32 (PCI_CONFIG_ADDRESS, GuestPciAddress (Device, Function, Offset));
  return GuestIn8 ((UINT16)(PCI_CONFIG_DATA + (Offset & 3)));
}

VOID
GuestPciWrite8 (UINT32 Device, UINT32 Function, UINT32 Offset, UINT8 Value)
{
  GuestOut32 (PCI_CONFIG_ADDRESS, GuestPciAddress (Device, Function, Offset));
  GuestOut8 ((UINT16)(PCI_CONFIG_DATA + (Offset & 3)), Value);
}

static VOID
GuestCmosWrite (UINT8 Index, UINT8 Value)
{
  GuestOut8 (CMOS_INDEX_PORT, (UINT8)(Index & CMOS_INDEX_MASK));
  GuestOut8 (CMOS_DATA_PORT, Value);
}

static VOID
GuestPicMaskAll (VOID)
{
  GuestOut8 (PIC_MASTER_COMMAND, PIC_ICW1_INIT_ICW4);
  GuestOut8 (PIC_SLAVE_COMMAND, PIC_ICW1_INIT_ICW4);
  GuestOut8 (PIC_MASTER_DATA, PIC_MASTER_VECTOR);
  GuestOut8 (PIC_SLAVE_DATA, PIC_SLAVE_VECTOR);
  GuestOut8 (PIC_MASTER_DATA, 0x04); // the slave on line 2
  GuestOut8 (PIC_SLAVE_DATA, 0x02);  // its cascade identity
  GuestOut8 (PIC_MASTER_DATA, PIC_ICW4_8086);
  GuestOut8 (PIC_SLAVE_DATA, PIC_ICW4_8086);
  GuestOut8 (PIC_MASTER_DATA, 0xFF);
  GuestOut8 (PIC_SLAVE_DATA, 0xFF);
}

VOID
GuestChipsetInitialize (CONST NAMEBUFFER_QEMU_SCENARIO *Scenario)
{
  UINT32 Index;

  GuestPicMaskAll ();

  GuestPciWrite32 (0, 0, MCH_PCIEXBAR_HIGH, (UINT32)(NAMEBUFFER_QEMU_PCIE_WINDOW >> 32));
  GuestPciWrite32 (0, 0, MCH_PCIEXBAR_LOW, (UINT32)NAMEBUFFER_QEMU_PCIE_WINDOW | MCH_PCIEXBAR_ENABLE);
  if ((GuestPciRead32 (0, 0, MCH_PCIEXBAR_LOW) & ~0xFU) != (UINT32)NAMEBUFFER_QEMU_PCIE_WINDOW) {
    GuestFail ("the MCH does not take the PCI Express window at 0xB0000000");
  }

  GuestPciWrite32 (LPC_DEVICE, 0, LPC_PMBASE, ACPI_PM_BASE | 1);
  GuestPciWrite8 (LPC_DEVICE, 0, LPC_ACPI_CNTL,
                  (UINT8)(GuestPciRead8 (LPC_DEVICE, 0, LPC_ACPI_CNTL) | LPC_ACPI_ENABLE));
  if ((GuestPciRead32 (LPC_DEVICE, 0, LPC_PMBASE) & 0xFF80) != ACPI_PM_BASE) {
    GuestFail ("the LPC bridge does not take PMBASE 0x500");
  }

  // The emulated platform's CMOS holds zeros wherever its scenario sets nothing; the module reads
  // the baud select byte and its print level, which the board's BIOS may have left otherwise.
  GuestCmosWrite (CMOS_BAUD_SELECT, 0);
  for (Index = CMOS_PRINT_LEVEL_FIRST; Index <= CMOS_PRINT_LEVEL_LAST; Index++) {
    GuestCmosWrite ((UINT8)Index, 0);
  }

  for (Index = 0; Index < Scenario->CmosCount; Index++) {
    GuestCmosWrite (Scenario->Cmos[Index].Index, Scenario->Cmos[Index].Value);
  }
}

UINT32
GuestPmTimerRead (VOID)
{
  return GuestIn32 (ACPI_PM_TIMER_PORT) & ACPI_PM_TIMER_COUNT_MASK;
}

VOID
GuestUartReadBack (UINT16 Base, GUEST_UART_STATE *State)
{
  UINT8 Lcr = GuestIn8 ((UINT16)(Base + UART_LCR));

  GuestOut8 ((UINT16)(Base + UART_LCR), (UINT8)(Lcr | UART_LCR_DLAB));
  State->Divisor = (UINT16)(GuestIn8 ((UINT16)(Base + UART_DLL)) | (GuestIn8 ((UINT16)(Base + UART_DLM)) << 8));
  GuestOut8 ((UINT16)(Base + UART_LCR), Lcr);
  State->Lcr = Lcr;
  State->Ier = GuestIn8 ((UINT16)(Base + UART_IER));
  State->Mcr = GuestIn8 ((UINT16)(Base + UART_MCR));
}
