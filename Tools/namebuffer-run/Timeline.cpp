// The timeline's tracks, read off one boot report; one function per track group.
#include "Tools/namebuffer-run/Timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "Tools/namebuffer-run/ConsoleMessages.h"
#include "Tools/namebuffer-run/ConsoleText.h"
#include "Tools/namebuffer-run/Hex.h"
#include "Tools/namebuffer-run/StatusCodes.h"

// Last: the firmware kit's headers behind them define IN, OUT, CONST and NULL.
#include "Emulator/Core/Board.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Devices/Cmos.h"
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Devices/SuperIo.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"
#include "Emulator/Services/HexText.h"

namespace runner {
namespace {

using Json = nlohmann::ordered_json;

// Unknown devices get a track per block of this many ports or bytes: a UART's register window,
// and a page, the finest grain at which memory-mapped devices are placed.
constexpr uint64_t kIoBlock = UART_REGISTER_COUNT;
constexpr uint64_t kMmioBlock = BOARD_PAGE_SIZE;

std::string ShortHex(uint64_t value) { return emu::ShortHexText(value); }

// Rounds to the nearest picosecond instead of cutting off. Many decimal fractions have no exact
// double, so a product can land just below the whole number it stands for and would lose a
// picosecond.
uint64_t Picoseconds(double microseconds) {
  return static_cast<uint64_t>(
      std::llround(microseconds * emu::VirtualClock::kPicosecondsPerMicrosecond));
}

// A device of the board: the accesses in [first, last] of its space are its track.
struct DeviceWindow {
  // Both ends are inclusive, so a device with a single port has `first` equal to `last`, and
  // windows built from a size subtract one.
  emu::Space space;
  uint64_t first;
  uint64_t last;
  std::string name;
};

// A single address is shown once and a window as a range: "COM1 0x3F8-0x3FF" for eight registers
// from 0x3F8.
std::string RangeName(const std::string& device, uint64_t first, uint64_t last) {
  return device + " " + ShortHex(first) + (first == last ? "" : "-" + ShortHex(last));
}

std::vector<DeviceWindow> BoardDevices(const TimelineBoard& board) {
  using emu::Space;
  std::vector<DeviceWindow> devices = {
      {Space::kIo, CMOS_INDEX_PORT, CMOS_DATA_PORT, "CMOS"},
      {Space::kIo, SUPER_IO_INDEX_PORT, SUPER_IO_DATA_PORT, "Super I/O"},
  };
  for (const BOARD_LEGACY_CONSOLE& console : gBoardLegacyConsoles) {
    devices.push_back({Space::kIo, console.Base, console.Base + UART_REGISTER_COUNT - 1,
                       std::string(console.Name)});
  }
  devices.push_back({Space::kMmio, board.pcie_window,
                     board.pcie_window + emu::PciExpressConfigSpace::kWindowSize - 1,
                     "PCI Express configuration"});
  devices.push_back({Space::kIo, ACPI_PM_TIMER_PORT, ACPI_PM_TIMER_PORT + 3, "ACPI PM timer"});
  devices.push_back({Space::kIo, PROGRESS_CODE_PORT, PROGRESS_CODE_PORT, "Progress codes"});
  devices.push_back({Space::kIo, IO_DELAY_PORT, IO_DELAY_PORT, "Dead-loop delay"});
  // The dead loop's 32-bit signal spans the debug port's four bytes.
  devices.push_back(
      {Space::kIo, DEAD_LOOP_SIGNAL_PORT, DEAD_LOOP_SIGNAL_PORT + 3, "Dead-loop signal"});
  for (DeviceWindow& device : devices) {
    device.name = RangeName(device.name, device.first, device.last);
  }
  return devices;
}

// A device the board does not name: the aligned block the access falls in.
DeviceWindow UnknownDevice(const emu::Access& access) {
  const bool io = access.space == emu::Space::kIo;
  const uint64_t block = io ? kIoBlock : kMmioBlock;
  // Integer division drops the offset within the block. Port 0x64 gives 0x60, so its track is "I/O
  // 0x60-0x67"; address 0xFED00010 gives the page 0xFED00000-0xFED00FFF. The range may also cover
  // ports of a board device, but accesses to those have already matched that device and are not on
  // this track.
  const uint64_t first = access.address / block * block;
  return {access.space, first, first + block - 1,
          RangeName(io ? "I/O" : "MMIO", first, first + block - 1)};
}

// A character as a track of bytes names it: printable ASCII as itself, the usual control
// characters by their short names, anything else in hex.
std::string CharacterName(uint8_t byte) {
  switch (byte) {
    case ' ':
      return "SP";
    case '\t':
      return "TAB";
    case '\n':
      return "LF";
    case '\r':
      return "CR";
    default:
      break;
  }
  if (byte > 0x20 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
  return emu::ShortHexText(byte, 2);
}

// A message's text on one line, its line ends left off.
std::string MessageLabel(const ConsoleMessage& message) {
  // Falls back on the message's bytes when it has no text, so that such a message still gets a
  // label.
  const std::string& shown = message.text.empty() ? message.bytes : message.text;
  const size_t first = shown.find_first_not_of("\r\n");
  // A message made only of line ends would be left with nothing after trimming, so it is shown
  // whole in its escaped form.
  if (first == std::string::npos) return Escaped(shown);
  const size_t last = shown.find_last_not_of("\r\n");
  // Only the outer line ends go; those in the middle stay and are escaped. For "\r\nAB\r\n", first
  // is 2 and last is 3, which keeps the two characters "AB".
  return Escaped(std::string_view(shown).substr(first, last - first + 1));
}

// A call's arguments as JSON members; a name that comes again (the protocols of
// InstallMultipleProtocolInterfaces) is numbered from its second appearance on.
void AddArguments(Json& args, const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::map<std::string, int> seen;
  for (const auto& [name, value] : arguments) {
    // The count starts at zero for a new name, so the first use keeps the plain name and the next
    // becomes "protocol 2". Without the number, a later value would replace the earlier one under
    // the same key.
    const int count = ++seen[name];
    args[count == 1 ? name : name + " " + std::to_string(count)] = value;
  }
}

// Reads like "write8 0x3F8 = 0x41", with notes added only for an access that nothing claimed or
// that was misaligned.
std::string AccessName(const emu::Access& access) {
  std::string name = (access.write ? "write" : "read") + std::to_string(access.width) + " " +
                     ShortHex(access.address) + " = " + ShortHex(access.value);
  if (!access.claimed) name += " (nothing decodes)";
  if (access.misaligned) name += " (misaligned)";
  return name;
}

Json AccessArgs(const emu::Access& access) {
  return Json{{"space", access.space == emu::Space::kIo ? "io" : "mmio"},
              {"op", access.write ? "w" : "r"},
              {"width", access.width},
              {"address", access.address},
              {"value", access.value},
              {"claimed", access.claimed},
              {"misaligned", access.misaligned}};
}

std::string TitleOf(const emu::BootReport& report) {
  std::string title = "NameBuffer boot ";
  title += report.target == emu::Target::kImage ? "of the image" : "of the host build";
  title += ": ";
  if (report.status) {
    title += StatusName(*report.status);
  } else {
    title += "halted (" + (report.halted ? std::string(emu::HaltName(*report.halted)) : "?") + ")";
  }
  char time[48];
  std::snprintf(time, sizeof(time), " after %.3f \u00B5s", report.time_us);
  return title + time;
}

double Microseconds(uint64_t picoseconds) {
  return static_cast<double>(picoseconds) / emu::VirtualClock::kPicosecondsPerMicrosecond;
}

// A step of the image entry as a reader names it; a step this tool does not know, by its own name.
std::string EntryStepLabel(const std::string& step) {
  static const std::map<std::string, std::string> kLabels = {
      {"constructors", "Library constructors"},
      {"serial_init", "Serial initialisation"},
      {"driver_entry", "Driver entry"},
      {"destructors", "Library destructors"},
  };
  const auto found = kLabels.find(step);
  return found != kLabels.end() ? found->second : step;
}

}  // namespace

// The switch has no default, so a compiler that checks enumerations can point out a category added
// without a name. The return after it covers values outside the enumeration.
std::string_view CategoryName(MarkCategory category) {
  switch (category) {
    case MarkCategory::kPhase:
      return "phase";
    case MarkCategory::kEvent:
      return "event";
    case MarkCategory::kCall:
      return "call";
    case MarkCategory::kMessage:
      return "message";
    case MarkCategory::kByte:
      return "byte";
    case MarkCategory::kLostByte:
      return "lost_byte";
    case MarkCategory::kIo:
      return "io";
    case MarkCategory::kMmio:
      return "mmio";
  }
  return "";
}

Timeline::Timeline(const emu::BootReport& report, const TimelineBoard& board)
    : report_(report), title_(TitleOf(report)), access_cost_ps_(board.access_cost_ps) {
  end_ps_ = Picoseconds(report.time_us);
  AddPhases();
  AddEvents();
  AddCalls();
  if (report.com1) AddMessages();
  if (report.com1) AddLine("COM1 line", *report.com1);
  if (report.com2) AddLine("COM2 line", *report.com2);
  AddDevices(board);
  for (TimelineTrack& track : tracks_) {
    std::stable_sort(
        track.marks.begin(), track.marks.end(),
        [](const TimelineMark& a, const TimelineMark& b) { return a.start_ps < b.start_ps; });
    for (const TimelineMark& mark : track.marks) end_ps_ = std::max(end_ps_, mark.end_ps);
  }
}

// What `index` refers to depends on the category: a position in the report's trace for I/O and
// MMIO marks, and one in details_ for all others. Args makes the same choice, and the two must
// agree.
std::string Timeline::Name(const TimelineMark& mark) const {
  if (mark.category == MarkCategory::kIo || mark.category == MarkCategory::kMmio) {
    return AccessName(report_.trace[mark.index]);
  }
  return details_[mark.index].name;
}

nlohmann::ordered_json Timeline::Args(const TimelineMark& mark) const {
  if (mark.category == MarkCategory::kIo || mark.category == MarkCategory::kMmio) {
    return AccessArgs(report_.trace[mark.index]);
  }
  return details_[mark.index].args;
}

const emu::Access* Timeline::AccessOf(const TimelineMark& mark) const {
  if (mark.category == MarkCategory::kIo || mark.category == MarkCategory::kMmio) {
    return &report_.trace[mark.index];
  }
  return nullptr;
}

TimelineTrack& Timeline::AddTrack(std::string name, TrackKind kind) {
  // Each Add method fills its track before another is added, so none of them depends on the
  // reference once tracks_ has grown again.
  tracks_.push_back({std::move(name), kind, {}});
  return tracks_.back();
}

void Timeline::AddMark(TimelineTrack& track, uint64_t start_ps, uint64_t end_ps, bool instant,
                       bool alarm, MarkCategory category, Detail detail) {
  track.marks.push_back(
      {start_ps, std::max(start_ps, end_ps), instant, alarm, category, details_.size(), 0});
  details_.push_back(std::move(detail));
}

void Timeline::AddPhases() {
  TimelineTrack& track = AddTrack("Phases", TrackKind::kPhases);
  const uint64_t end_ps = Picoseconds(report_.time_us);
  // The entry's span ends where it returned; End of DXE, when signalled, runs from there.
  const bool split = report_.end_of_dxe.has_value() && report_.entry_returned_ps.has_value();
  const uint64_t entry_end_ps = split ? *report_.entry_returned_ps : end_ps;

  // Without the moment the entry returned, the two share one span rather than one drawn where it
  // did not happen.
  std::string name =
      report_.end_of_dxe && !split ? "Image entry, then End of DXE: " : "Image entry: ";
  Json args = Json::object();
  std::vector<std::string> outcome;
  if (report_.status) {
    args["status"] = Hex64(*report_.status);
    args["status_name"] = StatusName(*report_.status);
    outcome.push_back(StatusName(*report_.status));
  }
  Json end_of_dxe_args = Json::object();
  std::string end_of_dxe_name = "End of DXE: ";
  if (report_.end_of_dxe) {
    Json statuses = Json::array();
    for (uint64_t status : report_.end_of_dxe->statuses) statuses.push_back(Hex64(status));
    end_of_dxe_args["end_of_dxe"] = Json{{"notifications", report_.end_of_dxe->notifications},
                                         {"statuses", std::move(statuses)}};
    const std::string notifications =
        std::to_string(report_.end_of_dxe->notifications) + " notification(s)";
    if (split) {
      end_of_dxe_name += notifications;
    } else {
      args["end_of_dxe"] = end_of_dxe_args["end_of_dxe"];
      outcome.push_back(notifications);
    }
  }
  if (report_.halted) {
    const std::string name(emu::HaltName(*report_.halted));
    const std::string halted = "halted (" + name + ")";
    Json& halted_args = split ? end_of_dxe_args : args;
    halted_args["halted"] = name;
    halted_args["detail"] = report_.halt_detail;
    if (split) {
      end_of_dxe_name += "; " + halted;
    } else {
      outcome.push_back(halted);
    }
  }
  for (size_t index = 0; index < outcome.size(); ++index) {
    name += (index == 0 ? "" : "; ") + outcome[index];
  }
  AddMark(track, 0, entry_end_ps, false, !split && report_.halted.has_value(), MarkCategory::kPhase,
          {std::move(name), std::move(args)});
  if (split) {
    AddMark(track, entry_end_ps, end_ps, false, report_.halted.has_value(), MarkCategory::kPhase,
            {std::move(end_of_dxe_name), std::move(end_of_dxe_args)});
  }
  AddEntrySteps(track, entry_end_ps);
}

void Timeline::AddEntrySteps(TimelineTrack& track, uint64_t entry_end_ps) {
  if (!report_.entry_phases) return;
  const size_t first = track.marks.size();
  for (const emu::EntryPhase& phase : *report_.entry_phases) {
    if (!phase.start_ps) continue;
    std::string name = EntryStepLabel(phase.name);
    Json args{{"step", phase.name}, {"start_us", Microseconds(*phase.start_ps)}};
    if (phase.end_ps) {
      args["end_us"] = Microseconds(*phase.end_ps);
    } else {
      // Entered and never left: the boot halted inside it, or jumped out past its return.
      args["returned"] = false;
      name += ": did not return";
    }
    AddMark(track, *phase.start_ps, phase.end_ps.value_or(entry_end_ps), false,
            !phase.end_ps.has_value(), MarkCategory::kPhase, {std::move(name), std::move(args)});
  }
  // Each step lies inside the entry, and one step may lie inside another (the serial
  // initialisation runs within the constructors): the steps that hold it, by their spans.
  for (size_t index = first; index < track.marks.size(); ++index) {
    TimelineMark& mark = track.marks[index];
    mark.depth = 1;
    for (size_t other = first; other < track.marks.size(); ++other) {
      const TimelineMark& outer = track.marks[other];
      const bool same = outer.start_ps == mark.start_ps && outer.end_ps == mark.end_ps;
      if (other != index && outer.start_ps <= mark.start_ps && mark.end_ps <= outer.end_ps &&
          (!same || other < index)) {
        ++mark.depth;
      }
    }
  }
}

void Timeline::AddEvents() {
  TimelineTrack& track = AddTrack("Events", TrackKind::kEvents);
  for (const emu::Event& event : report_.events) {
    Json args{{"kind", event.kind}};
    if (!event.detail.empty()) args["detail"] = event.detail;
    // The event's own fields are set last, so a field called "kind" or "detail" would replace the
    // member set above.
    for (const auto& [name, value] : event.fields) args[name] = value;
    // A sink write is the module reporting as it should; every other event stops or may stop it.
    AddMark(track, event.time_ps, event.time_ps, true, event.kind != "sink_write",
            MarkCategory::kEvent, {event.kind, std::move(args)});
  }
}

void Timeline::AddCalls() {
  TimelineTrack& track = AddTrack("Service calls", TrackKind::kCalls);
  const uint64_t boot_end = Picoseconds(report_.time_us);
  for (const emu::ServiceCallRecord& call : report_.service_calls) {
    Json args = Json::object();
    AddArguments(args, call.arguments);
    std::string name = call.service;
    if (call.returned) {
      args["status"] = Hex64(call.status);
      args["status_name"] = StatusName(call.status);
      name += ": " + StatusName(call.status);
    } else {
      args["returned"] = false;
      name += ": did not return";
    }
    args["injected"] = call.injected;
    if (call.injected) name += " (injected)";
    // A call that did not return has no end time of its own, so its span runs to the end of the
    // boot. It is marked as an alarm, as is an injected answer even when the call returned.
    AddMark(track, call.time_ps, call.returned ? call.end_ps : boot_end, false,
            call.injected || !call.returned, MarkCategory::kCall,
            {std::move(name), std::move(args)});
  }
}

void Timeline::AddMessages() {
  TimelineTrack& track = AddTrack("Debug messages (COM1)", TrackKind::kMessages);
  for (const ConsoleMessage& message : ConsoleMessages(report_)) {
    Json args{{"text", CodePoints(message.text)},
              {"bytes", message.bytes.size()},
              {"lost", message.lost}};
    // A message none of whose bytes went out has no time on the wire: an instant where it was
    // written.
    if (!message.start_ps) {
      AddMark(track, message.first_write_ps, message.first_write_ps, true, true,
              MarkCategory::kMessage, {MessageLabel(message) + " (never sent)", std::move(args)});
      continue;
    }
    // end_ps is read without a check, so it must be set whenever start_ps is. The alarm is raised
    // when the text and the bytes differ in length.
    AddMark(track, *message.start_ps, *message.end_ps, false,
            message.text.size() != message.bytes.size(), MarkCategory::kMessage,
            {MessageLabel(message), std::move(args)});
  }
}

void Timeline::AddLine(const char* name, const emu::SerialPortState& port) {
  TimelineTrack& track = AddTrack(name, TrackKind::kLine);
  for (const emu::SerialByte& sent : port.timing.sent) {
    AddMark(track, sent.start_ps, sent.end_ps, false, !sent.on_line, MarkCategory::kByte,
            {CharacterName(sent.byte), Json{{"byte", sent.byte}, {"on_line", sent.on_line}}});
  }
  // Lost bytes share the track with those that were sent, but as instants, since they took no time
  // on the wire. All of them are alarms.
  for (const emu::SerialLoss& loss : port.timing.lost) {
    AddMark(track, loss.time_ps, loss.time_ps, true, true, MarkCategory::kLostByte,
            {"lost " + CharacterName(loss.byte) + (loss.overrun ? " (FIFO full)" : " (FIFO reset)"),
             Json{{"byte", loss.byte}, {"reason", loss.overrun ? "overrun" : "fifo_reset"}}});
  }
}

void Timeline::AddDevices(const TimelineBoard& board) {
  const std::vector<DeviceWindow> devices = BoardDevices(board);
  // Board devices first, in the board's order; then the others by space and address.
  std::map<std::tuple<size_t, int, uint64_t>, std::pair<std::string, std::vector<TimelineMark>>>
      found;
  for (size_t index = 0; index < report_.trace.size(); ++index) {
    const emu::Access& access = report_.trace[index];
    const auto known = std::find_if(devices.begin(), devices.end(), [&](const DeviceWindow& d) {
      return d.space == access.space && access.address >= d.first && access.address <= d.last;
    });
    const DeviceWindow device = known != devices.end() ? *known : UnknownDevice(access);
    const auto key = std::make_tuple(static_cast<size_t>(known - devices.begin()),
                                     static_cast<int>(device.space), device.first);
    auto& [name, marks] = found[key];
    name = device.name;
    const MarkCategory category =
        access.space == emu::Space::kIo ? MarkCategory::kIo : MarkCategory::kMmio;
    marks.push_back({access.time_ps, access.time_ps, true, false, category, index, 0});
  }
  for (auto& [key, device] : found) {
    AddTrack(std::move(device.first), TrackKind::kDevice).marks = std::move(device.second);
  }
}

}  // namespace runner
