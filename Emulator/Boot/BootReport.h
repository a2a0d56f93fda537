// What one boot left behind, as a person or a script checks it.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Emulator/Boot/FaultKind.h"
#include "Emulator/Boot/Service.h"
#include "Emulator/Boot/Targets.h"
#include "Emulator/Machine/AccessLog.h"

// Last: the firmware kit's headers behind the board's define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"

namespace emu {

// The name buffer's size, as the board has it: 64 KiB of runtime-services data.
inline constexpr uint64_t kNameBufferSize = BOARD_NAME_BUFFER_SIZE;

struct NameBufferState {
  uint64_t address;
  uint64_t end_address;   // the 64-bit word at offset 0
  uint64_t free_address;  // the 64-bit word at offset 8
  bool data_zero;         // the bytes from offset 16 to the end are all 0
  friend bool operator==(const NameBufferState&, const NameBufferState&) = default;
};

struct InstalledProtocol {
  std::string guid;  // registry form, upper case
  uint64_t handle;
  uint64_t interface;
  friend bool operator==(const InstalledProtocol&, const InstalledProtocol&) = default;
};

struct PoolBlock {
  uint32_t type;
  uint64_t size;
  uint64_t address;
  friend bool operator==(const PoolBlock&, const PoolBlock&) = default;
};

struct ServiceCallRecord {
  std::string service;
  uint64_t status;
  uint64_t time_ps = 0;  // when the call was made
  // What a reader needs of the arguments, in the call's order: "protocol" (a GUID), "function",
  // "registration", "buffer", "address" (hex strings), "type", "size" (decimal strings). A
  // "function" in the module's code is its place there instead, "Symbol+0x1F" (see CodePlace),
  // so that it reads the same from run to run and on either target.
  std::vector<std::pair<std::string, std::string>> arguments = {};
  uint64_t end_ps = 0;    // when it returned; 0 for a call that did not return
  bool returned = true;   // false: the processor left the call (status is then EFI_ABORTED)
  bool injected = false;  // the status is the fault the scenario injected, not the service's own
  // The address of a "function" written as its place in the module's code.
  std::optional<uint64_t> function_address = {};
  friend bool operator==(const ServiceCallRecord&, const ServiceCallRecord&) = default;
};

// An injected fault as the scenario gave it, and how many calls answered its status.
struct FaultRecord {
  Service service;
  uint64_t status;
  std::optional<unsigned> nth;     // empty: every call
  std::optional<uint64_t> writes;  // empty: the failing call writes nothing
  unsigned fired = 0;              // 0: it never answered a call
  friend bool operator==(const FaultRecord&, const FaultRecord&) = default;
};

// One character on a console's line, from the start of its start bit to the end of its last stop
// bit.
struct SerialByte {
  uint8_t byte;
  uint64_t start_ps;
  uint64_t end_ps;
  bool on_line;  // false: sent during a break or in loop-back mode, so no peer received it
  friend bool operator==(const SerialByte&, const SerialByte&) = default;
};

// A byte written to a console that never reached its line.
struct SerialLoss {
  uint8_t byte;
  uint64_t time_ps;  // when it was refused or discarded
  bool overrun;      // true: written while the FIFO was full; false: discarded by a FIFO reset
  friend bool operator==(const SerialLoss&, const SerialLoss&) = default;
};

// A console UART at the end of the boot.
struct SerialPortState {
  uint64_t base;
  std::string text;  // every byte that went out on the line, in order
  uint16_t divisor;  // 0: never programmed
  uint8_t lcr;
  uint8_t last_fcr;  // FCR cannot be read back: the last value written
  uint8_t ier;
  uint8_t mcr;
  bool fifo_enabled;
  size_t fifo_depth;
  size_t lost_bytes;      // written into a full FIFO, or discarded by a FIFO reset
  size_t bytes_off_line;  // shifted out during a break, so no peer saw them
  // When each byte went out or was lost, as a timeline draws the line. Two boots that leave a port
  // alike compare equal however their bytes were timed (a boot that leaps over polls writes them
  // sooner); compare the vectors themselves to check the times.
  struct Timing {
    std::vector<SerialByte> sent;  // every byte that started transmission, in order
    std::vector<SerialLoss> lost;  // in the order they were lost
    friend bool operator==(const Timing&, const Timing&) { return true; }
  };
  Timing timing = {};
  friend bool operator==(const SerialPortState&, const SerialPortState&) = default;
};

struct SuperIoDeviceState {
  uint8_t activate;  // the activate register as it stands
  uint16_t base;
  uint8_t irq;
  friend bool operator==(const SuperIoDeviceState&, const SuperIoDeviceState&) = default;
};

struct SinkMessage {
  std::string text;
  uint64_t length;
  friend bool operator==(const SinkMessage&, const SinkMessage&) = default;
};

// Where the image target placed the image.
// The values the image keeps in patchable data (namebuffer-patch), read through the map beside it;
// each empty without a map that places it.
struct PatchableValues {
  std::optional<uint64_t> pcie_base;
  std::optional<uint32_t> print_level_override;
  friend bool operator==(const PatchableValues&, const PatchableValues&) = default;
};

struct LoadedImageState {
  std::string path;
  uint64_t base;
  uint64_t size;
  PatchableValues patchable = {};
  friend bool operator==(const LoadedImageState&, const LoadedImageState&) = default;
};

// How the platform's SMM dispatcher treated the firmware file the image came in.
struct DispatchState {
  std::string file;         // the file's GUID, registry form, upper case
  std::string name;         // its user-interface name; empty without one
  std::string expression;   // its SMM dependency expression as text ("TRUE" without one)
  bool dispatched = false;  // the expression held, and the image was loaded and started
  // Why it was not dispatched: the first protocol the expression asked for that was not
  // installed, or that the expression is false with every protocol it names installed.
  std::string reason;
  friend bool operator==(const DispatchState&, const DispatchState&) = default;
};

// How QEMU ran the board, for the QEMU target.
struct QemuRunState {
  std::string accelerator;  // "kvm" or "tcg"
  friend bool operator==(const QemuRunState&, const QemuRunState&) = default;
};

// SMRAM as the QEMU target's board shows it from outside SMM once the guest has closed and
// locked it, before the operating system would start.
struct SmramState {
  bool closed = false;        // D_OPEN clear, and writing it again does not take
  bool locked = false;        // D_LCK set
  uint64_t outside_read = 0;  // eight bytes of the SMI handler as a read from outside finds them
  bool blocked = false;       // they are not the handler's: TSEG answers SMM alone
  bool smm_protocol_only = false;  // the module's SMM protocol in SMM's database, not in boot's
  friend bool operator==(const SmramState&, const SmramState&) = default;
};

// The module's HOB list cache after the run.
struct HobListCacheState {
  std::optional<std::string> cache;  // "boot" or "smm" (into that list), "other", or empty (NULL)
  std::optional<uint64_t> address;   // empty: NULL
  friend bool operator==(const HobListCacheState&, const HobListCacheState&) = default;
};

// The End-of-DXE event, when the platform signalled it.
struct EndOfDxeState {
  unsigned notifications = 0;      // notification functions that ran
  std::vector<uint64_t> statuses;  // what each returned, in order
  friend bool operator==(const EndOfDxeState&, const EndOfDxeState&) = default;
};

// A step of the image entry as the platform saw the module pass it, on the virtual clock: when
// its function was entered and when it returned (empty: not seen, as for a step the boot never
// reached or one it halted in).
struct EntryPhase {
  std::string name;
  std::optional<uint64_t> start_ps;
  std::optional<uint64_t> end_ps;
  friend bool operator==(const EntryPhase&, const EntryPhase&) = default;
};

// A PCI function of the scenario after the run, its registers as software reads them once
// routed to it.
struct PciFunctionState {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint16_t command;
  std::array<uint32_t, 6> bars;  // the six registers at 0x10-0x24
  uint8_t power_state;           // D0 for a function without power management
  std::optional<uint8_t> fcr;    // the last value written to its UART's FCR; empty: none
  friend bool operator==(const PciFunctionState&, const PciFunctionState&) = default;
};

// How a boot that did not return ended: at a breakpoint the scenario halts at, in the dead loop of
// a failed assertion, by a processor fault, by SMM code reaching outside SMRAM, or by the watchdog.
enum class HaltReason { kBreakpoint, kDeadLoop, kFault, kCallout, kWatchdog };

// "breakpoint", "dead_loop", "fault", "callout", "watchdog": as reports write it.
std::string_view HaltName(HaltReason reason);
// The reason a report's word names; empty for a word that names none.
std::optional<HaltReason> HaltNamed(std::string_view name);
// Its name, for a test's or a log's message.
std::ostream& operator<<(std::ostream& out, HaltReason reason);

struct BootReport {
  Target target = Target::kHost;
  std::optional<LoadedImageState> image;  // the image target's placement
  std::optional<QemuRunState> qemu;       // the QEMU target's accelerator
  std::optional<DispatchState> dispatch;  // empty: a bare image, or the host build
  // The image target's accesses as they ran: direct only with the map beside the image.
  std::optional<bool> direct_io;     // empty: not the image target
  std::optional<SmramState> smram;   // the QEMU target's SMRAM after the lock
  std::optional<uint64_t> status;    // empty when the boot did not return
  std::optional<HaltReason> halted;  // empty when the boot returned
  std::string halt_detail;           // e.g. the signal of a processor exception
  std::optional<NameBufferState> name_buffer;
  std::vector<InstalledProtocol> boot_protocols;
  std::vector<InstalledProtocol> smm_protocols;
  std::vector<PoolBlock> boot_pool;
  std::vector<PoolBlock> smm_pool;
  std::vector<ServiceCallRecord> service_calls;
  std::vector<FaultRecord> faults;             // the scenario's, in its order
  std::vector<std::string> smm_notifications;  // protocol GUIDs with an active notification
  double time_us = 0.0;
  std::vector<Access> trace;
  std::vector<Event> events;
  std::vector<uint8_t> post_codes;
  std::vector<PciFunctionState> pci;  // the scenario's PCI functions after the run, in its order

  std::optional<SerialPortState> com1;  // empty: nothing decodes there (absent)
  std::optional<SerialPortState> com2;
  SuperIoDeviceState superio_ld2{};
  SuperIoDeviceState superio_ld3{};
  std::optional<std::vector<SinkMessage>> sink;  // empty: no sink installed
  std::optional<HobListCacheState> hob_list;     // empty: the cache could not be read
  std::optional<EndOfDxeState> end_of_dxe;
  // When the image entry returned (empty when it did not): where End of DXE begins.
  std::optional<uint64_t> entry_returned_ps;  // empty: End of DXE was not signalled
  // The image entry's steps in the order it takes them; empty: they were not watched (a run of
  // many boots, or a target that cannot watch them).
  std::optional<std::vector<EntryPhase>> entry_phases;
};

}  // namespace emu
