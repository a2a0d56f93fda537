// One function per group of fields; a new group of the report adds a function and one call.
#include "Tools/namebuffer-run/JsonReport.h"

#include <vector>

#include "Emulator/Machine/VirtualClock.h"
#include "Tools/namebuffer-run/Hex.h"
#include "Tools/namebuffer-run/StatusCodes.h"

namespace runner {
namespace {

using Json = nlohmann::ordered_json;

double Microseconds(uint64_t picoseconds) {
  return static_cast<double>(picoseconds) / emu::VirtualClock::kPicosecondsPerMicrosecond;
}

void AddStatusFields(Json& out, const emu::BootReport& report) {
  if (report.status.has_value()) {
    out["status"] = Hex64(*report.status);
    out["status_name"] = StatusName(*report.status);
  } else {
    out["status"] = nullptr;
    out["status_name"] = nullptr;
  }
}

void AddNameBufferField(Json& out, const emu::BootReport& report) {
  if (!report.name_buffer.has_value()) {
    out["name_buffer"] = nullptr;
    return;
  }
  const emu::NameBufferState& buffer = *report.name_buffer;
  out["name_buffer"] = Json{
      {"address", Hex64(buffer.address)},
      {"end_address", Hex64(buffer.end_address)},
      {"free_address", Hex64(buffer.free_address)},
      {"data_zero", buffer.data_zero},
  };
}

Json ProtocolList(const std::vector<emu::InstalledProtocol>& protocols) {
  Json list = Json::array();
  for (const emu::InstalledProtocol& protocol : protocols) {
    list.push_back({{"guid", protocol.guid},
                    {"handle", Hex64(protocol.handle)},
                    {"interface", Hex64(protocol.interface)}});
  }
  return list;
}

void AddProtocolsField(Json& out, const emu::BootReport& report) {
  out["protocols"] = Json{{"boot", ProtocolList(report.boot_protocols)},
                          {"smm", ProtocolList(report.smm_protocols)}};
}

void AddPoolField(Json& out, const emu::BootReport& report) {
  Json boot = Json::array();
  for (const emu::PoolBlock& block : report.boot_pool) {
    boot.push_back({{"type", block.type}, {"size", block.size}, {"address", Hex64(block.address)}});
  }
  // SMRAM pool has no memory type of its own to report.
  Json smm = Json::array();
  for (const emu::PoolBlock& block : report.smm_pool) {
    smm.push_back({{"size", block.size}, {"address", Hex64(block.address)}});
  }
  out["pool"] = Json{{"boot", std::move(boot)}, {"smm", std::move(smm)}};
}

void AddTimeField(Json& out, const emu::BootReport& report) { out["time_us"] = report.time_us; }

void AddTraceField(Json& out, const emu::BootReport& report) {
  Json trace = Json::array();
  for (const emu::Access& access : report.trace) {
    trace.push_back({{"t_us", Microseconds(access.time_ps)},
                     {"space", access.space == emu::Space::kIo ? "io" : "mmio"},
                     {"op", access.write ? "w" : "r"},
                     {"width", access.width},
                     {"address", access.address},
                     {"value", access.value}});
  }
  out["trace"] = std::move(trace);
}

void AddReportingFields(Json& out, const emu::BootReport& report) {
  out["post_codes"] = report.post_codes;
  Json events = Json::array();
  for (const emu::Event& event : report.events) {
    Json entry{{"t_us", Microseconds(event.time_ps)}, {"kind", event.kind}};
    if (!event.detail.empty()) entry["detail"] = event.detail;
    events.push_back(std::move(entry));
  }
  out["events"] = std::move(events);
  out["halted"] = report.halted.has_value() ? Json(*report.halted) : Json(nullptr);
}

}  // namespace

Json JsonReport(const emu::BootReport& report, const OutputOptions& output) {
  Json out = Json::object();
  AddStatusFields(out, report);
  AddNameBufferField(out, report);
  AddProtocolsField(out, report);
  AddPoolField(out, report);
  AddTimeField(out, report);
  // The serial console's fields (serial, superio) go here.
  if (output.trace) AddTraceField(out, report);
  AddReportingFields(out, report);
  // The debug sink's field (sink) goes here.
  return out;
}

}  // namespace runner
