// Debug messages cut from COM1's transmitter writes and matched to the bytes on its line.
#include "Tools/namebuffer-run/ConsoleMessages.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "Emulator/Core/Board.h"
#include "Emulator/Devices/Uart16550.h"

namespace runner {
namespace {

using emu::Uart16550;

// One byte written to COM1's transmitter, and what became of it.
struct WrittenByte {
  uint64_t time_ps;
  uint8_t byte;
  size_t message;
  std::optional<size_t> sent = {};  // index into SerialPortState::sent
  bool lost = false;
};

bool InConsoleRegisters(const emu::Access& access) {
  if (access.space != emu::Space::kIo) return false;
  return std::any_of(std::begin(gBoardLegacyConsoles), std::end(gBoardLegacyConsoles),
                     [&](const BOARD_LEGACY_CONSOLE& console) {
                       return access.address >= console.Base &&
                              access.address < console.Base + UART_REGISTER_COUNT;
                     });
}

// When the boot did something other than a bus access: service calls and events, in time order.
std::vector<uint64_t> OtherActivity(const emu::BootReport& report) {
  std::vector<uint64_t> times;
  for (const emu::ServiceCallRecord& call : report.service_calls) times.push_back(call.time_ps);
  for (const emu::Event& event : report.events) times.push_back(event.time_ps);
  std::sort(times.begin(), times.end());
  return times;
}

// The writes to COM1's THR in order, each with the message it belongs to.
std::vector<WrittenByte> TransmitterWrites(const emu::BootReport& report, uint64_t base) {
  const std::vector<uint64_t> other = OtherActivity(report);
  size_t next_other = 0;
  std::vector<WrittenByte> writes;
  size_t message = 0;
  bool open = false;  // the latest write's message may still grow
  bool dlab = false;  // the UART starts with DLAB clear unless an LCR access says otherwise
  auto close = [&] {
    if (open) ++message;
    open = false;
  };
  for (const emu::Access& access : report.trace) {
    // A call or an event stamped at an access's time came before it: the access moved the clock.
    for (; next_other < other.size() && other[next_other] <= access.time_ps; ++next_other) close();
    if (!InConsoleRegisters(access)) {
      close();
      continue;
    }
    if (!access.claimed || access.width != 8 || access.address < base ||
        access.address >= base + UART_REGISTER_COUNT) {
      continue;
    }
    const uint64_t reg = access.address - base;
    if (reg == UART_LCR) dlab = (access.value & UART_LCR_DLAB) != 0;
    if (reg == UART_THR && access.write && !dlab) {
      writes.push_back({access.time_ps, static_cast<uint8_t>(access.value), message});
      open = true;
    }
  }
  return writes;
}

// Matches each write to the byte the UART sent or lost for it; false when the trace does not
// account for every byte of the port (then nothing is known of which write sent which byte).
bool MatchToLine(const emu::SerialPortState& port, std::vector<WrittenByte>& writes) {
  std::deque<size_t> queued;  // writes accepted and not yet started, in FIFO order
  size_t next_sent = 0;
  size_t next_lost = 0;
  bool consistent = true;
  // Bytes whose start bit came by `time_ps` left the FIFO in order.
  auto start_through = [&](uint64_t time_ps) {
    while (!queued.empty() && next_sent < port.timing.sent.size() &&
           port.timing.sent[next_sent].start_ps <= time_ps) {
      WrittenByte& write = writes[queued.front()];
      consistent = consistent && write.byte == port.timing.sent[next_sent].byte;
      write.sent = next_sent++;
      queued.pop_front();
    }
  };
  // A FIFO reset at `time_ps` discarded what was still queued then.
  auto reset_through = [&](uint64_t time_ps) {
    while (next_lost < port.timing.lost.size() && port.timing.lost[next_lost].time_ps <= time_ps) {
      const emu::SerialLoss& loss = port.timing.lost[next_lost++];
      start_through(loss.time_ps);
      if (loss.overrun || queued.empty()) {
        consistent = false;  // an overrun belongs to a write, and it was not this one
        continue;
      }
      WrittenByte& write = writes[queued.front()];
      consistent = consistent && write.byte == loss.byte;
      write.lost = true;
      queued.pop_front();
    }
  };
  for (size_t index = 0; index < writes.size(); ++index) {
    WrittenByte& write = writes[index];
    // A reset and a write are accesses of their own, so a reset stamped at a write's time cannot
    // have followed it.
    if (write.time_ps > 0) reset_through(write.time_ps - 1);
    if (next_lost < port.timing.lost.size() && port.timing.lost[next_lost].overrun &&
        port.timing.lost[next_lost].time_ps == write.time_ps &&
        port.timing.lost[next_lost].byte == write.byte) {
      write.lost = true;
      ++next_lost;
      continue;
    }
    queued.push_back(index);
  }
  reset_through(std::numeric_limits<uint64_t>::max());
  start_through(std::numeric_limits<uint64_t>::max());
  return consistent && next_sent == port.timing.sent.size() && next_lost == port.timing.lost.size();
}

std::vector<ConsoleMessage> MessagesOf(const emu::SerialPortState& port,
                                       const std::vector<WrittenByte>& writes) {
  std::vector<ConsoleMessage> messages;
  for (size_t index = 0; index < writes.size(); ++index) {
    const WrittenByte& write = writes[index];
    if (index == 0 || write.message != writes[index - 1].message) {
      messages.push_back({});
      messages.back().first_write_ps = write.time_ps;
    }
    ConsoleMessage& message = messages.back();
    message.bytes += static_cast<char>(write.byte);
    message.last_write_ps = write.time_ps;
    if (write.lost) ++message.lost;
    if (!write.sent) continue;
    const emu::SerialByte& sent = port.timing.sent[*write.sent];
    if (sent.on_line) message.text += static_cast<char>(sent.byte);
    if (!message.start_ps) message.start_ps = sent.start_ps;
    message.end_ps = sent.end_ps;
  }
  return messages;
}

// Each line of what the port sent, up to and including its line feed.
std::vector<ConsoleMessage> LinesOf(const emu::SerialPortState& port) {
  std::vector<ConsoleMessage> messages;
  bool line_ended = true;
  for (const emu::SerialByte& sent : port.timing.sent) {
    if (line_ended) {
      messages.push_back({});
      messages.back().first_write_ps = sent.start_ps;
      messages.back().start_ps = sent.start_ps;
    }
    ConsoleMessage& message = messages.back();
    message.bytes += static_cast<char>(sent.byte);
    if (sent.on_line) message.text += static_cast<char>(sent.byte);
    message.last_write_ps = sent.start_ps;
    message.end_ps = sent.end_ps;
    line_ended = sent.byte == '\n';
  }
  return messages;
}

}  // namespace

std::vector<ConsoleMessage> ConsoleMessages(const emu::BootReport& report) {
  if (!report.com1) return {};
  std::vector<WrittenByte> writes = TransmitterWrites(report, report.com1->base);
  if (!MatchToLine(*report.com1, writes)) return LinesOf(*report.com1);
  return MessagesOf(*report.com1, writes);
}

}  // namespace runner
