// The emulated machine's buses, timing and fixed devices.
#include "Emulator/Machine/Machine.h"

namespace emu {

uint64_t AcpiPmTimer::Read(uint64_t address, unsigned width) {
  const uint64_t counter = (start_ + clock_.Ticks(ACPI_PM_TIMER_HZ)) & ACPI_PM_TIMER_COUNT_MASK;
  const unsigned shift = static_cast<unsigned>(address - ACPI_PM_TIMER_PORT) * 8;
  return (counter >> shift) & AllOnes(width);
}

void ByteSinkPort::Write(uint64_t, unsigned width, uint64_t value) {
  // The low byte goes first, so a 16-bit write of 0x4241 appends 0x41 and then 0x42.
  for (unsigned i = 0; i < width / 8; ++i) {
    bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

Machine::Machine(MachineSettings settings) : settings_(settings) {
  io_.Map(ACPI_PM_TIMER_PORT, 4, pm_timer_);
  io_.Map(PROGRESS_CODE_PORT, 1, post_codes_);
  io_.Map(IO_DELAY_PORT, 1, delay_port_);
  io_.Map(DEAD_LOOP_SIGNAL_PORT, 4, debug_port_);

  link_.Context = this;
  link_.IoRead = [](VOID* context, UINTN port, UINT8 width) -> UINT64 {
    return static_cast<Machine*>(context)->IoRead(port, width);
  };
  link_.IoWrite = [](VOID* context, UINTN port, UINT8 width, UINT64 value) {
    static_cast<Machine*>(context)->IoWrite(port, width, value);
  };
  link_.MmioRead = [](VOID* context, UINTN address, UINT8 width) -> UINT64 {
    return static_cast<Machine*>(context)->MmioRead(address, width);
  };
  link_.MmioWrite = [](VOID* context, UINTN address, UINT8 width, UINT64 value) {
    static_cast<Machine*>(context)->MmioWrite(address, width, value);
  };
  link_.ReadTsc = [](VOID* context) -> UINT64 { return static_cast<Machine*>(context)->ReadTsc(); };
  link_.Breakpoint = [](VOID* context) { static_cast<Machine*>(context)->Breakpoint(); };
}

namespace {

// Widths are 8, 16, 32 or 64 bits, so a mask does what a division would on every access.
bool Misaligned(uint64_t address, unsigned width) {
  const uint64_t bytes = width / 8;
  // For a power of two, the mask keeps the remainder: 32 bits are 4 bytes, and 0x1006 & 3 leaves
  // 2, so the access is misaligned.
  if ((bytes & (bytes - 1)) == 0) return (address & (bytes - 1)) != 0;
  return address % bytes != 0;
}

}  // namespace

uint64_t Machine::Transfer(Bus& bus, Space space, bool write, uint64_t address, unsigned width,
                           uint64_t value) {
  BusDevice* device = bus.Route(address);
  Access record{clock_.now_ps(),
                space,
                write,
                width,
                address,
                value & AllOnes(width),
                device != nullptr,
                Misaligned(address, width)};
  if (write) {
    // Recorded before the device sees it: a write may end the boot (the dead loop's signal).
    if (settings_.record_trace) log_.Record(record);
    if (device != nullptr) device->Write(address, width, record.value);
  } else {
    record.value =
        device == nullptr ? AllOnes(width) : device->Read(address, width) & AllOnes(width);
    if (settings_.record_trace) log_.Record(record);
  }
  clock_.Advance(settings_.access_cost_ps);
  if (settings_.leap_polls) {
    if (write) {
      poll_.ended_ps = UINT64_MAX;
    } else {
      LeapOverPoll(bus, device, record);
    }
  }
  if (!watchdog_fired_ && clock_.now_ps() > settings_.watchdog_ps && watchdog_handler_) {
    watchdog_fired_ = true;
    watchdog_handler_(record);
  }
  return record.value;
}

void Machine::LeapOverPoll(const Bus& bus, const BusDevice* device, const Access& read) {
  if (device != nullptr) {
    if (const uint64_t stable = device->ReadStableUntil(read.address, read.width);
        stable > clock_.now_ps()) {
      clock_.AdvanceTo(stable == kStableForever ? PollEndedByWatchdog() : stable);
      poll_.ended_ps = UINT64_MAX;
      return;
    }
  }
  // Nothing but a write can change what a repeated read answers when no device decodes there (the
  // bus answers all ones) or the one that does says so, and no decoding waits on time: code that
  // keeps reading it waits for ever, and the watchdog ends the wait as it would read by read.
  const bool repeat = poll_.ended_ps == read.time_ps && poll_.tsc_reads == tsc_reads_ &&
                      poll_.space == read.space && poll_.address == read.address &&
                      poll_.width == read.width && poll_.value == read.value;
  poll_ = {read.space,
           read.address,
           read.width,
           read.value,
           clock_.now_ps(),
           tsc_reads_,
           repeat ? poll_.repeats + 1 : 0};
  // Checked once every so many repeats: a poll that cannot be leaped yet (a function still
  // recovering) may be leaped later, at the same watchdog time.
  if ((poll_.repeats + 1) % kPollReadsBeforeLeap != 0) return;
  if (!bus.DecodingFixedUntilWritten(read.address)) return;
  if (device != nullptr && !device->ReadFixedUntilWritten(read.address, read.width)) return;
  clock_.AdvanceTo(PollEndedByWatchdog());
}

uint64_t Machine::PollEndedByWatchdog() const {
  // A poll that can never end goes straight to the read at which the watchdog would have ended
  // it, read by read: the same time, so the same report.
  const uint64_t now = clock_.now_ps();
  const uint64_t limit = settings_.watchdog_ps;
  const uint64_t cost = settings_.access_cost_ps;
  if (now > limit) return now;
  if (cost == 0) return limit + 1;
  return now + ((limit - now) / cost + 1) * cost;
}

uint64_t Machine::IoRead(uint64_t port, unsigned width) {
  return Transfer(io_, Space::kIo, false, port, width, 0);
}

void Machine::IoWrite(uint64_t port, unsigned width, uint64_t value) {
  Transfer(io_, Space::kIo, true, port, width, value);
}

uint64_t Machine::MmioRead(uint64_t address, unsigned width) {
  return Transfer(mmio_, Space::kMmio, false, address, width, 0);
}

void Machine::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  Transfer(mmio_, Space::kMmio, true, address, width, value);
}

void Machine::Breakpoint() {
  // Logged first, so the event is on record even if the handler does not return. Unlike accesses,
  // it does not depend on record_trace.
  log_.RecordEvent({clock_.now_ps(), "breakpoint", ""});
  if (breakpoint_handler_) breakpoint_handler_();
}

}  // namespace emu
