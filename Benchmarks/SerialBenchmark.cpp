// Serial line utilisation of one 255-byte SerialPortWrite at each baud rate, in virtual time: the
// line time of the bytes (start, data, parity and stop bits at the rate) over the time from the
// call until the last stop bit has left both UARTs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Devices/Cmos.h"
#include "Emulator/Devices/SuperIo.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"

extern "C" {
#include <HostMachineLink.h>
#include <Library/SerialPortLib.h>
}

extern "C" CONST CHAR8* gEfiCallerBaseName;
CONST CHAR8* gEfiCallerBaseName = "NameBufferBench";

namespace {

using emu::Uart16550;

constexpr size_t kMessageBytes = 255;

// A board as the module finds it: Super I/O with both ports off, both UARTs at reset, the
// baud selection in its CMOS byte.
class SerialBoard {
 public:
  explicit SerialBoard(uint8_t baud_select)
      : com1_(machine_.clock(),
              Uart16550::Settings::AtReset(gBoardLegacyConsoles[BOARD_COM1].Base)),
        com2_(machine_.clock(),
              Uart16550::Settings::AtReset(gBoardLegacyConsoles[BOARD_COM2].Base)),
        com1_decoder_(super_io_, gBoardLegacyConsoles[BOARD_COM1].LogicalDevice,
                      gBoardLegacyConsoles[BOARD_COM1].Base, com1_),
        com2_decoder_(super_io_, gBoardLegacyConsoles[BOARD_COM2].LogicalDevice,
                      gBoardLegacyConsoles[BOARD_COM2].Base, com2_) {
    cmos_.Set(CMOS_BAUD_SELECT, baud_select);
    cmos_.MapOnto(machine_.io());
    super_io_.MapOnto(machine_.io());
    com1_decoder_.MapOnto(machine_.io());
    com2_decoder_.MapOnto(machine_.io());
    HostMachineAttach(machine_.link());
  }
  ~SerialBoard() { HostMachineAttach(nullptr); }

  emu::Machine& machine() { return machine_; }
  const Uart16550& com1() const { return com1_; }
  uint64_t drained_at_ps() const { return std::max(com1_.drained_at_ps(), com2_.drained_at_ps()); }

 private:
  emu::Machine machine_;
  emu::Cmos cmos_;
  emu::SuperIo super_io_;
  Uart16550 com1_;
  Uart16550 com2_;
  emu::DecodedBySuperIo com1_decoder_;
  emu::DecodedBySuperIo com2_decoder_;
};

void BM_SerialLineUtilisation(benchmark::State& state) {
  const auto baud_select = static_cast<uint8_t>(state.range(0));
  std::array<UINT8, kMessageBytes> message;
  message.fill('x');
  double utilisation = 0.0;
  double elapsed_us = 0.0;
  uint32_t baud = 0;
  for (auto _ : state) {
    SerialBoard board(baud_select);
    if (SerialPortInitialize() != RETURN_SUCCESS) {
      state.SkipWithError("SerialPortInitialize failed");
      return;
    }
    const uint64_t start_ps = board.machine().clock().now_ps();
    const UINTN written = SerialPortWrite(message.data(), message.size());
    if (written != message.size()) {
      state.SkipWithError("SerialPortWrite did not take every byte");
      return;
    }
    const uint64_t elapsed_ps = board.drained_at_ps() - start_ps;
    const uint64_t line_ps =
        kMessageBytes * Uart16550::CharacterTimePs(board.com1().divisor(), UART_LCR_8N1);
    utilisation = static_cast<double>(line_ps) / static_cast<double>(elapsed_ps);
    elapsed_us = static_cast<double>(elapsed_ps) / 1e6;
    baud = board.com1().baud();
    state.SetIterationTime(static_cast<double>(elapsed_ps) / 1e12);
  }
  state.counters["baud"] = baud;
  state.counters["utilisation"] = utilisation;
  state.counters["virtual_us"] = elapsed_us;
  state.SetLabel(utilisation >= 0.995 ? "goal met (>= 0.995)" : "below the 0.995 goal");
}

// CMOS selection bytes for 115200, 57600, 19200 and 9600 baud.
BENCHMARK(BM_SerialLineUtilisation)
    ->ArgName("cmos_0x6F")
    ->Arg(0x00)
    ->Arg(0x02)
    ->Arg(0x04)
    ->Arg(0x06)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
