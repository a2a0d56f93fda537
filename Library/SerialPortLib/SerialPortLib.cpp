// The dual serial console: two 16550 UARTs at the legacy bases, programmed at the baud rate that
// CMOS selects, and every byte written to both in polled mode, in bursts of the transmit FIFO.
#include <Library/SerialPortLib.h>
#include <Library/PlatformHookLib.h>
#include <Library/PciLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/TimerLib.h>

// The two consoles receive the data at these fixed bases, whatever the register base setting says.
#define SERIAL_CONSOLE_A_BASE 0x3F8
#define SERIAL_CONSOLE_B_BASE 0x2F8

// 16550 registers, by offset from the base in units of the register stride.
#define R_UART_THR 0
#define R_UART_DLL 0
#define R_UART_DLM 1
#define R_UART_IER 1
#define R_UART_IIR 2
#define R_UART_FCR 2
#define R_UART_LCR 3
#define R_UART_MCR 4
#define R_UART_LSR 5
#define R_UART_MSR 6

// 16550 register bits, by the data sheet's names; FIFO64 is the 16750's.
#define B_UART_LCR_DLAB          0x80
#define B_UART_FCR_FIFO_ENABLE   0x01
#define B_UART_FCR_FIFO64        0x20
#define B_UART_FCR_RESET         0x07 // FIFO enable, RCVR FIFO reset and XMIT FIFO reset
#define B_UART_IIR_FIFOS_ENABLED 0xC0
#define B_UART_LSR_THRE          0x20
#define B_UART_LSR_TEMT          0x40
#define B_UART_MSR_CTS           0x10
#define B_UART_MSR_DSR           0x20
#define B_UART_MSR_CTS_DSR       (B_UART_MSR_CTS | B_UART_MSR_DSR)

// CMOS byte whose bits 2:1 select the baud rate.
#define CMOS_INDEX_PORT       0x70
#define CMOS_DATA_PORT        0x71
#define CMOS_BAUD_RATE_SELECT 0x6F

// The platform marker: 4 asks for strict FIFO handling on every write.
#define PLATFORM_MARKER_ADDRESS     PCI_LIB_ADDRESS (0, 0, 0, 0xFC)
#define PLATFORM_MARKER_STRICT_FIFO 4

// Configuration registers of the PCI serial device search: the standard header (PCI Local Bus 3.0,
// 6.2), the type 1 header of a bridge (PCI-to-PCI Bridge 1.2, 3.2) and the power-management
// control/status register (PCI Power Management 1.2, 3.2.4).
#define PCI_COMMAND_OFFSET            0x04
#define EFI_PCI_COMMAND_IO_SPACE      0x0001
#define EFI_PCI_COMMAND_MEMORY_SPACE  0x0002
#define PCI_BASE_ADDRESSREG_OFFSET    0x10
#define PCI_MAX_BAR                   6
#define PCI_BAR_IO_SPACE              0x01
#define PCI_BAR_MEMORY_TYPE_MASK      0x06
#define PCI_BAR_MEMORY_TYPE_64        0x04
#define PCI_BAR_IO_MASK               0xFFFFFFF8
#define PCI_BAR_MEMORY_MASK           0xFFFFFFF0
#define PCI_BRIDGE_SECONDARY_BUS      0x19
#define PCI_BRIDGE_SUBORDINATE_BUS    0x1A
#define PCI_BRIDGE_IO_BASE            0x1C
#define PCI_BRIDGE_IO_LIMIT           0x1D
#define PCI_BRIDGE_MEMORY_BASE        0x20
#define PCI_BRIDGE_MEMORY_LIMIT       0x22
#define PCI_BRIDGE_IO_BASE_UPPER16    0x30
#define PCI_BRIDGE_IO_LIMIT_UPPER16   0x32
#define PCI_BRIDGE_IO_32BIT_DECODE    0x01
#define PCI_BRIDGE_MEMORY_WINDOW_MASK 0xFFF0
#define PCI_POWER_STATE_MASK          0x0003
// A function leaving D3hot is not to be accessed for 10 ms (PCI Power Management 1.2, 5.6.1);
// D1 and D2 need less, so the same wait serves every state.
#define PCI_POWER_RECOVERY_US 10000
// What a configuration read answers when no function takes it, as behind a bridge out of D0.
#define PCI_ALL_ONES_8  0xFF
#define PCI_ALL_ONES_32 0xFFFFFFFF
// Each function's configuration space is 4 KiB; a 16-bit register must lie wholly inside it.
#define PCI_FUNCTION_CONFIG_SIZE 0x1000

// The device list: 4-byte entries of device, function and the power-management register offset
// (little-endian), ended by an entry whose first byte is 0xFF; the last entry is the UART, the
// ones before it the bridges above it, from bus 0 down.
#define SERIAL_PCI_DEVICE_ENTRY_SIZE 4
#define SERIAL_PCI_DEVICE_LIST_END   0xFF

// The UARTs run from a 1.8432 MHz reference clock: 1843200 / 16 = 115200 at divisor 1.
#define UART_DIVISOR_BASE 115200

static CONST UINT32 mBaudRates[] = {115200, 57600, 19200, 9600};

static constexpr UINT8 mSerialPciDeviceInfo[] = FixedPcdGetPtrInitializer (PcdSerialPciDeviceInfo);

// The entry count is found by walking to the end marker: every entry before it must be whole, and
// the marker must start an entry, or the walk reads past the list.
static constexpr BOOLEAN
SerialPciDeviceListIsWhole (VOID)
{
  UINTN Offset = 0;

  for (Offset = 0; Offset < sizeof (mSerialPciDeviceInfo); Offset += SERIAL_PCI_DEVICE_ENTRY_SIZE) {
    if (mSerialPciDeviceInfo[Offset] == SERIAL_PCI_DEVICE_LIST_END) {
      return TRUE;
    }

    if (Offset + SERIAL_PCI_DEVICE_ENTRY_SIZE > sizeof (mSerialPciDeviceInfo)) {
      return FALSE;
    }
  }

  return FALSE;
}

// A power-management register offset of 0x1000 or more would reach the next function's space.
// A list that is not whole has no entries to speak of, and gets the message above alone.
static constexpr BOOLEAN
SerialPciPowerRegistersFit (VOID)
{
  UINTN  Offset   = 0;
  UINT32 Register = 0;

  if (!SerialPciDeviceListIsWhole ()) {
    return TRUE;
  }

  for (Offset = 0; (Offset + SERIAL_PCI_DEVICE_ENTRY_SIZE <= sizeof (mSerialPciDeviceInfo)) &&
                   (mSerialPciDeviceInfo[Offset] != SERIAL_PCI_DEVICE_LIST_END);
       Offset += SERIAL_PCI_DEVICE_ENTRY_SIZE) {
    Register = (UINT32)mSerialPciDeviceInfo[Offset + 2] | ((UINT32)mSerialPciDeviceInfo[Offset + 3] << 8);
    if (Register + sizeof (UINT16) > PCI_FUNCTION_CONFIG_SIZE) {
      return FALSE;
    }
  }

  return TRUE;
}

static_assert (
    SerialPciDeviceListIsWhole (),
    "PcdSerialPciDeviceInfo: 4-byte entries (device, function, PMCSR offset) ended by a 0xFF that starts an entry");
static_assert (SerialPciPowerRegistersFit (),
               "PcdSerialPciDeviceInfo: a PMCSR offset must lie below 0xFFF, inside the function's 4 KiB");

extern "C" {

UINT8
EFIAPI
UartReadRegister (IN UINTN Base, IN UINTN Offset)
{
  UINTN Address;

  Address = Base + Offset * PcdGet32 (PcdSerialRegisterStride);
  if (PcdGetBool (PcdSerialUseMmio)) {
    if (PcdGet8 (PcdSerialRegisterAccessWidth) == 32) {
      return (UINT8)MmioRead32 (Address);
    }

    return MmioRead8 (Address);
  }

  return IoRead8 (Address);
}

UINT8
EFIAPI
UartWriteRegister (IN UINTN Base, IN UINTN Offset, IN UINT8 Value)
{
  UINTN Address;

  Address = Base + Offset * PcdGet32 (PcdSerialRegisterStride);
  if (PcdGetBool (PcdSerialUseMmio)) {
    if (PcdGet8 (PcdSerialRegisterAccessWidth) == 32) {
      return (UINT8)MmioWrite32 (Address, (UINT32)Value);
    }

    return MmioWrite8 (Address, Value);
  }

  return IoWrite8 (Address, Value);
}

/**
  Leaves a BAR that already holds an address alone and programs an empty one with Value.

  @return The BAR's value under Mask: as found, or as written.
**/
UINT32
EFIAPI
UartUpdatePciRegister32 (IN UINTN Address, IN UINT32 Value, IN UINT32 Mask)
{
  UINT32 CurrentValue;

  CurrentValue = PciRead32 (Address) & Mask;
  if (CurrentValue != 0) {
    return CurrentValue;
  }

  return PciWrite32 (Address, Value & Mask);
}

static UINTN
SerialPciEntryCount (VOID)
{
  UINTN Count;

  Count = 0;
  while (mSerialPciDeviceInfo[Count * SERIAL_PCI_DEVICE_ENTRY_SIZE] != SERIAL_PCI_DEVICE_LIST_END) {
    Count++;
  }

  return Count;
}

// The entries before the UART's; none in a list without a UART.
static UINTN
SerialPciBridgeCount (VOID)
{
  UINTN Count;

  Count = SerialPciEntryCount ();
  return (Count == 0) ? 0 : Count - 1; // GCOVR_EXCL_BR_LINE: an empty list is never searched
}

static UINTN
SerialPciEntryAddress (IN UINTN Entry, IN UINTN Bus)
{
  CONST UINT8 *Bytes;

  Bytes = &mSerialPciDeviceInfo[Entry * SERIAL_PCI_DEVICE_ENTRY_SIZE];
  return PCI_LIB_ADDRESS (Bus, Bytes[0] & 0x1F, Bytes[1] & 0x7, 0);
}

static UINT16
SerialPciEntryPowerManagementRegister (IN UINTN Entry)
{
  CONST UINT8 *Bytes;

  // The list is a byte array: the 16-bit offset is read bytewise, whatever its alignment.
  Bytes = &mSerialPciDeviceInfo[Entry * SERIAL_PCI_DEVICE_ENTRY_SIZE];
  return (UINT16)(Bytes[2] | (Bytes[3] << 8));
}

/**
  Brings a function to D0 when its power-management register says it is in another state, and
  waits until it may be accessed again.

  @return TRUE when the function was in D1, D2 or D3hot.
**/
static BOOLEAN
SerialPciForceD0 (IN UINTN Address, IN UINT16 PowerManagementRegister)
{
  if (PowerManagementRegister == 0) {
    return FALSE;
  }

  if ((PciRead16 (Address + PowerManagementRegister) & PCI_POWER_STATE_MASK) == 0) {
    return FALSE;
  }

  PciAnd16 (Address + PowerManagementRegister, (UINT16)~PCI_POWER_STATE_MASK);
  MicroSecondDelay (PCI_POWER_RECOVERY_US);
  return TRUE;
}

/**
  Brings the first Count bridges of the list to D0, walking them from bus 0 again: a bridge out of
  D0 forwards no configuration request to its secondary bus, so what lies behind it reads all ones.

  @return TRUE when one of them was out of D0, so that a read behind them may now be answered.
**/
static BOOLEAN
SerialPciWakeBridges (IN UINTN Count)
{
  UINTN   Entry;
  UINTN   Bus;
  UINTN   Address;
  BOOLEAN Woken;

  // Only entries before the UART's are bridges.
  if (Count > SerialPciBridgeCount ()) { // GCOVR_EXCL_BR_LINE: callers ask for the bridges the list has
    return FALSE;                        // GCOVR_EXCL_LINE: callers ask for the bridges the list has
  }

  Woken = FALSE;
  Bus   = 0;
  for (Entry = 0; Entry < Count; Entry++) {
    Address = SerialPciEntryAddress (Entry, Bus);
    if (SerialPciForceD0 (Address, SerialPciEntryPowerManagementRegister (Entry))) {
      Woken = TRUE;
    }

    Bus = PciRead8 (Address + PCI_BRIDGE_SECONDARY_BUS);
  }

  return Woken;
}

/**
  A bridge's I/O window register in units of 4 KiB: bits 15:12 of the address from the 8-bit
  register, bits 31:16 from its upper 16 bits when the bridge decodes 32-bit I/O addresses.
**/
static UINT32
SerialPciBridgeIoWindow (IN UINTN Address, IN UINTN Register, IN UINTN UpperRegister)
{
  UINT8  Low;
  UINT32 Window;

  Low    = PciRead8 (Address + Register);
  Window = (UINT32)(Low >> 4);
  if ((Low & PCI_BRIDGE_IO_32BIT_DECODE) != 0) {
    Window |= (UINT32)PciRead16 (Address + UpperRegister) << 4;
  }

  return Window;
}

/**
  The first pass over the bridges, from bus 0: each one's bus numbers and window, which must lie
  inside its parent's.

  @param[out]     Bus          The UART's bus.
  @param[in, out] ParentBase   The window that reaches bus 0 on entry, the last bridge's on return.
  @param[in, out] ParentLimit  Likewise.

  @return FALSE when a bridge fails a check.
**/
static BOOLEAN
SerialPciWalkBridges (OUT UINTN *Bus, IN OUT UINT32 *ParentBase, IN OUT UINT32 *ParentLimit)
{
  UINTN  Bridges;
  UINTN  Entry;
  UINTN  Address;
  UINT8  SecondaryBus;
  UINT8  SubordinateBus;
  UINT32 WindowBase;
  UINT32 WindowLimit;

  Bridges = SerialPciBridgeCount ();
  *Bus    = 0;
  for (Entry = 0; Entry < Bridges; Entry++) {
    Address      = SerialPciEntryAddress (Entry, *Bus);
    SecondaryBus = PciRead8 (Address + PCI_BRIDGE_SECONDARY_BUS);
    // All ones: nothing answered, maybe because a bridge above is out of D0.
    if ((SecondaryBus == PCI_ALL_ONES_8) && SerialPciWakeBridges (Entry)) {
      SecondaryBus = PciRead8 (Address + PCI_BRIDGE_SECONDARY_BUS);
    }

    *Bus           = SecondaryBus;
    SubordinateBus = PciRead8 (Address + PCI_BRIDGE_SUBORDINATE_BUS);
    if ((SecondaryBus == 0) || (SecondaryBus > SubordinateBus)) {
      return FALSE;
    }

    if (PcdGetBool (PcdSerialUseMmio)) {
      WindowLimit = PciRead16 (Address + PCI_BRIDGE_MEMORY_LIMIT) & PCI_BRIDGE_MEMORY_WINDOW_MASK;
      WindowBase  = PciRead16 (Address + PCI_BRIDGE_MEMORY_BASE) & PCI_BRIDGE_MEMORY_WINDOW_MASK;
    } else {
      WindowLimit = SerialPciBridgeIoWindow (Address, PCI_BRIDGE_IO_LIMIT, PCI_BRIDGE_IO_LIMIT_UPPER16);
      WindowBase  = SerialPciBridgeIoWindow (Address, PCI_BRIDGE_IO_BASE, PCI_BRIDGE_IO_BASE_UPPER16);
    }

    // A bridge forwards only what its window holds, and only what its parent forwarded to it.
    if ((WindowLimit < WindowBase) || (WindowBase < *ParentBase) || (WindowBase > *ParentLimit) ||
        (WindowLimit > *ParentLimit)) {
      return FALSE;
    }

    *ParentBase  = WindowBase;
    *ParentLimit = WindowLimit;
  }

  return TRUE;
}

static BOOLEAN
SerialPciBarIs64Bit (IN UINT32 Bar)
{
  return (BOOLEAN)((Bar & (PCI_BAR_IO_SPACE | PCI_BAR_MEMORY_TYPE_MASK)) == PCI_BAR_MEMORY_TYPE_64);
}

/**
  The UART's first BAR of the build's space that holds an address, or that takes the register
  base setting and keeps it.

  @param[out] BarAddress  Where the BAR lies in configuration space.

  @return The BAR's address under BarMask; 0 when there is none, or it is a 64-bit BAR above 4 GiB.
**/
static UINT32
SerialPciFindBar (IN UINTN Address, IN UINTN Bridges, IN UINT32 BarMask, OUT UINTN *BarAddress)
{
  UINTN   BarIndex;
  UINT32  Bar;
  BOOLEAN UpperHalf;
  UINT32  RegisterBase;

  // The upper half of a 64-bit memory BAR is not a BAR of its own, whatever its bit 0 says.
  UpperHalf = FALSE;
  for (BarIndex = 0; BarIndex < PCI_MAX_BAR; BarIndex++) {
    *BarAddress = Address + PCI_BASE_ADDRESSREG_OFFSET + BarIndex * 4;
    Bar         = PciRead32 (*BarAddress);
    // No BAR reads all ones (I/O bit 1 and memory type 11b are reserved): nothing answered.
    if ((BarIndex == 0) && (Bar == PCI_ALL_ONES_32) && SerialPciWakeBridges (Bridges)) {
      Bar = PciRead32 (*BarAddress);
    }

    if (UpperHalf || (((Bar & PCI_BAR_IO_SPACE) != 0) != !PcdGetBool (PcdSerialUseMmio))) {
      UpperHalf = (BOOLEAN)(!UpperHalf && SerialPciBarIs64Bit (Bar));
      continue;
    }

    // A 64-bit BAR programmed above 4 GiB lies outside every window the search can check, and its
    // low half alone would name another address.
    // GCOVR_EXCL_BR_START: a 64-bit BAR type at BAR 5 (no upper half), a device the model refuses
    if (SerialPciBarIs64Bit (Bar) && ((BarIndex + 1) < PCI_MAX_BAR) && (PciRead32 (*BarAddress + 4) != 0)) {
      return 0;
    }
    // GCOVR_EXCL_BR_STOP

    RegisterBase = UartUpdatePciRegister32 (*BarAddress, (UINT32)PcdGet64 (PcdSerialRegisterBase), BarMask);

    // An unimplemented BAR reads 0, so it looks empty, takes the write and keeps nothing of it.
    if (((Bar & BarMask) != 0) || ((PciRead32 (*BarAddress) & BarMask) != 0)) {
      return RegisterBase;
    }

    UpperHalf = SerialPciBarIs64Bit (Bar);
  }

  return 0;
}

/**
  The second pass over the bridges, from bus 0: decoding enabled and D0 forced on each. A bridge
  that left D3hot without No_Soft_Reset has lost its command register, which is written again.
**/
static VOID
SerialPciEnableBridges (IN UINT16 CommandEnable)
{
  UINTN Bridges;
  UINTN Entry;
  UINTN Bus;
  UINTN Address;

  Bridges = SerialPciBridgeCount ();
  Bus     = 0;
  for (Entry = 0; Entry < Bridges; Entry++) {
    Address = SerialPciEntryAddress (Entry, Bus);
    PciOr16 (Address + PCI_COMMAND_OFFSET, CommandEnable);
    // GCOVR_EXCL_BR_START: a bridge out of D0 hides the UART, whose BAR read woke it first
    if (SerialPciForceD0 (Address, SerialPciEntryPowerManagementRegister (Entry))) {
      PciOr16 (Address + PCI_COMMAND_OFFSET, CommandEnable); // GCOVR_EXCL_LINE: the BAR read woke it first
    }
    // GCOVR_EXCL_BR_STOP

    Bus = PciRead8 (Address + PCI_BRIDGE_SECONDARY_BUS);
  }
}

/**
  The PCI serial device search: walks the bridges of the device list from bus 0, finds the UART's
  first BAR of the build's space that holds an address or takes one, enables decoding, brings the
  UART and the bridges to D0 and turns the UART's FIFOs on when nothing did.

  @return The UART's register base; 0 when a bridge, the BAR or its place fails a check.
**/
static UINTN
SerialPciFindUart (VOID)
{
  UINTN   Bridges;
  UINTN   Bus;
  UINTN   Address;
  UINT32  ParentBase;
  UINT32  ParentLimit;
  UINT16  CommandEnable;
  UINT32  BarMask;
  UINTN   BarAddress;
  UINT32  RegisterBase;
  UINT32  Place;
  BOOLEAN UartLeftLowPower;
  UINT8   FifoControl;

  if (PcdGetBool (PcdSerialUseMmio)) {
    ParentBase    = 0x0000;
    ParentLimit   = 0xFFF0;
    CommandEnable = EFI_PCI_COMMAND_MEMORY_SPACE;
    BarMask       = PCI_BAR_MEMORY_MASK;
  } else {
    ParentBase    = 0x0;
    ParentLimit   = 0xF;
    CommandEnable = EFI_PCI_COMMAND_IO_SPACE;
    BarMask       = PCI_BAR_IO_MASK;
  }

  // The last entry is the UART, the ones before it bridges. An empty list names no UART (the
  // fixed base serves then, taken before this search), and its count of bridges would wrap.
  Bridges = SerialPciEntryCount ();
  if (Bridges == 0) { // GCOVR_EXCL_BR_LINE: an empty list takes the fixed base first
    return 0;         // GCOVR_EXCL_LINE: an empty list takes the fixed base first
  }

  Bridges--;
  if (!SerialPciWalkBridges (&Bus, &ParentBase, &ParentLimit)) {
    return 0;
  }

  Address      = SerialPciEntryAddress (Bridges, Bus);
  BarAddress   = 0;
  RegisterBase = SerialPciFindBar (Address, Bridges, BarMask, &BarAddress);
  if (RegisterBase == 0) {
    return 0;
  }

  if (PcdGetBool (PcdSerialUseMmio)) {
    Place = (RegisterBase >> 16) & PCI_BRIDGE_MEMORY_WINDOW_MASK;
  } else {
    Place = RegisterBase >> 12;
  }

  if ((Place < ParentBase) || (Place > ParentLimit)) {
    return 0;
  }

  PciOr16 (Address + PCI_COMMAND_OFFSET, CommandEnable);
  UartLeftLowPower = SerialPciForceD0 (Address, SerialPciEntryPowerManagementRegister (Bridges));
  if (UartLeftLowPower) {
    // Leaving D3hot without No_Soft_Reset (PCI Power Management 1.2, PMCSR bit 3) returns the
    // function to its reset state: the BAR and the command register are programmed again.
    // GCOVR_EXCL_BR_START: only a BAR with a hard-wired non-zero value, which the model has not
    if (UartUpdatePciRegister32 (BarAddress, RegisterBase, BarMask) != RegisterBase) {
      return 0; // GCOVR_EXCL_LINE: only a BAR with a hard-wired non-zero value
    }
    // GCOVR_EXCL_BR_STOP

    PciOr16 (Address + PCI_COMMAND_OFFSET, CommandEnable);
  }

  SerialPciEnableBridges (CommandEnable);

  // The FIFOs are off after a reset and after D3hot; earlier firmware may have turned them on
  // already (IIR bits 7:6), and then they are left as they are. The write goes out only now, when
  // the bridges above the UART forward its space, since before that it would reach nothing.
  FifoControl = (UINT8)(PcdGet8 (PcdSerialFifoControl) & (B_UART_FCR_FIFO_ENABLE | B_UART_FCR_FIFO64));
  if (UartLeftLowPower || ((UartReadRegister (RegisterBase, R_UART_IIR) & B_UART_IIR_FIFOS_ENABLED) == 0)) {
    UartWriteRegister (RegisterBase, R_UART_FCR, FifoControl);
  }

  return RegisterBase;
}

/**
  The register base that serves as the presence test and for the FIFO checks; 0 when no usable
  device is found.
**/
UINTN
EFIAPI
GetUartRegisterBase (VOID)
{
  if (mSerialPciDeviceInfo[0] == SERIAL_PCI_DEVICE_LIST_END) {
    return (UINTN)PcdGet64 (PcdSerialRegisterBase);
  }

  return SerialPciFindUart ();
}

BOOLEAN
EFIAPI
UartCanTransmit (IN UINTN Base)
{
  UINT8 Msr;

  if (!PcdGetBool (PcdSerialUseHardwareFlowControl)) {
    return TRUE;
  }

  Msr = UartReadRegister (Base, R_UART_MSR) & B_UART_MSR_CTS_DSR;
  if (PcdGetBool (PcdSerialDetectCable)) {
    // A cable is connected (DSR) and the peer is ready (CTS).
    return (BOOLEAN)(Msr == B_UART_MSR_CTS_DSR);
  }

  // Without cable detection, DSR clear means no cable, and sending goes on.
  return (BOOLEAN)(Msr != B_UART_MSR_DSR);
}

static VOID
UartWaitLineStatus (IN UINTN Base, IN UINT8 Mask)
{
  while ((UartReadRegister (Base, R_UART_LSR) & Mask) != Mask) {
  }
}

/**
  Programs one console unless it already runs at Divisor with the configured line format.
**/
static VOID
UartInitializeConsole (IN UINTN Base, IN UINT32 Divisor)
{
  BOOLEAN Initialized;
  UINT8   Lcr;
  UINT32  CurrentDivisor;
  UINT8   LineControl;

  LineControl = PcdGet8 (PcdSerialLineControl) & 0x3F;
  Initialized = TRUE;
  if ((UartReadRegister (Base, R_UART_LCR) & 0x3F) != LineControl) {
    Initialized = FALSE;
  }

  Lcr = UartReadRegister (Base, R_UART_LCR);
  UartWriteRegister (Base, R_UART_LCR, (UINT8)(Lcr | B_UART_LCR_DLAB));
  CurrentDivisor = (UINT32)UartReadRegister (Base, R_UART_DLM) << 8;
  CurrentDivisor |= (UINT32)UartReadRegister (Base, R_UART_DLL);
  Lcr = UartReadRegister (Base, R_UART_LCR);
  UartWriteRegister (Base, R_UART_LCR, (UINT8)(Lcr & ~B_UART_LCR_DLAB));

  if (CurrentDivisor != Divisor) {
    Initialized = FALSE;
  }

  if (Initialized) {
    return;
  }

  // A divisor change while a character is on the line would garble it.
  UartWaitLineStatus (Base, B_UART_LSR_TEMT | B_UART_LSR_THRE);

  UartWriteRegister (Base, R_UART_LCR, B_UART_LCR_DLAB);
  UartWriteRegister (Base, R_UART_DLM, (UINT8)(Divisor >> 8));
  UartWriteRegister (Base, R_UART_DLL, (UINT8)(Divisor & 0xFF));
  UartWriteRegister (Base, R_UART_LCR, LineControl);

  UartWriteRegister (Base, R_UART_FCR, 0x00);
  UartWriteRegister (Base, R_UART_FCR,
                     (UINT8)(PcdGet8 (PcdSerialFifoControl) & (B_UART_FCR_FIFO_ENABLE | B_UART_FCR_FIFO64)));

  // Polled mode: no interrupts, modem control lines off.
  UartWriteRegister (Base, R_UART_IER, 0x00);
  UartWriteRegister (Base, R_UART_MCR, 0x00);
}

RETURN_STATUS
EFIAPI
SerialPortInitialize (VOID)
{
  RETURN_STATUS Status;
  UINT8         Select;
  UINT32        Divisor;

  Status = PlatformHookSerialPortInitialize ();
  if (RETURN_ERROR (Status)) { // GCOVR_EXCL_BR_LINE: this board's hook always succeeds
    return Status;             // GCOVR_EXCL_LINE: this board's hook always succeeds
  }

  if (GetUartRegisterBase () == 0) {
    return RETURN_DEVICE_ERROR;
  }

  // One CMOS read serves both consoles; only bits 2:1 choose the rate.
  IoWrite8 (CMOS_INDEX_PORT, CMOS_BAUD_RATE_SELECT);
  Select  = IoRead8 (CMOS_DATA_PORT);
  Divisor = UART_DIVISOR_BASE / mBaudRates[(Select & 0x06) >> 1];

  UartInitializeConsole (SERIAL_CONSOLE_A_BASE, Divisor);
  UartInitializeConsole (SERIAL_CONSOLE_B_BASE, Divisor);

  return RETURN_SUCCESS;
}

UINTN
EFIAPI
SerialPortWrite (IN UINT8 *Buffer, IN UINTN NumberOfBytes)
{
  UINTN   Base;
  BOOLEAN StrictFifo;
  UINTN   FifoSize;
  UINTN   Result;
  UINTN   Index;
  UINT8   FifoStatus;

  if (Buffer == NULL) {
    return 0;
  }

  Base = GetUartRegisterBase ();
  if (Base == 0) {
    return 0;
  }

  StrictFifo = (BOOLEAN)(PciRead8 (PLATFORM_MARKER_ADDRESS) == PLATFORM_MARKER_STRICT_FIFO);

  if (NumberOfBytes == 0) {
    // Flush: wait until both transmitters are empty and both consoles may send.
    UartWaitLineStatus (SERIAL_CONSOLE_A_BASE, B_UART_LSR_TEMT | B_UART_LSR_THRE);
    UartWaitLineStatus (SERIAL_CONSOLE_B_BASE, B_UART_LSR_TEMT | B_UART_LSR_THRE);
    while (!UartCanTransmit (SERIAL_CONSOLE_A_BASE)) {
    }

    while (!UartCanTransmit (SERIAL_CONSOLE_B_BASE)) {
    }

    return 0;
  }

  if ((PcdGet8 (PcdSerialFifoControl) & B_UART_FCR_FIFO_ENABLE) == 0) {
    FifoSize = 1;
  } else if ((PcdGet8 (PcdSerialFifoControl) & B_UART_FCR_FIFO64) == 0) {
    FifoSize = 16;
  } else {
    FifoSize = PcdGet32 (PcdSerialExtendedTxFifoSize);
  }

  if (StrictFifo) {
    UartWriteRegister (Base, R_UART_FCR, B_UART_FCR_RESET);
  }

  Result = NumberOfBytes;
  while (NumberOfBytes != 0) {
    FifoStatus = UartReadRegister (GetUartRegisterBase (), R_UART_IIR) & B_UART_IIR_FIFOS_ENABLED;
    if (FifoStatus == 0x00) {
      return 0;
    }

    if (StrictFifo && (FifoStatus != B_UART_IIR_FIFOS_ENABLED)) {
      return 0;
    }

    // One wait per burst: an empty transmitter takes a whole FIFO's worth of bytes.
    UartWaitLineStatus (SERIAL_CONSOLE_A_BASE, B_UART_LSR_TEMT);
    UartWaitLineStatus (SERIAL_CONSOLE_B_BASE, B_UART_LSR_TEMT);

    for (Index = 0; (Index < FifoSize) && (NumberOfBytes != 0); Index++) {
      while (!UartCanTransmit (SERIAL_CONSOLE_A_BASE) && !UartCanTransmit (SERIAL_CONSOLE_B_BASE)) {
      }

      UartWriteRegister (SERIAL_CONSOLE_A_BASE, R_UART_THR, *Buffer);
      UartWriteRegister (SERIAL_CONSOLE_B_BASE, R_UART_THR, *Buffer);
      Buffer++;
      NumberOfBytes--;
    }
  }

  return Result;
}

RETURN_STATUS
EFIAPI
SerialConsoleConstructor (VOID)
{
  return SerialPortInitialize ();
}
}
