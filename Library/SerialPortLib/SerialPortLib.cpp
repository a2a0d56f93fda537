// The dual serial console: two 16550 UARTs at the legacy bases, programmed at the baud rate that
// CMOS selects, and every byte written to both in polled mode, in bursts of the transmit FIFO.
#include <Library/SerialPortLib.h>
#include <Library/PlatformHookLib.h>
#include <Library/PciLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>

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

// The UARTs run from a 1.8432 MHz reference clock: 1843200 / 16 = 115200 at divisor 1.
#define UART_DIVISOR_BASE 115200

static CONST UINT32 mBaudRates[] = {115200, 57600, 19200, 9600};

static CONST UINT8 mSerialPciDeviceInfo[] = FixedPcdGetPtrInitializer (PcdSerialPciDeviceInfo);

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
  The register base that serves as the presence test and for the FIFO checks; 0 when no usable
  device is found.
**/
UINTN
EFIAPI
GetUartRegisterBase (VOID)
{
  if (mSerialPciDeviceInfo[0] == 0xFF) {
    return (UINTN)PcdGet64 (PcdSerialRegisterBase);
  }

  // Placeholder: the PCI serial device search is not built yet, so a listed PCI UART is never found.
  return 0;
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
  if (RETURN_ERROR (Status)) {
    return Status;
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
