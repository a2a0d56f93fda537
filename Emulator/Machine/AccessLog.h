// The ordered record of every bus access and processor event of a boot.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Machine/Bus.h"

namespace emu {

struct Access {
  uint64_t time_ps;
  Space space;
  bool write;
  unsigned width;
  uint64_t address;
  uint64_t value;
  bool claimed;     // false: nothing decoded there (reads all ones, writes dropped)
  bool misaligned;  // address not a multiple of the access width
  friend bool operator==(const Access&, const Access&) = default;
};

struct Event {
  uint64_t time_ps;
  std::string kind;    // "breakpoint", "dead_loop", "sink_write", ...
  std::string detail;  // free text for a person reading the report
  // Named facts of the event, for a script (a fault's "address", "rip", "symbol", ...).
  std::vector<std::pair<std::string, std::string>> fields = {};
  friend bool operator==(const Event&, const Event&) = default;
};

class AccessLog {
 public:
  void Record(const Access& access) { accesses_.push_back(access); }
  void RecordEvent(Event event) { events_.push_back(std::move(event)); }

  const std::vector<Access>& accesses() const { return accesses_; }
  const std::vector<Event>& events() const { return events_; }

 private:
  std::vector<Access> accesses_;
  std::vector<Event> events_;
};

}  // namespace emu
