// The register layouts of the board's parts by the names of their data sheets and standards, written
// once for the emulator's device models, the report writers, the QEMU guest and the tests. Plain C
// (macros and a few inline functions) so that host C++ and the freestanding guest both include it;
// the module's own libraries keep their own definitions, so that the emulator stays an independent
// check of them.
#ifndef EMULATOR_CORE_REGISTERS_H_
#define EMULATOR_CORE_REGISTERS_H_

#include <Base.h>

// --- 16550 UART (the 16550 data sheet) ---
// Register numbers; the offset of a register is its number times the part's stride.
#define UART_RBR            0 // receiver buffer (read, DLAB clear)
#define UART_THR            0 // transmitter holding register (write, DLAB clear)
#define UART_DLL            0 // divisor latch, low byte (DLAB set)
#define UART_IER            1 // interrupt enable (DLAB clear)
#define UART_DLM            1 // divisor latch, high byte (DLAB set)
#define UART_IIR            2 // interrupt identification (read)
#define UART_FCR            2 // FIFO control (write)
#define UART_LCR            3 // line control
#define UART_MCR            4 // modem control
#define UART_LSR            5 // line status
#define UART_MSR            6 // modem status
#define UART_SCR            7 // scratch
#define UART_REGISTER_COUNT 8U

#define UART_IER_ERBFI 0x01 // received data available interrupt
#define UART_IER_ETBEI 0x02 // transmitter holding register empty interrupt
#define UART_IER_ELSI  0x04 // receiver line status interrupt
#define UART_IER_EDSSI 0x08 // modem status interrupt

#define UART_IIR_NO_INTERRUPT_PENDING 0x01
#define UART_IIR_FIFO64               0x20 // 64-byte FIFOs on (16750)
// Bits 7:6: both set with FIFOs on; a 16550 before revision A sets bit 7 alone; 0 on a 16450.
#define UART_IIR_FIFOS_ENABLED            0xC0
#define UART_IIR_FIFOS_ENABLED_EARLY_PART 0x80

#define UART_FCR_FIFO_ENABLE     0x01
#define UART_FCR_RCVR_FIFO_RESET 0x02
#define UART_FCR_XMIT_FIFO_RESET 0x04
#define UART_FCR_FIFO64          0x20 // 64-byte FIFOs (16750)

#define UART_LCR_WLS          0x03 // word length select: 5 data bits plus its value
#define UART_LCR_STB          0x04 // two stop bits (1.5 with 5 data bits)
#define UART_LCR_PEN          0x08 // parity enable
#define UART_LCR_EPS          0x10 // even parity select
#define UART_LCR_STICK_PARITY 0x20
#define UART_LCR_SET_BREAK    0x40
#define UART_LCR_DLAB         0x80         // divisor latch access
#define UART_LCR_8N1          UART_LCR_WLS // the widest word, no parity, one stop bit

#define UART_MCR_DTR  0x01
#define UART_MCR_RTS  0x02
#define UART_MCR_OUT1 0x04
#define UART_MCR_OUT2 0x08
#define UART_MCR_LOOP 0x10

#define UART_LSR_DR   0x01 // data ready
#define UART_LSR_THRE 0x20 // transmitter holding register empty
#define UART_LSR_TEMT 0x40 // transmitter empty: holding and shift registers both

#define UART_MSR_CTS 0x10
#define UART_MSR_DSR 0x20
#define UART_MSR_RI  0x40
#define UART_MSR_DCD 0x80

// The 1.8432 MHz reference clock, and the rate it gives at divisor 1 with 16 clocks a bit.
#define UART_REFERENCE_HZ        1843200U
#define UART_CLOCKS_PER_BIT      16U
#define UART_BAUD_AT_DIVISOR_ONE (UART_REFERENCE_HZ / UART_CLOCKS_PER_BIT)
// A divisor latch of 0 counts as 65536, as the data sheet's counter does.
#define UART_DIVISOR_ZERO_COUNTS 65536U

// The rate of a divisor latch value, rounded down; 0 for a latch never programmed (0).
static inline constexpr UINT32
UartBaudOf (UINT16 Divisor)
{
  return Divisor == 0 ? 0 : UART_BAUD_AT_DIVISOR_ONE / Divisor;
}

// The divisor latch value for Baud, a nonzero rate that some divisor gives exactly.
static inline constexpr UINT16
UartDivisorOf (UINT32 Baud)
{
  return (UINT16)(UART_BAUD_AT_DIVISOR_ONE / Baud);
}

// --- CMOS memory of the real-time clock (PC/AT) ---
#define CMOS_INDEX_PORT 0x70 // write-only; bit 7 of the byte written masks NMI
#define CMOS_DATA_PORT  0x71
#define CMOS_NMI_MASK   0x80
#define CMOS_INDEX_MASK 0x7F
#define CMOS_SIZE       128U
// The board's bytes. The console rate: bits 2:1 of the baud select byte choose one of four rates.
#define CMOS_BAUD_SELECT               0x6F
#define CMOS_BAUD_SELECT_FIELD_MASK    0x06
#define CMOS_BAUD_SELECT_FIELD(Select) (((Select)&CMOS_BAUD_SELECT_FIELD_MASK) >> 1)
#define CMOS_BAUD_SELECT_OF(Field)     ((UINT8)((Field) << 1)) // the byte that selects Field
// The print level: four bytes, least significant first.
#define CMOS_PRINT_LEVEL_FIRST 0x7A
#define CMOS_PRINT_LEVEL_BYTES 4
#define CMOS_PRINT_LEVEL_LAST  (CMOS_PRINT_LEVEL_FIRST + CMOS_PRINT_LEVEL_BYTES - 1)

// --- PCI configuration header (PCI Local Bus 3.0, 6.1; PCI-to-PCI Bridge 1.2, 3.2) ---
#define PCI_HEADER_VENDOR_ID            0x00
#define PCI_HEADER_DEVICE_ID            0x02
#define PCI_HEADER_COMMAND              0x04
#define PCI_HEADER_STATUS               0x06
#define PCI_HEADER_REVISION_ID          0x08
#define PCI_HEADER_CLASS_CODE           0x09 // three bytes: interface, subclass, base class
#define PCI_HEADER_CACHE_LINE_SIZE      0x0C
#define PCI_HEADER_TYPE                 0x0E
#define PCI_HEADER_BAR0                 0x10
#define PCI_HEADER_CAPABILITIES_POINTER 0x34
#define PCI_HEADER_INTERRUPT_LINE       0x3C
#define PCI_HEADER_SIZE                 0x40 // the first device-specific register
#define PCI_CONFIG_SPACE_SIZE           0x100U
#define PCI_EXPRESS_CONFIG_SPACE_SIZE   0x1000U
#define PCI_EXPRESS_CONFIG_OFFSET_MASK  (PCI_EXPRESS_CONFIG_SPACE_SIZE - 1)
#define PCI_MAX_BARS                    6U
#define PCI_BRIDGE_MAX_BARS             2U
#define PCI_NO_VENDOR                   0xFFFF // what an absent function reads as

#define PCI_HEADER_TYPE_LAYOUT         0x7F // bits 6:0: 0 a device, 1 a PCI-to-PCI bridge
#define PCI_HEADER_TYPE_DEVICE         0x00
#define PCI_HEADER_TYPE_BRIDGE         0x01
#define PCI_HEADER_TYPE_MULTI_FUNCTION 0x80

#define PCI_COMMAND_IO_SPACE         0x0001
#define PCI_COMMAND_MEMORY_SPACE     0x0002
#define PCI_COMMAND_BUS_MASTER       0x0004
#define PCI_STATUS_CAPABILITIES_LIST 0x0010

#define PCI_BAR_IO_SPACE     0x1
#define PCI_BAR_MEMORY_TYPE  0x6 // bits 2:1: 00b anywhere below 4 GiB, 10b anywhere in 64 bits
#define PCI_BAR_MEMORY_64    0x4
#define PCI_BAR_PREFETCHABLE 0x8

// The type 1 (PCI-to-PCI bridge) header.
#define PCI_BRIDGE_PRIMARY_BUS              0x18
#define PCI_BRIDGE_SECONDARY_BUS            0x19
#define PCI_BRIDGE_SUBORDINATE_BUS          0x1A
#define PCI_BRIDGE_IO_BASE                  0x1C // bits 7:4: address bits 15:12
#define PCI_BRIDGE_IO_LIMIT                 0x1D
#define PCI_BRIDGE_MEMORY_BASE              0x20 // bits 15:4: address bits 31:20
#define PCI_BRIDGE_MEMORY_LIMIT             0x22
#define PCI_BRIDGE_PREFETCHABLE_BASE        0x24
#define PCI_BRIDGE_PREFETCHABLE_UPPER_LIMIT 0x2C // the last of the prefetchable window's registers
#define PCI_BRIDGE_IO_BASE_UPPER            0x30 // address bits 31:16
#define PCI_BRIDGE_IO_LIMIT_UPPER           0x32
#define PCI_BRIDGE_CONTROL                  0x3E
#define PCI_BRIDGE_CONTROL_WRITABLE         0x0FFF
// Bit 0 of the I/O base and limit (the low nibble is read-only): 32-bit I/O addressing.
#define PCI_BRIDGE_IO_32BIT_DECODE 0x01
#define PCI_BRIDGE_IO_WINDOW       0xF0U
#define PCI_BRIDGE_IO_GRANULE      0x1000 // an I/O window is whole 4 KiB blocks
#define PCI_BRIDGE_MEMORY_WINDOW   0xFFF0U
#define PCI_BRIDGE_MEMORY_GRANULE  0x100000 // a memory window is whole 1 MiB blocks

// --- PCI Express enhanced configuration access (PCI Express Base, 7.2.2) ---
// A function's 4 KiB lie at bus << 20 | device << 15 | function << 12 in its segment's window.
#define PCI_ECAM_BUS_SHIFT       20
#define PCI_ECAM_DEVICE_SHIFT    15
#define PCI_ECAM_FUNCTION_SHIFT  12
#define PCI_ECAM_BUS_MASK        0xFF
#define PCI_ECAM_DEVICE_MASK     0x1F
#define PCI_ECAM_FUNCTION_MASK   0x07
#define PCI_MAX_DEVICE           31
#define PCI_MAX_FUNCTION         7
#define PCI_FUNCTIONS_PER_DEVICE 8
// A segment's window spans its 256 buses; the board decodes its second segment right above.
#define PCI_ECAM_SEGMENT_SHIFT 28
#define PCI_ECAM_SEGMENT_SIZE  (1ULL << PCI_ECAM_SEGMENT_SHIFT)

// --- PCI Power Management 1.2 capability ---
#define PCI_CAPABILITY_ID_POWER_MANAGEMENT 0x01
#define PCI_CAPABILITY_FIRST               PCI_HEADER_SIZE // capabilities lie at 0x40 and above
#define PCI_CAPABILITY_ALIGNMENT           4
#define PCI_PM_CAPABILITY_ID               0 // offsets inside the capability
#define PCI_PM_NEXT_POINTER                1
#define PCI_PM_PMC                         2
#define PCI_PM_PMCSR                       4
#define PCI_PM_DATA                        6 // the bridge support extensions and data bytes after PMCSR
#define PCI_PM_CAPABILITY_SIZE             8
#define PCI_PM_LAST_CAPABILITY             0xF8 // the last place the capability's 8 bytes fit
#define PCI_PMC_VERSION_3                  0x0003
#define PCI_PMC_D1_SUPPORT                 0x0200
#define PCI_PMC_D2_SUPPORT                 0x0400
#define PCI_PMCSR_POWER_STATE              0x0003 // bits 1:0: D0 to D3hot
#define PCI_PMCSR_NO_SOFT_RESET            0x0008 // leaving D3hot keeps the function's configuration
#define PCI_POWER_STATE_D0                 0
#define PCI_POWER_STATE_D1                 1
#define PCI_POWER_STATE_D2                 2
#define PCI_POWER_STATE_D3_HOT             3

// --- ACPI power-management timer (ACPI 6.x, 4.8.3.3) ---
#define ACPI_PM_TIMER_HZ            3579545U
#define ACPI_PM_TIMER_COUNT_BITS    24
#define ACPI_PM_TIMER_COUNT_MASK    0xFFFFFFU
#define ACPI_PM_TIMER_PMBASE_OFFSET 0x08  // PM1 timer register from the chipset's PMBASE
#define ACPI_PM_BASE                0x500 // the board's PMBASE
#define ACPI_PM_TIMER_PORT          (ACPI_PM_BASE + ACPI_PM_TIMER_PMBASE_OFFSET)

// --- Ports of the board's chipset ---
#define PROGRESS_CODE_PORT    0xCB0 // each byte written is a progress (POST) code
#define IO_DELAY_PORT         0x84  // reads only take time
#define DEAD_LOOP_SIGNAL_PORT 0xE8  // four ports: a dead loop announces itself with a 32-bit write

// --- Super I/O configuration (Plug and Play ISA 1.0a register layout) ---
#define SUPER_IO_INDEX_PORT            0x4E
#define SUPER_IO_DATA_PORT             0x4F
#define SUPER_IO_LOGICAL_DEVICE_SELECT 0x07 // global: which logical device 0x30 and above reach
#define SUPER_IO_FIRST_DEVICE_REGISTER 0x30
#define SUPER_IO_ACTIVATE              0x30
#define SUPER_IO_ACTIVATE_DECODE       0x01 // bit 0 decides decoding; the others are kept
#define SUPER_IO_IO_BASE_HIGH          0x60
#define SUPER_IO_IO_BASE_LOW           0x61
#define SUPER_IO_INTERRUPT_SELECT      0x70
#define SUPER_IO_INTERRUPT_LEVEL       0x0F // bits 3:0 of the interrupt select register
#define SUPER_IO_LOGICAL_DEVICES       16U

#endif
