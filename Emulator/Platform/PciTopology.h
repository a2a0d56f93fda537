// The scenario's PCI functions on the board: their configuration spaces at reset, and a 16550
// behind the BAR that a function names, reached as the configuration space routes the BAR's space.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Boot/Scenario.h"
#include "Emulator/Core/Board.h"
#include "Emulator/Devices/BehindPciBar.h"
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"

namespace emu {

// A described function no board could have: the message names the function, `index` is its place
// in the scenario's list, so that a caller can say where it was described.
class PciFunctionError : public std::invalid_argument {
 public:
  PciFunctionError(size_t index, const std::string& what)
      : std::invalid_argument(what), index_(index) {}
  size_t index() const { return index_; }

 private:
  size_t index_;
};

class PciTopology {
 public:
  // Where the board decodes memory BARs: the hole below 4 GiB between the ECAM window's default
  // place and the interrupt controllers; memory outside it is no PCI device's. Where no BAR
  // decodes in it, an access stays unclaimed and reads all ones, on the image as on the host.
  static constexpr uint64_t kMemoryHoleBase = 0xC0000000;
  static constexpr uint64_t kMemoryHoleEnd = 0xFEC00000;
  // A module built for memory-mapped UARTs reaches the legacy consoles' bases in memory space,
  // where nothing of the board decodes; the range is there so that the image's accesses to it
  // read all ones as the host build's do, instead of faulting.
  static constexpr uint64_t kLegacyConsolesInMemoryBase = BOARD_COM2_BASE;
  static constexpr uint64_t kLegacyConsolesInMemoryEnd = 0x438;

  // Adds every function to `pci`, and its UART to the machine's bus of the UART's BAR. Throws
  // PciFunctionError for a function no board could have or that collides with another.
  PciTopology(const std::vector<PciFunctionSpec>& functions, PciExpressConfigSpace& pci,
              Machine& machine);

  std::vector<PciFunctionState> Report() const;

 private:
  // The function at `i` of the list; `seen` holds the addresses of those before it.
  void AddFunction(size_t i, PciExpressConfigSpace& pci, Machine& machine,
                   std::set<PciFunction>& seen);

  struct PciUart {
    std::unique_ptr<Uart16550> uart;
    std::unique_ptr<BehindPciBar> decoder;
  };

  // Decodes nothing: accesses in its range stay unclaimed and read all ones.
  class Unclaimed : public BusDevice {
   public:
    bool Claims(uint64_t) const override { return false; }
    uint64_t Read(uint64_t, unsigned width) override { return AllOnes(width); }
    void Write(uint64_t, unsigned, uint64_t) override {}
  };

  std::vector<PciFunctionSpec> functions_;
  const PciExpressConfigSpace& pci_;
  std::vector<PciUart> uarts_;  // one per function, empty where it has none
  Unclaimed unclaimed_;         // the legacy consoles' bases in memory space and the memory hole
};

}  // namespace emu
