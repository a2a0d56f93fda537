// One function per section; a new part of the report adds a section function and one call.
#include "Tools/namebuffer-run/TextReport.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Core/Board.h"
#include "Emulator/Devices/Uart16550.h"
#include "Tools/namebuffer-run/ConsoleText.h"
#include "Tools/namebuffer-run/Durations.h"
#include "Tools/namebuffer-run/ExitStatus.h"
#include "Tools/namebuffer-run/FaultNotes.h"
#include "Tools/namebuffer-run/Hex.h"
#include "Tools/namebuffer-run/Numbers.h"
#include "Tools/namebuffer-run/RegisterNames.h"
#include "Tools/namebuffer-run/StatusCodes.h"

namespace runner {
namespace {

struct KnownGuid {
  std::string_view guid;
  std::string_view name;
};

// The protocols a run of this module is about: its own two, and the platform's that it uses.
constexpr std::array<KnownGuid, 6> kKnownGuids = {{
    {"5F419531-7DFB-4FC3-A6DE-38391CB8EA95", "gRasGlobalDataNameProtocolGuid"},
    {"34FB30A8-ABA6-4654-939E-35B0B265A9D8", "gMmRasGlobalDataNameProtocolGuid"},
    {"F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191", "gEfiSmmBase2ProtocolGuid"},
    {"C2702B74-800C-4131-8746-8FB5B89CE4AC", "gEfiSmmAccess2ProtocolGuid"},
    {"FF40BF78-E502-40F7-86FF-81CA10D9FEED", "gSmmDebugSinkProtocolGuid"},
    {"24E70042-D5C5-4260-8C39-0AD3AA32E93D", "gEfiSmmEndOfDxeProtocolGuid"},
}};

using emu::kNameBufferSize;

// The comparison is by exact text, so a GUID is recognised only in the table's form: upper-case
// hex with hyphens and no braces. An unknown one gives an empty view, and the callers then print
// the GUID alone.
std::string_view GuidName(std::string_view guid) {
  for (const KnownGuid& known : kKnownGuids) {
    if (known.guid == guid) return known.name;
  }
  return {};
}

// A time right-aligned in a column of `width` characters as a terminal shows them: "µ" is two
// bytes of UTF-8 but one character.
std::string TimeColumn(uint64_t picoseconds, size_t width = 12) {
  const std::string time = ReadableDuration(picoseconds);
  size_t shown = 0;
  for (const char ch : time) shown += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
  return std::string(shown < width ? width - shown : 0, ' ') + time;
}

// UEFI's EFI_BUFFER_TOO_SMALL: the answer that hands a caller the size it must allocate.
constexpr uint64_t kBufferTooSmall = 0x8000000000000005ULL;

// An I/O port in the four hex digits of x86's port space: 0x03F8.
std::string PortNumber(uint64_t port) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%04" PRIX64, port);
  return text;
}

// The watchdog's event as it fires on the platform: which access kept the boot waiting, from
// its fields (the event's own text repeats the time and writes the port in 16 digits).
std::optional<std::string> WatchdogAccess(const emu::Event& event) {
  std::optional<std::string> space;
  std::optional<uint64_t> address;
  for (const auto& [name, value] : event.fields) {
    if (name == "space") space = value;
    if (name == "address") address = ParseUnsigned(value);
  }
  if (!space || !address) return std::nullopt;
  const bool io = *space == "io";
  const bool write = event.detail.starts_with("still writing");
  std::string text = std::string("still ") + (write ? "writing " : "reading ") +
                     (io ? "port " + PortNumber(*address) : "address " + Hex64(*address));
  emu::Access access{};
  access.space = io ? emu::Space::kIo : emu::Space::kMmio;
  access.write = write;
  access.width = 8;
  access.address = *address;
  if (const std::string name = RegisterNamer().Name(access); !name.empty()) {
    text += " (" + name + ")";
  }
  return text;
}

// An event's text for the readable report.
std::string EventDetail(const emu::Event& event) {
  if (event.kind == "watchdog") {
    if (const std::optional<std::string> access = WatchdogAccess(event)) return *access;
  }
  return Escaped(event.detail);
}

const emu::Event* WatchdogEvent(const emu::BootReport& report) {
  for (const emu::Event& event : report.events) {
    if (event.kind == "watchdog") return &event;
  }
  return nullptr;
}

// "halted at a breakpoint", as the end of "the boot ...".
std::string HaltDescription(const emu::BootReport& report) {
  std::string text;
  switch (*report.halted) {
    case emu::HaltReason::kBreakpoint:
      text = "halted at a breakpoint";
      break;
    case emu::HaltReason::kDeadLoop:
      text = "halted in the dead loop";
      break;
    case emu::HaltReason::kFault:
      text = "halted by a processor fault";
      break;
    case emu::HaltReason::kCallout:
      text = "halted at an SMM callout";
      break;
    case emu::HaltReason::kWatchdog:
      text = "halted by the watchdog";
      if (const emu::Event* event = WatchdogEvent(report)) {
        if (const std::optional<std::string> access = WatchdogAccess(*event)) {
          return text + ": " + *access;
        }
      }
      break;
  }
  if (!report.halt_detail.empty()) text += ": " + report.halt_detail;
  return text;
}

// The settings namebuffer-patch changes, as the image holds them: "; PCI Express base
// 0x0000000080000000, print-level override 0x00000000 (CMOS decides)"; nothing without a map.
std::string PatchableText(const emu::PatchableValues& values) {
  std::string text;
  if (values.pcie_base) text += "PCI Express base " + Hex64(*values.pcie_base);
  if (values.print_level_override) {
    if (!text.empty()) text += ", ";
    text += "print-level override " + emu::ShortHexText(*values.print_level_override, 8);
    if (*values.print_level_override == 0) text += " (CMOS decides)";
  }
  return text.empty() ? text : "; " + text;
}

void WriteStatus(std::ostream& out, const emu::BootReport& report, const RunContext& context) {
  // A target without virtual time has none to tell.
  const bool timed = emu::Reports(report.target, emu::ReportField::kVirtualTime);
  const std::string after =
      timed ? " after " + ReadableMicroseconds(report.time_us) + " of virtual time" : "";
  if (report.dispatch && !report.dispatch->dispatched) {
    out << "Status         none: the image was not dispatched\n";
    out << "Ended          before the image entry" << after << "\n";
  } else if (report.status.has_value()) {
    out << "Status         " << StatusName(*report.status) << " (" << Hex64(*report.status)
        << (IsErrorStatus(*report.status) ? ", an error" : "") << ")\n";
    out << "Ended          the image entry returned" << after << "\n";
  } else {
    out << "Status         none: the boot did not return\n";
    out << "Ended          " << HaltDescription(report) << (timed ? "," : "") << after << "\n";
  }
  if (report.target == emu::Target::kQemu) {
    out << "Target         qemu: image " << (report.image ? report.image->path : "?")
        << " on QEMU's q35 board";
    if (report.qemu) {
      out << (report.qemu->accelerator == "kvm" ? " under KVM" : " under TCG (no KVM)");
    }
    if (report.image) {
      out << ", loaded at " << Hex64(report.image->base) << " (" << report.image->size << " bytes)"
          << PatchableText(report.image->patchable);
    }
    out << "\n";
    return;
  }
  if (report.image.has_value()) {
    out << "Target         image " << report.image->path << ", loaded at "
        << Hex64(report.image->base) << " (" << report.image->size << " bytes), its accesses "
        << (report.direct_io.value_or(false) ? "sent to the machine directly" : "trapped")
        << PatchableText(report.image->patchable) << "\n";
  } else if (!context.module_path.empty()) {
    out << "Target         host build of the module " << context.module_path << "\n";
  } else {
    out << "Target         host build of the module (this tree's)\n";
  }
  if (report.dispatch) {
    const emu::DispatchState& dispatch = *report.dispatch;
    out << "Dispatch       SMM file " << dispatch.file
        << (dispatch.name.empty() ? "" : " (" + dispatch.name + ")") << ", depending on "
        << dispatch.expression << ": "
        << (dispatch.dispatched ? "dispatched" : "not dispatched, " + dispatch.reason) << "\n";
  }
}

void WriteNameBuffer(std::ostream& out, const emu::BootReport& report) {
  if (!report.name_buffer.has_value()) {
    out << "Name buffer    none\n";
    return;
  }
  const emu::NameBufferState& buffer = *report.name_buffer;
  out << "Name buffer    " << Hex64(buffer.address) << ", " << kNameBufferSize << " bytes\n";
  // The end is expected exactly one buffer size past the start: a buffer at 0x10000 should end at
  // 0x20000. The note spells the size out as text, so it has to change together with
  // kNameBufferSize.
  out << "  end          " << Hex64(buffer.end_address)
      << (buffer.end_address == buffer.address + kNameBufferSize ? "" : "  (not address + 0x10000)")
      << "\n";
  // The first 16 bytes lie before the data, so a free address of start + 16 means that no name has
  // been taken yet. The zero check on the next line begins at the same offset.
  out << "  free         " << Hex64(buffer.free_address)
      << (buffer.free_address == buffer.address + 16 ? "" : "  (not address + 16)") << "\n";
  out << "  data         " << (buffer.data_zero ? "all zero" : "NOT all zero")
      << " from offset 16\n";
}

void WriteProtocols(std::ostream& out, std::string_view title,
                    const std::vector<emu::InstalledProtocol>& protocols) {
  out << title << " (" << protocols.size() << ")\n";
  for (const emu::InstalledProtocol& protocol : protocols) {
    out << "  " << protocol.guid << "  handle " << Hex64(protocol.handle) << "  interface "
        << Hex64(protocol.interface);
    if (std::string_view name = GuidName(protocol.guid); !name.empty()) out << "  " << name;
    out << "\n";
  }
}

void WritePool(std::ostream& out, const emu::BootReport& report) {
  out << "Boot pool      " << report.boot_pool.size() << " allocation(s) not freed\n";
  for (const emu::PoolBlock& block : report.boot_pool) {
    // The number is always printed and the name only when UEFI defines one, so a block with an
    // unusual type still shows which type it was given.
    std::string_view type = MemoryTypeName(block.type);
    out << "  " << Hex64(block.address) << "  " << block.size << " bytes  type " << block.type;
    if (!type.empty()) out << " (" << type << ")";
    out << "\n";
  }
  out << "SMM pool       " << report.smm_pool.size() << " allocation(s) not freed\n";
  for (const emu::PoolBlock& block : report.smm_pool) {
    out << "  " << Hex64(block.address) << "  " << block.size << " bytes\n";
  }
}

// The module asks SMM Access2 for the SMRAM map's size by calling GetCapabilities with no room
// first (PI, volume 4): the first call's EFI_BUFFER_TOO_SMALL is that question answered, not a
// fault. An injected one is a fault all the same.
bool IsSizeQuery(const emu::BootReport& report, size_t index) {
  const emu::ServiceCallRecord& call = report.service_calls[index];
  if (call.service != "GetCapabilities" || call.status != kBufferTooSmall || call.injected) {
    return false;
  }
  for (size_t before = 0; before < index; ++before) {
    if (report.service_calls[before].service == call.service) return false;
  }
  return true;
}

// "Buffer Too Small (expected: ...)" where the answer is the normal one.
std::string Answer(const emu::BootReport& report, size_t index) {
  std::string text = StatusName(report.service_calls[index].status);
  if (IsSizeQuery(report, index)) {
    text += " (expected: the first call asks for the SMRAM map's size)";
  }
  return text;
}

// Only the calls that did not answer EFI_SUCCESS: those are the ones that explain a failed run.
void WriteServiceCalls(std::ostream& out, const emu::BootReport& report) {
  out << "Service calls  " << report.service_calls.size();
  std::string unsuccessful;
  for (size_t index = 0; index < report.service_calls.size(); ++index) {
    const emu::ServiceCallRecord& call = report.service_calls[index];
    if (call.status == 0) continue;
    unsuccessful += unsuccessful.empty() ? "" : ", ";
    unsuccessful += call.service + " answered " + Answer(report, index);
  }
  if (!unsuccessful.empty()) out << "; " << unsuccessful;
  out << "\n";
}

// Each injected fault, and for one that answered no call, why: a boot that succeeded with a fault
// that never fired tested nothing of it.
void WriteFaults(std::ostream& out, const emu::BootReport& report) {
  if (report.faults.empty()) return;
  out << "Faults         " << report.faults.size() << " injected\n";
  for (const emu::FaultRecord& fault : report.faults) {
    out << "  " << FaultDescription(fault) << ": ";
    if (fault.fired > 0) {
      out << "fired on " << fault.fired << " call" << (fault.fired == 1 ? "" : "s") << "\n";
    } else {
      out << NeverFiredNote(fault, report) << "\n";
    }
  }
}

// "type 6 (EfiRuntimeServicesData)", "protocol 24E7... (gEfiSmmEndOfDxeProtocolGuid)".
std::string Argument(const std::string& name, const std::string& text) {
  std::string shown = name + " " + text;
  if (name == "type") {
    // The limit keeps the value within 32 bits, so the cast below loses nothing. Text that does
    // not parse gets no name and is shown unchanged.
    const std::optional<uint64_t> type = ParseUnsigned(text, 0xFFFFFFFF);
    const std::string_view type_name =
        type ? MemoryTypeName(static_cast<uint32_t>(*type)) : std::string_view();
    if (!type_name.empty()) shown += " (" + std::string(type_name) + ")";
  } else if (name == "function" && text == Hex64(0)) {
    // The test is on the text, so it holds only while the recorded argument is spelled the way
    // Hex64 writes zero. A null function in a notification request withdraws the earlier
    // registration.
    shown += " (a cancellation)";
  } else if (const std::string_view guid = GuidName(text); !guid.empty()) {
    shown += " (" + std::string(guid) + ")";
  }
  return shown;
}

// Every call, as --trace asks for every step of the boot.
void WriteEveryServiceCall(std::ostream& out, const emu::BootReport& report) {
  for (size_t index = 0; index < report.service_calls.size(); ++index) {
    const emu::ServiceCallRecord& call = report.service_calls[index];
    out << "  " << TimeColumn(call.time_ps) << "  " << call.service << "(";
    for (size_t i = 0; i < call.arguments.size(); ++i) {
      const auto& [name, text] = call.arguments[i];
      out << (i == 0 ? "" : ", ") << Argument(name, text);
      // Where this run placed it, beside the place in the module's code that holds it.
      if (name == "function" && call.function_address) {
        out << " at " << Hex64(*call.function_address);
      }
    }
    out << ") answered " << Answer(report, index) << "\n";
  }
}

// Which list the module's HOB list cache points into when the run ends.
void WriteHobListCache(std::ostream& out, const emu::BootReport& report) {
  out << "HOB list       ";
  // Three cases are kept apart: the cache was not read, it was read and holds NULL, or it holds an
  // address that is then placed in a list.
  if (!report.hob_list.has_value()) {
    out << "cache not read\n";
    return;
  }
  const emu::HobListCacheState& cache = *report.hob_list;
  if (!cache.address.has_value()) {
    out << "cache empty (NULL)\n";
    return;
  }
  // value_or returns a new string here, and binding it to a const reference keeps it alive until
  // the function ends. An absent value becomes empty text and so reads as "in neither list".
  const std::string& into = cache.cache.value_or("");
  out << "cache at " << Hex64(*cache.address)
      << (into == "boot"  ? ", in the boot-time list"
          : into == "smm" ? ", in the SMRAM list"
                          : ", in neither list")
      << "\n";
}

void WriteEndOfDxe(std::ostream& out, const emu::BootReport& report) {
  out << "End of DXE     ";
  if (!report.end_of_dxe.has_value()) {
    out << "not signalled\n";
    return;
  }
  out << "signalled; " << report.end_of_dxe->notifications << " notification(s) ran";
  for (size_t i = 0; i < report.end_of_dxe->statuses.size(); ++i) {
    out << (i == 0 ? ", answering " : ", ") << StatusName(report.end_of_dxe->statuses[i]);
  }
  out << "\n";
}

// "115200 8N1, FIFO on", and whatever else a person checking the line would want to know.
std::string PortSettings(const emu::SerialPortState& port) {
  std::string text;
  if (port.divisor == 0) {
    text = "divisor 0 (never programmed)";
  } else if (UART_BAUD_AT_DIVISOR_ONE % port.divisor == 0) {
    text = std::to_string(UartBaudOf(port.divisor));
  } else {
    char rate[48];
    std::snprintf(rate, sizeof(rate), "%.1f (divisor %u)",
                  static_cast<double>(UART_BAUD_AT_DIVISOR_ONE) / port.divisor, port.divisor);
    text = rate;
  }
  text += " " + FrameFormat(port.lcr);
  // A port read back from a board (fifo_depth 0) cannot say: FCR is write-only.
  if (port.fifo_depth != 0) text += port.fifo_enabled ? ", FIFO on" : ", FIFO off";
  if (port.fifo_enabled && port.fifo_depth != 16) {
    text += " (" + std::to_string(port.fifo_depth) + " bytes)";
  }
  if ((port.lcr & UART_LCR_DLAB) != 0) text += ", DLAB left set";
  if ((port.lcr & UART_LCR_SET_BREAK) != 0) text += ", break on";
  if (port.lost_bytes != 0) text += ", " + std::to_string(port.lost_bytes) + " byte(s) lost";
  if (port.bytes_off_line != 0) {
    text += ", " + std::to_string(port.bytes_off_line) + " byte(s) sent during a break";
  }
  return text;
}

void WriteTranscript(std::ostream& out, std::string_view bytes) {
  for (const std::string& line : TerminalLines(bytes)) {
    // An empty line gets no indent, so the report has no lines made only of spaces.
    out << (line.empty() ? "" : "  ") << line << "\n";
  }
}

// One line of settings per port, then what it sent as a terminal on it would show it. The module
// writes the same text to both consoles, so COM2 only names a copy of COM1's.
void WriteSerialPort(std::ostream& out, const BOARD_LEGACY_CONSOLE& console,
                     const std::optional<emu::SerialPortState>& port,
                     const std::optional<emu::SerialPortState>& com1) {
  out << console.Name << "           ";
  if (!port.has_value()) {
    out << "absent (nothing decodes at " << PortNumber(console.Base) << ")\n";
    return;
  }
  out << PortNumber(port->base) << " " << PortSettings(*port) << "; ";
  if (port->text.empty()) {
    out << "nothing sent\n";
  } else if (com1.has_value() && com1->text == port->text) {
    out << "sent the same " << port->text.size() << " bytes as "
        << gBoardLegacyConsoles[BOARD_COM1].Name << "\n";
  } else {
    out << "sent " << port->text.size() << " bytes:\n";
    WriteTranscript(out, port->text);
  }
}

std::string SuperIoDevice(const emu::SuperIoDeviceState& device) {
  std::string text = (device.activate & 0x01) != 0 ? "active" : "inactive";
  if (device.activate > 0x01) {
    char value[16];
    std::snprintf(value, sizeof(value), " (0x%02X)", device.activate);
    text += value;
  }
  return text + ", base " + PortNumber(device.base) + ", IRQ " + std::to_string(device.irq);
}

// "LD3 (COM1) active, base 0x3F8, IRQ 4".
std::string SuperIoConsole(const BOARD_LEGACY_CONSOLE& console,
                           const emu::SuperIoDeviceState& device) {
  return "LD" + std::to_string(console.LogicalDevice) + " (" + std::string(console.Name) + ") " +
         SuperIoDevice(device);
}

void WriteSerialConsole(std::ostream& out, const emu::BootReport& report) {
  WriteSerialPort(out, gBoardLegacyConsoles[BOARD_COM1], report.com1, std::nullopt);
  WriteSerialPort(out, gBoardLegacyConsoles[BOARD_COM2], report.com2, report.com1);
  if (!emu::Reports(report.target, emu::ReportField::kSuperIo)) return;
  out << "Super I/O      " << SuperIoConsole(gBoardLegacyConsoles[BOARD_COM2], report.superio_ld2)
      << "; " << SuperIoConsole(gBoardLegacyConsoles[BOARD_COM1], report.superio_ld3) << "\n";
}

void WriteSink(std::ostream& out, const emu::BootReport& report) {
  // An absent sink leaves the section out altogether, while a sink that received nothing is still
  // reported, with 0 messages.
  if (!report.sink.has_value()) return;
  // Each message is one DEBUG call's text; together they read like a console (the events give
  // them one by one).
  std::string text;
  // The texts are joined before they are split into lines, because one line on the console may be
  // built by several DEBUG calls.
  for (const emu::SinkMessage& message : *report.sink) text += message.text;
  out << "Debug sink     " << report.sink->size() << " message(s)";
  if (text.empty()) {
    out << "\n";
    return;
  }
  out << ", " << text.size() << " bytes:\n";
  WriteTranscript(out, text);
}

void WritePostCodesAndEvents(std::ostream& out, const emu::BootReport& report) {
  if (!report.post_codes.empty()) {
    out << "POST codes     ";
    for (size_t i = 0; i < report.post_codes.size(); ++i) {
      char text[8];
      std::snprintf(text, sizeof(text), "%s0x%02X", i == 0 ? "" : " ", report.post_codes[i]);
      out << text;
    }
    out << "\n";
  }
  if (!report.events.empty()) {
    out << "Events         " << report.events.size() << "\n";
    for (const emu::Event& event : report.events) {
      const bool timed = emu::Reports(report.target, emu::ReportField::kVirtualTime);
      out << "  " << (timed ? ReadableDuration(event.time_ps) + "  " : "") << event.kind;
      if (!event.detail.empty()) out << ": " << EventDetail(event);
      out << "\n";
    }
  }
}

std::string TraceLine(const emu::Access& access, const std::string& name) {
  char text[160];
  // The value with as many hex digits as the access is wide: 0x07 for a byte, 0x0000 for a word;
  // a port in the four digits of the port space.
  std::snprintf(text, sizeof(text), "  %s  %-4s  %c %2u  0x%0*" PRIX64 "  0x%0*" PRIX64 "%s%s%s",
                TimeColumn(access.time_ps).c_str(), access.space == emu::Space::kIo ? "io" : "mmio",
                access.write ? 'w' : 'r', access.width, access.space == emu::Space::kIo ? 4 : 8,
                access.address, static_cast<int>(access.width / 4), access.value,
                name.empty() ? "" : "  ", name.c_str(),
                access.claimed ? "" : "  (nothing decodes here)");
  return text;
}

// The same access again: the same register, direction and value, whenever it came.
bool SameAccess(const emu::Access& a, const emu::Access& b) {
  return a.space == b.space && a.write == b.write && a.width == b.width && a.address == b.address &&
         a.value == b.value && a.claimed == b.claimed;
}

// A poll repeats one access thousands of times: the first is shown, then how many times it came
// again and when the last of them came, which says how long the poll lasted. The access that
// ended the poll (the status that changed) follows on a line of its own.
void WriteTrace(std::ostream& out, const emu::BootReport& report, const RunContext& context) {
  out << "Trace          " << report.trace.size() << " access(es)\n";
  RegisterNamer namer(context.pcie_window);
  const std::vector<emu::Access>& trace = report.trace;
  for (size_t first = 0; first < trace.size();) {
    const std::string name = namer.Name(trace[first]);
    size_t end = first + 1;
    while (end < trace.size() && SameAccess(trace[end], trace[first])) {
      namer.Name(trace[end]);  // the same access leaves the namer's state as it was
      ++end;
    }
    out << TraceLine(trace[first], name) << "\n";
    const size_t again = end - first - 1;
    if (again == 1) out << TraceLine(trace[end - 1], name) << "\n";
    if (again >= 2) {
      out << "                 ... repeated " << again << " times, the last at "
          << ReadableDuration(trace[end - 1].time_ps) << "\n";
    }
    first = end;
  }
}

// "published at 0x40001000" when both protocols carry the buffer, as the module promises.
std::string NameBufferOutcome(const emu::BootReport& report) {
  if (!report.name_buffer) return "no name buffer";
  const uint64_t address = report.name_buffer->address;
  auto carries = [address](const std::vector<emu::InstalledProtocol>& protocols,
                           std::string_view guid) {
    return std::any_of(protocols.begin(), protocols.end(),
                       [&](const emu::InstalledProtocol& protocol) {
                         return protocol.guid == guid && protocol.interface == address;
                       });
  };
  const bool boot = carries(report.boot_protocols, kKnownGuids[0].guid);
  const bool smm = carries(report.smm_protocols, kKnownGuids[1].guid);
  char at[24];
  std::snprintf(at, sizeof(at), "0x%" PRIX64, address);
  const std::string buffer =
      std::string("name buffer ") + (boot && smm ? "published " : "") + "at " + at;
  if (boot && smm) return buffer;
  if (boot) return buffer + " published in boot services only";
  if (smm) return buffer + " published in SMM only";
  return buffer + " not published";
}

}  // namespace

std::string SummaryLine(const emu::BootReport& report) {
  const ExitStatus exit = ExitStatusFor(report);
  std::string line;
  if (report.dispatch && !report.dispatch->dispatched) {
    line = "FAILED  not dispatched";
  } else if (report.status) {
    line = (exit == kExitNotAnError ? "PASSED  " : "FAILED  ") + StatusMacroName(*report.status);
  } else {
    line = "HALTED  " + std::string(report.halted ? emu::HaltName(*report.halted) : "no status");
  }
  return line + ", " + NameBufferOutcome(report) + ", exit " + std::to_string(exit);
}

void WriteTextReport(std::ostream& out, const emu::BootReport& report, const OutputOptions& output,
                     const RunContext& context) {
  WriteStatus(out, report, context);
  WriteNameBuffer(out, report);
  WriteProtocols(out, "Boot protocols", report.boot_protocols);
  WriteProtocols(out, "SMM protocols ", report.smm_protocols);
  WritePool(out, report);
  WriteServiceCalls(out, report);
  WriteFaults(out, report);
  if (output.trace) WriteEveryServiceCall(out, report);
  if (emu::Reports(report.target, emu::ReportField::kHobListCache)) WriteHobListCache(out, report);
  if (emu::Reports(report.target, emu::ReportField::kEndOfDxe)) WriteEndOfDxe(out, report);
  WriteSerialConsole(out, report);
  WritePostCodesAndEvents(out, report);
  WriteSink(out, report);
  if (output.trace) WriteTrace(out, report, context);
  if (context.boots) {
    out << "Boots          " << context.boots->count << ", " << context.boots->per_second
        << " per second (the report is the last boot's)\n";
  }
  out << SummaryLine(report) << "\n";
}

}  // namespace runner
