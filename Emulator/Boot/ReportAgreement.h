// Where the image's report of a boot parts from the host build's report of the same scenario,
// field by field, for the tests that boot both targets and the fuzz target that hunts for a boot
// on which they part.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Emulator/Boot/BootReport.h"

namespace emu {

// One field of the report in which the two targets part.
struct ReportDifference {
  std::string field;   // the BootReport member: "status", "service_calls", "com1", ...
  std::string detail;  // both sides' values there, or where two sequences first part
  friend bool operator==(const ReportDifference&, const ReportDifference&) = default;
};

// Every field a script reads, compared, in the report's order; empty when the two agree. The
// target and what only one target gives (the image's placement and how its accesses ran, QEMU's
// board) are not compared, and neither are the parts of a fault event that name code (its
// instruction pointer, symbol, bytes and the detail that spells them, and so the halt detail of a
// fault or a callout), nor where each target placed a function it hands to a service: the two
// targets' code is not the same code. The function itself, named by its place in the module's
// code, is compared.
std::vector<ReportDifference> TargetDifferences(const BootReport& host, const BootReport& image);

// "field: detail", one difference to a line.
std::string DescribeDifferences(const std::vector<ReportDifference>& differences);

// The parts of a report as a person reads them, not as byte dumps: for a difference's detail, and
// for GoogleTest, which finds these by argument-dependent lookup.
void PrintTo(Target target, std::ostream* out);
void PrintTo(const NameBufferState& buffer, std::ostream* out);
void PrintTo(const InstalledProtocol& protocol, std::ostream* out);
void PrintTo(const PoolBlock& block, std::ostream* out);
void PrintTo(const ServiceCallRecord& call, std::ostream* out);
void PrintTo(const SerialPortState& port, std::ostream* out);
void PrintTo(const SuperIoDeviceState& device, std::ostream* out);
void PrintTo(const SinkMessage& message, std::ostream* out);
void PrintTo(const LoadedImageState& image, std::ostream* out);
void PrintTo(const Access& access, std::ostream* out);
void PrintTo(const Event& event, std::ostream* out);
void PrintTo(const HobListCacheState& hob_list, std::ostream* out);
void PrintTo(const EndOfDxeState& end_of_dxe, std::ostream* out);
void PrintTo(const EntryPhase& phase, std::ostream* out);
void PrintTo(const PciFunctionState& function, std::ostream* out);
void PrintTo(const FaultRecord& fault, std::ostream* out);

}  // namespace emu
