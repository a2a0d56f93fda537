// The boot report as a platform engineer reads it: the status first, then what the module left.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Emulator/Boot/BootReport.h"
#include "Tools/namebuffer-run/Options.h"

namespace runner {

// What the report of a boot does not hold of the run around it.
struct RunContext {
  std::string module_path = {};  // --module as given; empty: this tree's host build
  // Where the platform decoded its PCI Express window, for naming the accesses to it.
  uint64_t pcie_window = BOARD_DEFAULT_PCIE_WINDOW;
  struct Boots {
    unsigned count;
    double per_second;
  };
  std::optional<Boots> boots = {};  // --boots: how many ran and how fast
};

// The report's last line, as a test runner closes: "PASSED  EFI_SUCCESS, name buffer published at
// 0x40001000, exit 0"; FAILED for an error status, HALTED for a boot that did not return.
std::string SummaryLine(const emu::BootReport& report);

void WriteTextReport(std::ostream& out, const emu::BootReport& report, const OutputOptions& output,
                     const RunContext& context = {});

}  // namespace runner
