// What one boot looks like: the platform's settings, presets and injected faults, as a test or the
// runner's command line describes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Boot/Service.h"
#include "Emulator/Boot/Targets.h"
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Machine/Machine.h"
#include "Emulator/Services/HobList.h"

namespace emu {

// One HOB list of the platform: the default platform's, none at all (no configuration table entry
// for it), or a list described HOB by HOB (a damaged one included).
struct HobListSetting {
  enum class Kind { kDefault, kNone, kDescribed };
  Kind kind = Kind::kDefault;
  std::vector<HobSpec> hobs;  // kDescribed
};

struct ServiceFault {
  Service service;
  uint64_t status;              // an EFI_STATUS
  std::optional<unsigned> nth;  // 1-based; empty: every call
  // What the failing call stores through its output pointer before it answers the error (only a
  // service with one: CoreFaultWritesOutput); empty: it writes nothing.
  std::optional<uint64_t> writes = {};
};

// What earlier firmware left in a UART, or that nothing decodes there.
struct UartPreset {
  // kStuck: at reset, with a transmitter that never empties. kSending: as kProgrammed, with its
  // last byte still shifting out when the boot starts (LSR reads THRE set, TEMT clear).
  enum class Kind { kReset, kAbsent, kProgrammed, kStuck, kSending };
  Kind kind = Kind::kReset;
  uint32_t baud = 115200;  // kProgrammed, kSending: rate left in the divisor latch
  uint8_t lcr = 0x03;      // kProgrammed, kSending: line control left behind
  // The part: with FIFOs, without (IIR bits 7:6 read 0), or an early FIFO part (bit 7 alone).
  enum class Model { k16550, k16450, k16550Early };
  Model model = Model::k16550;
  uint8_t last_byte = '\n';  // kSending: the byte in the shift register, first in the transcript
};

struct SuperIoPreset {
  uint8_t logical_device;
  uint8_t reg;
  uint8_t value;
};

// A BAR of a PCI function of the scenario.
struct PciBarSpec {
  unsigned index = 0;  // 0-5; a 64-bit BAR takes index + 1 too
  enum class Kind { kIo, kMemory, kMemory64 };
  Kind kind = Kind::kIo;
  uint32_t size = 8;
  uint64_t value = 0;  // as programmed at reset; 0 is empty
};

// A PCI function in addition to the platform's own host bridge at 0:00.0. It is a PCI-to-PCI
// bridge (header type 1) when its reset registers include register 0x0E with the value 1 or any
// bus number or window register of a bridge (0x18-0x1A, 0x1C, 0x1D, 0x20-0x2F, 0x30-0x33).
struct PciFunctionSpec {
  PciFunction address;                       // segment 0
  std::map<uint16_t, uint32_t> registers;    // at reset: a value up to 0xFF is a byte, up to
                                             // 0xFFFF a 16-bit word, else 32 bits (little-endian)
  std::optional<uint16_t> power_management;  // offset of its PMCSR, if it has one
  uint8_t power_state = 0;                   // D0-D3 at reset
  // PMCSR bit 3: clear, leaving D3hot resets the function's command register, BARs and windows.
  bool no_soft_reset = true;
  // A bridge's I/O window: 32-bit decode, or 16 (address bits 15:12 alone, no upper registers).
  unsigned io_decode = 32;
  std::vector<PciBarSpec> bars;
  std::optional<unsigned> uart;  // the BAR a 16550 answers behind
  uint32_t uart_stride = 1;      // bytes between the 16550's registers
};

enum class BreakpointAction { kResume, kHalt };

// An SMM debug sink that another driver installs during the boot: right after the nth call
// (1-based) of `service` has returned, before the module sees that call's status.
struct SinkAfterCall {
  Service service;
  unsigned nth = 1;
  uint32_t mask = 0;
};

struct Scenario {
  MachineSettings machine;
  std::vector<ServiceFault> faults;

  // Serial console hardware.
  std::map<uint8_t, uint8_t> cmos;  // CMOS bytes before the boot
  std::vector<SuperIoPreset> superio;
  UartPreset com1;
  UartPreset com2;
  uint8_t platform_marker = 0;       // PCI bus 0, device 0, function 0, register 0xFC
  std::vector<PciFunctionSpec> pci;  // configuration space requests are routed through bridges

  // Reporting.
  std::optional<uint32_t> sink_mask;  // an SMM debug sink installed before the image starts
  std::optional<SinkAfterCall> sink_after_call;  // or one installed later; not both
  BreakpointAction breakpoint = BreakpointAction::kResume;
  // Watch the image entry pass its steps (the report's entry_phases), at the cost of a few
  // breakpoints and the system calls that write them: a run's setting, as a trace is, for a
  // single boot and not for boots by the thousand.
  bool watch_entry_phases = false;

  // Firmware hand-off. The default lists hold the timer library's frequency HOB with this value,
  // in hertz (the emulated TSC's rate), or leave it out when empty.
  std::optional<uint64_t> tsc_frequency_hob = 2'000'000'000;
  HobListSetting hob_list;      // the boot-time list, under the UEFI configuration table
  HobListSetting smm_hob_list;  // its SMRAM copy, under the SMM configuration table
  // The SMM configuration table's entries in order ("hob_list": the SMM HOB list's entry; a name
  // twice puts its GUID twice). Empty: the HOB list's entry alone, when there is a list.
  std::optional<std::vector<std::string>> smm_configuration_table;
  // Protocols another driver installed in the SMM handle database before the module is
  // dispatched (registry-form GUIDs, each on a handle of its own with a NULL interface), which a
  // firmware file's dependency expression can ask for.
  std::vector<std::string> installed_before_dispatch;
  // After the image entry has returned, install the SMM End-of-DXE protocol in the SMM handle
  // database, so that the notifications registered for it run, in SMM.
  bool end_of_dxe = false;
  // The ACPI PM timer's 24-bit count when the image entry is called.
  uint32_t pm_timer_start = 0;
  // Virtual time after which the boot is ended as waiting for ever; empty: the machine's default.
  std::optional<uint64_t> watchdog_us;
  // Real time one boot may take, in milliseconds: the image's boot ends "watchdog" past it (the
  // platform's default when unset); QEMU's board gets it on top of its start-up allowance.
  std::optional<uint64_t> wall_limit_ms;
  uint32_t system_table_revision = (2 << 16) | 70;

  // Which build of the module boots, and where (Emulator/Boot/Targets.h).
  using Target = emu::Target;
  Target target = Target::kHost;
  // The host build of the module to boot; empty: the default NameBuffer module.
  std::string module_path;
  // The image to boot on the image and QEMU targets; empty: this tree's NameBuffer.efi.
  std::string image_path;
  // Where the platform decodes its PCI Express configuration window.
  uint64_t pcie_window = 0x80000000;
  // What the processor answers to a read of CR4 (bit 23: control-flow enforcement).
  uint64_t cr4 = 0;
  // The image target's accesses: each trapped as it happens (the default, which checks the
  // image's own instructions), or its lowest access routines sent straight to the machine, for
  // boots by the thousand. Direct access needs the map beside the image: kDirect refuses an image
  // without one (std::invalid_argument), kDirectWhereMapped traps that image's accesses instead,
  // and the report says which ran.
  enum class ImageIo { kTrapped, kDirect, kDirectWhereMapped };
  ImageIo image_io = ImageIo::kTrapped;
  // Where runtime-services pool blocks start, in both pools: on a page boundary, or
  // BOARD_RUNTIME_POOL_LEAD bytes past one (8-byte aligned only, all UEFI's AllocatePool
  // promises), still on pages of their own.
  enum class RuntimePoolAlignment { kPage, kEightBytes };
  RuntimePoolAlignment runtime_pool_alignment = RuntimePoolAlignment::kPage;
};

// Whether `scenario` sets `setting` away from what every target takes. Only the board's settings
// are the scenario's; the run's own (a trace, a timeline, leaping over polls, repeated boots) are
// the runner's to check, so this is false for them.
bool ScenarioSets(const Scenario& scenario, Setting setting);

// The module and the image this tree builds, for scenarios that name none.
std::string DefaultModulePath();
std::string DefaultImagePath();

}  // namespace emu
