// The facts of the emulated board that every floor above it shares, written once: the memory map,
// the page and pool units, the name buffer's size, the legacy consoles and the services that take
// injected faults, in their order. Plain C so that the emulator, the QEMU guest and the tests all
// include it; the module's own libraries keep their own definitions, so that the emulator stays an
// independent check of them.
#ifndef EMULATOR_CORE_BOARD_H_
#define EMULATOR_CORE_BOARD_H_

#include <Base.h>

// --- Memory map ---
// Boot-services pool and the platform's own boot-time structures lie in this arena, outside SMRAM.
#define BOARD_BOOT_ARENA_ADDRESS 0x40000000ULL
#define BOARD_BOOT_ARENA_SIZE    (64ULL << 20)
// SMRAM: SMM pool and structures from the bottom, image pages carved from the top.
#define BOARD_SMRAM_ADDRESS      0x7F000000ULL
#define BOARD_SMRAM_DEFAULT_SIZE (8ULL << 20)
// SMM stacks on real platforms are this large; the page below stays unmapped to catch overflow.
#define BOARD_IMAGE_STACK_SIZE (64ULL << 10)
// Where the platform decodes its PCI Express configuration window unless a scenario moves it.
#define BOARD_DEFAULT_PCIE_WINDOW 0x80000000ULL

// --- Units ---
// UEFI 2.x, section 7.2: pages are 4 KiB; pool memory is 8-byte aligned.
#define BOARD_PAGE_SIZE      4096ULL
#define BOARD_PAGE_MASK      (BOARD_PAGE_SIZE - 1)
#define BOARD_POOL_ALIGNMENT 8ULL
// UEFI leaves pool contents undefined; a byte that is not 0 shows an image that reads what it did
// not write or forgets to clear what it takes.
#define BOARD_POOL_FILL 0xAF
// With runtime pool on 8-byte boundaries only: where a runtime block starts past its first page's
// boundary. One pool unit, so that the block is 8-byte aligned and no more (not even 16-byte).
#define BOARD_RUNTIME_POOL_LEAD BOARD_POOL_ALIGNMENT
// Value rounded down and up to a page boundary.
static inline constexpr UINT64
BoardPageRoundDown (UINT64 Value)
{
  return Value & ~BOARD_PAGE_MASK;
}

static inline constexpr UINT64
BoardPageRoundUp (UINT64 Value)
{
  return (Value + BOARD_PAGE_MASK) & ~BOARD_PAGE_MASK;
}

// The revisions the platform's tables carry.
#define BOARD_SYSTEM_TABLE_REVISION ((2U << 16) | 70U)
#define BOARD_FIRMWARE_REVISION     0x00010000U

// --- The host bridge (PCI 0:0.0) ---
// The board's own vendor ID, which its other parts carry too, and the host bridge's device ID.
#define BOARD_PCI_VENDOR_ID         0x5A5A
#define BOARD_HOST_BRIDGE_DEVICE_ID 0x0001
// A read-only byte of the host bridge that tells firmware which board variant it runs on.
#define BOARD_PLATFORM_MARKER_REGISTER 0xFC

// --- The module's buffer ---
// 64 KiB of EfiRuntimeServicesData, a 16-byte header of two addresses at its start.
#define BOARD_NAME_BUFFER_SIZE        0x10000ULL
#define BOARD_NAME_BUFFER_HEADER_SIZE 16ULL

// --- The legacy consoles ---
typedef struct {
  CONST CHAR8 *Name;          // as the board and the run's report call the port
  UINT16       Base;          // I/O port of its first register
  UINT8        LogicalDevice; // the Super I/O logical device that decodes it at that base
  UINT8        Irq;           // the interrupt that logical device is routed to
} BOARD_LEGACY_CONSOLE;

// Each console's facts as constants too, for what needs them at compile time.
#define BOARD_COM1_BASE           0x3F8
#define BOARD_COM1_LOGICAL_DEVICE 3
#define BOARD_COM1_IRQ            4
#define BOARD_COM2_BASE           0x2F8
#define BOARD_COM2_LOGICAL_DEVICE 2
#define BOARD_COM2_IRQ            3

#define BOARD_LEGACY_CONSOLE_COUNT 2
static CONST BOARD_LEGACY_CONSOLE gBoardLegacyConsoles[BOARD_LEGACY_CONSOLE_COUNT] = {
    {"COM1", BOARD_COM1_BASE, BOARD_COM1_LOGICAL_DEVICE, BOARD_COM1_IRQ},
    {"COM2", BOARD_COM2_BASE, BOARD_COM2_LOGICAL_DEVICE, BOARD_COM2_IRQ},
};
#define BOARD_COM1 0
#define BOARD_COM2 1

// --- The services that take injected faults ---
// By index, in the order the fault rules, the QEMU scenario blob and the reports use.
typedef enum {
  BoardServiceAllocatePool                      = 0,
  BoardServiceFreePool                          = 1,
  BoardServiceLocateProtocol                    = 2,
  BoardServiceInstallMultipleProtocolInterfaces = 3,
  BoardServiceSmmAllocatePool                   = 4,
  BoardServiceSmmFreePool                       = 5,
  BoardServiceSmmInstallProtocolInterface       = 6,
  BoardServiceSmmLocateProtocol                 = 7,
  BoardServiceSmmRegisterProtocolNotify         = 8,
  BoardServiceGetSmstLocation                   = 9,
  BoardServiceGetCapabilities                   = 10,
  BoardServiceCount                             = 11
} BOARD_SERVICE;

// The member names of those services in their tables, by index.
static CONST CHAR8 *CONST gBoardServiceNames[BoardServiceCount] = {
    "AllocatePool",
    "FreePool",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "SmmAllocatePool",
    "SmmFreePool",
    "SmmInstallProtocolInterface",
    "SmmLocateProtocol",
    "SmmRegisterProtocolNotify",
    "GetSmstLocation",
    "GetCapabilities",
};

#endif
