// The pieces of a scenario that fuzz inputs spell, each read from the next bytes of an input, so
// that a target fuzzing one part and a target fuzzing them together read a part alike.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "Emulator/Boot/Scenario.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Platform/Platform.h"
#include "Fuzz/InputBytes.h"

namespace fuzz {

// One CMOS byte: its index (wrapping at 128), then its value.
void ReadCmosByte(InputBytes& input, emu::Scenario& scenario);

// One Super I/O register left by earlier firmware: the logical device (wrapping at 16), the
// register, the value.
void ReadSuperIoRegister(InputBytes& input, emu::Scenario& scenario);

// How failures are reported: bit 0 CMOS asks for every print level, bit 1 an SMM debug sink is
// there before the image starts, bit 2 one comes right after a call (a service byte and a call
// byte follow), and with either a sink its mask follows (four bytes, little-endian).
void ReadReporting(InputBytes& input, emu::Scenario& scenario);

// One fault of three bytes: the service (by its place in emu::Service, wrapping), the status (by
// its place in a table of success, warning and error statuses, wrapping; 0xFF: eight bytes of a
// status of its own follow), the call (0: every call, else 1 to 8).
void ReadFault(InputBytes& input, emu::Scenario& scenario);

// The HOB lists under both configuration tables: the lists' byte, bits 1:0 the boot-time list and
// bits 3:2 the SMRAM list (default, none, described; 3 is described too), bits 5:4 the SMM
// configuration table's HOB list entries (as the platform has them, none, one, two), bit 6 no
// frequency HOB in the default lists, bit 7 a PM timer start (three bytes, little-endian) follows;
// then the HOBs of the described lists, the boot-time list's first, each list ended by a stop or
// at 16 HOBs. A HOB: its head byte, bits 1:0 what it is (a GUID extension, the end-of-list HOB, a
// HOB of any type, or the stop of the list), bit 2 a HobLength of its own follows (two bytes), bits
// 4:3 a GUID extension's name (the frequency HOB's, the HOB list's, End of DXE's, or sixteen bytes
// that follow); a HOB of any type has its type next (two bytes); then its data's length and its
// data.
void ReadHobLists(InputBytes& input, emu::Scenario& scenario);

// A console's part: bits 1:0 16550, 16450, early 16550 (3 is a 16550 too).
emu::UartPreset::Model UartModelOf(uint8_t bits);

// Whether a console's peer asserts CTS and DSR.
struct Modem {
  bool cts;
  bool dsr;
};

// A console UART as earlier firmware left it, four bytes: bits 1:0 the state (reset, absent, left
// programmed, stuck), bits 3:2 the part (16550, 16450, early 16550), bit 4 CTS, bit 5 DSR; the
// divisor left in the latch (two bytes, little-endian; 0 reads as 1); the line control left.
Modem ReadUartPort(InputBytes& input, emu::UartPreset& preset);

// What the consoles' LSR, IIR, MSR and LCR answer read by read (a clone, a glitching line), by
// port; when a register's answers run out, the model answers.
class UartAnswers {
 public:
  static constexpr std::array<unsigned, 4> kRegisters = {UART_LSR, UART_IIR, UART_MSR, UART_LCR};

  // One answer, two bytes: the selector (bit 0 the port, bits 2:1 the register), the value.
  void Read(InputBytes& input);
  bool empty() const;

  // Hands the answers still to give to the platform's consoles, with their modem lines; each
  // call hands a fresh copy of every answer read, so that two boots of one input get the same.
  void Install(emu::Platform& platform, Modem com1, Modem com2) const;

 private:
  using Queues = std::array<std::array<std::deque<uint8_t>, kRegisters.size()>, 2>;
  Queues queues_;
};

}  // namespace fuzz
