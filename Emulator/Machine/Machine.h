// The emulated machine of one boot: port and memory buses, virtual clock, the access log, and the
// few fixed devices every board has (ACPI PM timer, POST code port, delay port, debug port).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Emulator/Core/Registers.h"
#include "Emulator/Machine/AccessLog.h"
#include "Emulator/Machine/Bus.h"
#include "Emulator/Machine/VirtualClock.h"

extern "C" {
#include "HostMachineLink.h"
}

namespace emu {

struct MachineSettings {
  uint64_t access_cost_ps = VirtualClock::kPicosecondsPerMicrosecond;  // per bus access
  uint64_t tsc_hz = 2'000'000'000;
  // Keep every bus access in the log; a boot that no report or test reads the trace of saves the
  // time and memory.
  bool record_trace = true;
  // The ACPI PM timer's 24-bit count at time 0 (when the image entry is called).
  uint32_t pm_timer_start = 0;
  // Let virtual time leap over a poll: after a read whose answer cannot change before a known time
  // (a UART's line status while a byte is shifting), the clock moves to that time, so that a wait
  // costs a couple of reads instead of thousands. Results stay the same; the trace and the time
  // the boot took do not.
  bool leap_polls = false;
  // Virtual time after which a boot is taken to wait for ever: far above any boot the module
  // allows (its longest waits, the dead loop's delay and a report at 9600 baud, take tenths of a
  // second).
  uint64_t watchdog_ps = 2 * VirtualClock::kPicosecondsPerSecond;
};

// ACPI power-management timer: a 24-bit counter at 3.579545 MHz (ACPI 6.x, section 4.8.3.3),
// read as a 32-bit port whose upper byte is zero.
class AcpiPmTimer : public BusDevice {
 public:
  AcpiPmTimer(const VirtualClock& clock, uint32_t start) : clock_(clock), start_(start) {}
  uint64_t Read(uint64_t address, unsigned width) override;
  void Write(uint64_t, unsigned, uint64_t) override {}

 private:
  const VirtualClock& clock_;
  uint32_t start_;
};

// A port that keeps every byte written to it, in order (the progress codes at PROGRESS_CODE_PORT).
class ByteSinkPort : public BusDevice {
 public:
  uint64_t Read(uint64_t, unsigned width) override { return AllOnes(width); }
  void Write(uint64_t address, unsigned width, uint64_t value) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A port whose reads only cost time (the delay port 0x84) or whose writes are only observed.
class ObservedPort : public BusDevice {
 public:
  using WriteHook = std::function<void(uint64_t address, unsigned width, uint64_t value)>;
  void OnWrite(WriteHook hook) { hook_ = std::move(hook); }
  uint64_t Read(uint64_t, unsigned width) override { return AllOnes(width); }
  void Write(uint64_t address, unsigned width, uint64_t value) override {
    if (hook_) hook_(address, width, value);
  }

 private:
  WriteHook hook_;
};

class Machine {
 public:
  explicit Machine(MachineSettings settings = {});
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  uint64_t IoRead(uint64_t port, unsigned width);
  void IoWrite(uint64_t port, unsigned width, uint64_t value);
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);
  uint64_t ReadTsc() const {
    ++tsc_reads_;
    return clock_.Ticks(settings_.tsc_hz);
  }
  // The processor's breakpoint exception: recorded, then the handler decides (default: resume).
  void Breakpoint();

  void SetBreakpointHandler(std::function<void()> handler) {
    breakpoint_handler_ = std::move(handler);
  }
  // Called when an access first takes virtual time past the watchdog's limit, with that access
  // (what the code keeps polling); the handler may end the boot.
  void SetWatchdogHandler(std::function<void(const Access&)> handler) {
    watchdog_handler_ = std::move(handler);
  }

  Bus& io() { return io_; }
  Bus& mmio() { return mmio_; }
  VirtualClock& clock() { return clock_; }
  const VirtualClock& clock() const { return clock_; }
  AccessLog& log() { return log_; }
  const AccessLog& log() const { return log_; }
  const MachineSettings& settings() const { return settings_; }

  const ByteSinkPort& post_codes() const { return post_codes_; }
  ObservedPort& debug_port() { return debug_port_; }

  // The C link through which the host build of the firmware reaches this machine.
  const HOST_MACHINE_LINK* link() const { return &link_; }

 private:
  uint64_t Transfer(Bus& bus, Space space, bool write, uint64_t address, unsigned width,
                    uint64_t value);
  // Leaping over polls, after `read` (made by `device`, if any, on `bus`).
  void LeapOverPoll(const Bus& bus, const BusDevice* device, const Access& read);
  // The time at which a poll that never changes would have passed the watchdog's limit.
  uint64_t PollEndedByWatchdog() const;

  // A read that answers the same until a write comes, repeated this many times in a row with
  // nothing between (no other access, no time passing but the reads', no time-stamp read), is
  // taken for a wait without a time-out. Fewer would catch reads that are no wait: the console's
  // set-up reads its line control twice in a row, and a wait may give up after a count of equal
  // reads (the PM-timer waits give a stopped timer up after 1024), which a leap to the watchdog
  // would turn into a hang. 4096 is well above any such count, and still a few milliseconds of
  // virtual time against the watchdog's seconds.
  static constexpr uint32_t kPollReadsBeforeLeap = 4096;
  // The last read, while the code may be polling it.
  struct PollWatch {
    Space space = Space::kIo;
    uint64_t address = 0;
    unsigned width = 0;
    uint64_t value = 0;
    uint64_t ended_ps = UINT64_MAX;  // UINT64_MAX: an access or a wait came after it
    uint64_t tsc_reads = 0;          // time-stamp reads made before it ended
    uint32_t repeats = 0;            // reads before it that it repeats
  };

  MachineSettings settings_;
  VirtualClock clock_;
  AccessLog log_;
  Bus io_;
  Bus mmio_;
  AcpiPmTimer pm_timer_{clock_, settings_.pm_timer_start};
  ByteSinkPort post_codes_;
  ObservedPort delay_port_;
  ObservedPort debug_port_;
  std::function<void()> breakpoint_handler_;
  std::function<void(const Access&)> watchdog_handler_;
  bool watchdog_fired_ = false;
  PollWatch poll_;
  mutable uint64_t tsc_reads_ = 0;  // a wait that reads the time stamp may time out
  HOST_MACHINE_LINK link_{};
};

}  // namespace emu
