// The report the ring-0 guest writes on QEMU's debug console, read strictly into a boot report:
// every line must have its agreed form and place, so that a guest and a host that disagree show
// it as an error instead of as a boot that looks different.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "Emulator/Boot/BootReport.h"

namespace emu::qemu {

// A report that breaks the agreed form; the message is one line naming the line and its fault.
class GuestReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GuestReport {
  // Target "qemu"; what the lines give, and nothing the board cannot give: no trace, times, post
  // codes, Super I/O, PCI functions, HOB list cache or call arguments. Each port's text is left
  // for the caller, who reads it from the port's own file.
  BootReport report;
  // The "end" line came: every section of the report is there. Without it (a boot cut short by
  // the host's limit) the report holds the complete lines that came, and nothing is required.
  bool ended = false;
  // Why the guest could not boot the image, from its "failure" line; empty when it wrote none.
  std::string failure;
};

// Throws GuestReportError. Lines before the header are the board firmware's own and skipped. A
// last line without its line feed is ignored when no "end" came before it (the guest was stopped
// while writing it) and refused after one.
GuestReport ParseGuestReport(std::string_view text);

}  // namespace emu::qemu
