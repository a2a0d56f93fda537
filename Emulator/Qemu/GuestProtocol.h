// What the host and the ring-0 guest program that boots the image on QEMU's q35 board agree on:
// the scenario blob (Multiboot module 1), the report lines on the debug console port and the exit
// codes. Plain fixed-width fields only: the guest (freestanding, clang) and the host (g++) both
// include this header and must see one layout.
#ifndef EMULATOR_QEMU_GUEST_PROTOCOL_H_
#define EMULATOR_QEMU_GUEST_PROTOCOL_H_

#include <Base.h>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/Registers.h"

// --- Board wiring (the host's QEMU command line and the guest agree on these) ---
// QEMU's isa-debugcon device: every byte written to this port goes to the report file.
#define NAMEBUFFER_QEMU_REPORT_PORT 0x402
// QEMU's isa-debug-exit device: writing V ends QEMU with exit status (V << 1) | 1.
#define NAMEBUFFER_QEMU_EXIT_PORT 0xF4
// Values written to the exit port.
#define NAMEBUFFER_QEMU_EXIT_RETURNED 0        // the image entry returned ("status" line)
#define NAMEBUFFER_QEMU_EXIT_HALTED 1          // it did not ("halted" line)
#define NAMEBUFFER_QEMU_EXIT_GUEST_FAILURE 2   // the guest itself could not boot the image
#define NAMEBUFFER_QEMU_EXIT_NOT_DISPATCHED 3  // the file's dependency expression was false
// Where the image expects the PCI Express configuration window (the host patches the image for
// it; the guest programs the MCH's PCIEXBAR there, 256 MiB).
#define NAMEBUFFER_QEMU_PCIE_WINDOW 0xB0000000ULL

// --- The scenario blob, Multiboot module 1 ---
#define NAMEBUFFER_QEMU_SCENARIO_MAGIC 0x5351424EU  // "NBQS" in memory order
#define NAMEBUFFER_QEMU_SCENARIO_VERSION 3U
#define NAMEBUFFER_QEMU_MAX_CMOS_BYTES CMOS_SIZE  // every byte of CMOS
#define NAMEBUFFER_QEMU_MAX_FAULTS 16
#define NAMEBUFFER_QEMU_MAX_INSTALLED 16  // protocols of other drivers installed before dispatch

// A CMOS byte written through CMOS_INDEX_PORT and CMOS_DATA_PORT before the image starts.
typedef struct {
  UINT8 Index;  // below CMOS_SIZE
  UINT8 Value;
} NAMEBUFFER_QEMU_CMOS_BYTE;
static_assert(sizeof(NAMEBUFFER_QEMU_CMOS_BYTE) == 2, "CMOS byte");

// One injected fault, with the emulator's rule: an error status changes nothing but the output
// the rule writes and is answered; a warning lets the call do its work and is answered unless the
// call fails. When several rules apply to one call, one for that call number wins over an
// every-call one, and among rules of the same kind the later one wins. The layout of the platform
// core's CORE_FAULT_RULE.
typedef struct {
  UINT32 Service;   // a BOARD_SERVICE (Emulator/Core/Board.h)
  UINT32 Nth;       // 1-based call number; 0: every call
  UINT64 Status;    // an EFI_STATUS
  UINT32 Writes;    // 1: the failing call stores Output through its output pointer; else 0
  UINT32 Reserved;  // zero
  UINT64 Output;
} NAMEBUFFER_QEMU_FAULT;
static_assert(sizeof(NAMEBUFFER_QEMU_FAULT) == 32, "fault rule");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_FAULT, Status) == 8, "Status");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_FAULT, Writes) == 16, "Writes");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_FAULT, Output) == 24, "Output");

#define NAMEBUFFER_QEMU_BREAKPOINT_RESUME 0  // int3: report, continue after the instruction
#define NAMEBUFFER_QEMU_BREAKPOINT_HALT 1    // int3: report, end the boot ("halted breakpoint")

#define NAMEBUFFER_QEMU_WATCHDOG_AT_TIME 0     // the watchdog comes due at its time only
#define NAMEBUFFER_QEMU_WATCHDOG_AT_SWITCH 1   // as the guest arms the timer to call the entry
#define NAMEBUFFER_QEMU_WATCHDOG_IN_SERVICE 2  // as the guest logs service call WatchdogCall
#define NAMEBUFFER_QEMU_WATCHDOG_AT_RETURN 3   // as the entry has returned to the guest

typedef struct {
  UINT32 Magic;                  // NAMEBUFFER_QEMU_SCENARIO_MAGIC
  UINT32 Version;                // NAMEBUFFER_QEMU_SCENARIO_VERSION
  UINT32 Size;                   // sizeof (NAMEBUFFER_QEMU_SCENARIO); the guest refuses any other
  UINT32 CmosCount;              // entries used in Cmos
  UINT32 FaultCount;             // entries used in Faults, in the order given
  UINT8 SinkPresent;             // 1: an SMM debug sink is installed before the image starts
  UINT8 BreakpointAction;        // NAMEBUFFER_QEMU_BREAKPOINT_*
  UINT8 TscFrequencyHobPresent;  // 1: both HOB lists carry the TSC frequency HOB
  UINT8 HobListPresent;          // 1: the HOB list under the UEFI configuration table
  UINT8 SmmHobListPresent;       // 1: its SMRAM copy under the SMM configuration table
  // 1: after the entry has returned, the guest installs the SMM End-of-DXE protocol in the SMM
  // handle database (notifications registered for it run, on the image's stack), with boot-time
  // memory unmapped but for runtime-services pool, as SMM may reach nothing else from then on.
  UINT8 EndOfDxe;
  // NAMEBUFFER_QEMU_WATCHDOG_*: a moment of the guest's own at which it makes its watchdog due
  // and a timer interrupt pending, so that tests can hold the watchdog's end at that moment.
  UINT8 WatchdogPoint;
  UINT8 WatchdogCall;   // with NAMEBUFFER_QEMU_WATCHDOG_IN_SERVICE: the 1-based service call
  UINT32 SinkMask;      // the sink's error-level mask, when SinkPresent
  UINT64 TscFrequency;  // hertz in the frequency HOB (the emulated default: 2 GHz)
  // The image's CpuDeadLoop as RVAs [start, end), from the link map beside the image; both 0 when
  // unknown. A timer interrupt that finds RIP inside it ends the boot as a dead loop.
  UINT32 DeadLoopStart;
  UINT32 DeadLoopEnd;
  // The guest ends the boot as "halted watchdog" after this long in the image (0: no guest
  // watchdog; the host's wall-clock limit still applies).
  UINT32 WatchdogMilliseconds;
  UINT32 SystemTableRevision;  // EFI_SYSTEM_TABLE.Hdr.Revision; 0: (2 << 16) | 70
  NAMEBUFFER_QEMU_CMOS_BYTE Cmos[NAMEBUFFER_QEMU_MAX_CMOS_BYTES];
  NAMEBUFFER_QEMU_FAULT Faults[NAMEBUFFER_QEMU_MAX_FAULTS];
  // An SMM debug sink that another driver installs during the boot, with SinkMask: right after
  // the SinkAfterNth (1-based) call of service SinkAfterService has returned, before the module
  // sees its status. Not with SinkPresent.
  UINT8 SinkAfterCall;     // 1: install the sink so
  UINT8 SinkAfterService;  // a BOARD_SERVICE
  // With SmmHobListPresent: how many SMM configuration table entries name the HOB list, each
  // pointing at a copy of its own (0: one).
  UINT8 SmmHobListEntries;
  // Bytes past a page boundary at which runtime-services pool blocks start, on pages of their own
  // (CorePoolSetRuntimeLead): 0, on the boundary, or BOARD_RUNTIME_POOL_LEAD.
  UINT8 RuntimePoolLead;
  UINT32 SinkAfterNth;
  // Protocols another driver installed before the module's firmware file is dispatched, each in
  // the SMM handle database on a handle of its own with no interface, in the order given. Only a
  // firmware file's dependency expression can tell; the module itself never looks for them.
  UINT32 InstalledCount;
  UINT32 Reserved2;                                    // zero
  UINT8 Installed[NAMEBUFFER_QEMU_MAX_INSTALLED][16];  // each an EFI_GUID as laid out in memory
} NAMEBUFFER_QEMU_SCENARIO;
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, Magic) == 0x00, "Magic");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, Version) == 0x04, "Version");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, Size) == 0x08, "Size");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, CmosCount) == 0x0C, "CmosCount");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, FaultCount) == 0x10, "FaultCount");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, SinkPresent) == 0x14, "SinkPresent");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, BreakpointAction) == 0x15, "Breakpoint");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, TscFrequencyHobPresent) == 0x16, "Tsc");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, HobListPresent) == 0x17, "HobList");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, SmmHobListPresent) == 0x18, "SmmHob");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, EndOfDxe) == 0x19, "EndOfDxe");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, WatchdogPoint) == 0x1A, "Point");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, WatchdogCall) == 0x1B, "Call");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, SinkMask) == 0x1C, "SinkMask");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, TscFrequency) == 0x20, "TscFrequency");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, DeadLoopStart) == 0x28, "DeadLoop");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, DeadLoopEnd) == 0x2C, "DeadLoopEnd");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, WatchdogMilliseconds) == 0x30, "Dog");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, SystemTableRevision) == 0x34, "Rev");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, Cmos) == 0x38, "Cmos");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, Faults) == 0x138, "Faults");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, SinkAfterCall) == 0x338, "SinkAfter");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, SinkAfterService) == 0x339, "Service");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, SmmHobListEntries) == 0x33A, "Entries");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, RuntimePoolLead) == 0x33B, "Lead");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, SinkAfterNth) == 0x33C, "SinkAfterNth");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, InstalledCount) == 0x340, "Count");
static_assert(__builtin_offsetof(NAMEBUFFER_QEMU_SCENARIO, Installed) == 0x348, "Installed");
static_assert(sizeof(NAMEBUFFER_QEMU_SCENARIO) == 0x448, "scenario blob");

// --- The report, ASCII lines on NAMEBUFFER_QEMU_REPORT_PORT, in this order ---
// Numbers are hex with 0x except VECTOR, TYPE and SIZE (decimal); GUIDs in registry form, upper
// case.
//   namebuffer-qemu 1
//   image BASE SIZE                        where the guest placed the image
//   dispatch FILE DISPATCHED MISSING DEPEX NAME   only for a firmware volume or file: its GUID,
//                                          1 when its SMM dependency expression held (0: the
//                                          entry is never called, and no status or halted line
//                                          follows), the first GUID it asked for that was not
//                                          installed or "-", the expression's bytes and the
//                                          user-interface section's UCS-2 bytes in hex, each "-"
//                                          when the file has none
//   call SERVICE STATUS INJECTED           each platform service call, in order; INJECTED 0/1
//   event breakpoint                       each int3 the module reached
//   event dead_loop                        a timer interrupt found RIP in CpuDeadLoop
//   event sink HEX                         each message written to the SMM debug sink, bytes hex
//   event fault VECTOR RIP ADDRESS ERROR   any other exception; ends the boot (ADDRESS: CR2 for a
//                                          page fault, 0 for the others; ERROR 0 where the
//                                          exception pushes no error code). After End of DXE, a
//                                          page fault (14) at an ADDRESS in the boot arena is
//                                          SMM code reaching boot-time memory: the emulated
//                                          platform's "callout"
//   status 0xSTATUS                        only when the entry returned
//   halted breakpoint|dead_loop|fault|watchdog   only when it did not
//   smram CLOSED LOCKED READ BLOCKED SMMONLY   after the guest closed and locked SMRAM: D_OPEN
//                                          clear and not settable, D_LCK set (0/1), eight bytes
//                                          of the SMI handler read from outside SMM, 1 when they
//                                          are not the handler's, 1 when the module's SMM
//                                          protocol is in the SMM database and not the boot one
//   name_buffer ADDR END FREE DATAZERO     or "name_buffer null", read from outside SMM
//   protocol boot|smm GUID HANDLE INTERFACE   every interface of each database, in database order
//   pool boot TYPE SIZE ADDR               outstanding AllocatePool allocations, allocation order
//   pool smm SIZE ADDR                     outstanding SmmAllocatePool allocations
//   uart com1|com2 DIVISOR LCR IER MCR     read back from the board's UART at the end
//   sink MASK                              or "sink null"
//   end
// Before exit code 2 (NAMEBUFFER_QEMU_EXIT_GUEST_FAILURE) the guest writes one line
//   failure TEXT                           why it could not boot the image (after any lines above)
// The board's BIOS writes its own log to the same port before the guest starts (SeaBIOS does when
// the port reads back 0xE9, isa-debugcon's default): the report begins at its header line.
#define NAMEBUFFER_QEMU_REPORT_HEADER "namebuffer-qemu 1"
#define NAMEBUFFER_QEMU_REPORT_FAILURE "failure"
#define NAMEBUFFER_QEMU_REPORT_END "end"

#endif  // EMULATOR_QEMU_GUEST_PROTOCOL_H_
