// Port accesses a second through the machine, as the module makes them: a console byte (a line
// status poll and a write of the holding register), a poll of a console that is absent, and a
// CMOS byte read through its index and data ports.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Devices/Cmos.h"
#include "Emulator/Devices/SuperIo.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"

namespace {

using emu::Uart16550;

constexpr uint64_t kCom1 = BOARD_COM1_BASE;
constexpr uint64_t kCom2 = BOARD_COM2_BASE;
// Bytes, polls or CMOS reads per board: a board keeps every byte sent, so each batch gets a new
// one, built inside the timing as a boot builds it.
constexpr int kBatch = 1024;

emu::MachineSettings Untraced() {
  emu::MachineSettings settings;
  settings.record_trace = false;
  settings.leap_polls = true;
  return settings;
}

// The default boot's board: COM1 programmed at 115200 baud and decoded by the Super I/O, nothing
// decoding at COM2, the CMOS.
class PortBoard {
 public:
  PortBoard()
      : com1_(machine_.clock(),
              Uart16550::Settings::LeftByFirmware(kCom1, UartDivisorOf(115200), UART_LCR_8N1)),
        com1_decoder_(super_io_, BOARD_COM1_LOGICAL_DEVICE, static_cast<uint16_t>(kCom1), com1_) {
    const uint8_t device = BOARD_COM1_LOGICAL_DEVICE;
    super_io_.SetRegister(device, SUPER_IO_IO_BASE_HIGH, static_cast<uint8_t>(kCom1 >> 8));
    super_io_.SetRegister(device, SUPER_IO_IO_BASE_LOW, static_cast<uint8_t>(kCom1));
    super_io_.SetRegister(device, SUPER_IO_ACTIVATE, SUPER_IO_ACTIVATE_DECODE);
    cmos_.MapOnto(machine_.io());
    super_io_.MapOnto(machine_.io());
    com1_decoder_.MapOnto(machine_.io());
  }

  emu::Machine& machine() { return machine_; }

 private:
  emu::Machine machine_{Untraced()};
  emu::Cmos cmos_;
  emu::SuperIo super_io_;
  Uart16550 com1_;
  emu::DecodedBySuperIo com1_decoder_;
};

// Returns the accesses it made.
int64_t ConsoleBytes(emu::Machine& machine) {
  int64_t accesses = 0;
  for (int i = 0; i < kBatch; ++i) {
    do {
      ++accesses;
    } while ((machine.IoRead(kCom1 + UART_LSR, 8) & UART_LSR_THRE) == 0);
    machine.IoWrite(kCom1 + UART_THR, 8, 'x');
    ++accesses;
  }
  return accesses;
}

int64_t AbsentConsolePolls(emu::Machine& machine) {
  uint64_t answers = 0;
  for (int i = 0; i < kBatch; ++i) answers += machine.IoRead(kCom2 + UART_LSR, 8);
  benchmark::DoNotOptimize(answers);
  return kBatch;
}

int64_t CmosReads(emu::Machine& machine) {
  uint64_t answers = 0;
  for (int i = 0; i < kBatch; ++i) {
    machine.IoWrite(CMOS_INDEX_PORT, 8, CMOS_BAUD_SELECT);
    answers += machine.IoRead(CMOS_DATA_PORT, 8);
  }
  benchmark::DoNotOptimize(answers);
  return 2 * kBatch;
}

void BM_PortAccessesPerSecond(benchmark::State& state) {
  static constexpr struct {
    const char* label;
    int64_t (*run)(emu::Machine&);
  } kKinds[] = {{"console byte: line status poll and holding register write", ConsoleBytes},
                {"absent console's line status poll", AbsentConsolePolls},
                {"CMOS byte: index write and data read", CmosReads}};
  const auto& kind = kKinds[state.range(0)];
  int64_t accesses = 0;
  for (auto _ : state) {
    PortBoard board;
    accesses += kind.run(board.machine());
  }
  state.SetLabel(kind.label);
  state.counters["accesses_per_second"] =
      benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PortAccessesPerSecond)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
