// The debug messages of a boot as they crossed COM1: which bytes each write sent, and when they
// were on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Boot/BootReport.h"

namespace runner {

struct ConsoleMessage {
  std::string bytes;  // every byte written to the transmitter for it, in order, lost ones too
  std::string text;   // the bytes that went out on the line (what a peer read)
  uint64_t first_write_ps = 0;
  uint64_t last_write_ps = 0;
  // The first start bit and the last stop bit of its bytes that started transmission; empty when
  // none did (a stuck transmitter, every byte lost).
  std::optional<uint64_t> start_ps;
  std::optional<uint64_t> end_ps;
  size_t lost = 0;  // refused by a full FIFO or discarded by a FIFO reset
};

// COM1's messages in order; none without COM1.
//
// A message is what one write to the console sent. The serial port library touches nothing but
// the consoles' registers between the bytes of one write (it polls LSR and MSR and feeds both
// transmitters), and every write starts with a read of the platform marker in PCI configuration
// space. So the bytes written to COM1's THR (offset 0 with DLAB clear, DLAB followed through every
// LCR read and write) are cut into messages wherever the boot did anything else between two of
// them: an access outside the consoles' registers, a service call or an event. Each written byte
// is then matched to the byte the UART sent or lost, in FIFO order, which gives the message its
// times on the wire.
//
// Without a trace that accounts for every byte sent and lost (a report whose trace was not
// recorded), each line of COM1's transcript, up to and including its line feed, is a message.
std::vector<ConsoleMessage> ConsoleMessages(const emu::BootReport& report);

}  // namespace runner
