// A boot as a timeline on the virtual clock: tracks of spans and instants built from one boot
// report, the one model that both timeline files are drawn from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Core/Board.h"
#include "Emulator/Machine/VirtualClock.h"

namespace runner {

// What a track holds, which decides how a picture lays it out.
enum class TrackKind {
  kPhases,    // the image entry and End of DXE
  kEvents,    // breakpoints, the dead loop, callouts, faults, the watchdog, sink writes
  kCalls,     // platform service calls
  kMessages,  // debug messages, each from its first to its last byte on COM1
  kLine,      // one UART's line: a span per character from its start bit to its stop bit
  kDevice,    // one device's bus accesses
};

// What a mark stands for: a picture colours it by this, a viewer filters on it.
enum class MarkCategory { kPhase, kEvent, kCall, kMessage, kByte, kLostByte, kIo, kMmio };

std::string_view CategoryName(MarkCategory category);

// A span from start_ps to end_ps, or an instant at start_ps.
struct TimelineMark {
  uint64_t start_ps;
  uint64_t end_ps;
  bool instant;
  // An injected fault, a lost byte, a byte no peer saw, a halt: what a reader must not miss.
  bool alarm;
  MarkCategory category;
  // A bus access is the trace entry at this index (so that a trace of millions costs little);
  // any other mark, the detail at this index.
  size_t index;
  // A phase inside another on the same track (a step of the image entry): how many enclose it.
  unsigned depth = 0;
};

struct TimelineTrack {
  std::string name;
  TrackKind kind;
  std::vector<TimelineMark> marks;  // in time order
};

// Where the board decodes what the report does not say.
struct TimelineBoard {
  uint64_t pcie_window = BOARD_DEFAULT_PCIE_WINDOW;  // base of the PCI Express configuration window
  // The virtual time each bus access took, which a picture's legend states (the machine's
  // default: a microsecond).
  uint64_t access_cost_ps = emu::VirtualClock::kPicosecondsPerMicrosecond;
};

// The tracks, top to bottom: phases, events, service calls, debug messages, each console's line,
// then one track per device that was accessed, in the order of the board's devices (CMOS, Super
// I/O, COM1, COM2, PCI Express configuration, ACPI PM timer, progress-code ports) and then any
// other I/O port by its aligned block of 8 and any other MMIO address by its 4 KiB page.
//
// Phases: the image entry from 0 until it returned or the boot halted. The steps of the entry the
// platform watched (library constructors, serial initialisation, driver entry, destructors) are
// phases nested in it, each from where it was entered to where it returned or, when it did not,
// to where the entry's span ends. When End of DXE was
// signalled, the report does not say when the entry returned and the notifications began (a
// notification that reports an assertion may take most of the boot), so the entry and End of DXE
// are one span to the end of the boot, named by both outcomes.
//
// The report must outlive the timeline: bus accesses are read from its trace.
class Timeline {
 public:
  Timeline(const emu::BootReport& report, const TimelineBoard& board);

  // "NameBuffer boot on the host build: Success after 123.000 us"
  const std::string& title() const { return title_; }
  const std::vector<TimelineTrack>& tracks() const { return tracks_; }
  // The last moment anything shows: the consoles' lines drain after the image has returned.
  uint64_t end_ps() const { return end_ps_; }
  uint64_t access_cost_ps() const { return access_cost_ps_; }

  // The mark's label: a phase, a service, a message's text, a character ("A", "LF", "0x07"), an
  // access ("read8 0x3FD = 0x60").
  std::string Name(const TimelineMark& mark) const;
  // What a reader needs beyond the name, as one JSON object: a call's arguments and status, an
  // access's width, address and value, a byte's value.
  nlohmann::ordered_json Args(const TimelineMark& mark) const;
  // The bus access a mark of a device's track stands for; null for any other mark.
  const emu::Access* AccessOf(const TimelineMark& mark) const;

 private:
  struct Detail {
    std::string name;
    nlohmann::ordered_json args;
  };
  TimelineTrack& AddTrack(std::string name, TrackKind kind);
  void AddMark(TimelineTrack& track, uint64_t start_ps, uint64_t end_ps, bool instant, bool alarm,
               MarkCategory category, Detail detail);
  void AddPhases();
  void AddEntrySteps(TimelineTrack& track, uint64_t entry_end_ps);
  void AddEvents();
  void AddCalls();
  void AddMessages();
  void AddLine(const char* name, const emu::SerialPortState& port);
  void AddDevices(const TimelineBoard& board);

  const emu::BootReport& report_;
  std::string title_;
  std::vector<TimelineTrack> tracks_;
  std::vector<Detail> details_;
  uint64_t end_ps_ = 0;
  uint64_t access_cost_ps_;
};

}  // namespace runner
