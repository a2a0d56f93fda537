// One function per group of fields; a new group of the report adds a function and one call.
#include "Tools/namebuffer-run/JsonReport.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/VirtualClock.h"
#include "Tools/namebuffer-run/ConsoleText.h"
#include "Tools/namebuffer-run/Hex.h"
#include "Tools/namebuffer-run/Numbers.h"
#include "Tools/namebuffer-run/QemuReport.h"
#include "Tools/namebuffer-run/StatusCodes.h"

namespace runner {
namespace {

using Json = nlohmann::ordered_json;

// Builds the JSON report of a boot as one ordered object. JsonReport passes that object through
// the Add functions, which each write their own top-level keys, so the order of the calls is the
// order of the keys. Optional groups the boot did not provide stay in the report as null, while
// the trace is left out unless the output options ask for it. Picosecond stamps become fractional
// microseconds, and raw console bytes pass through CodePoints so that the strings are valid UTF-8.
double Microseconds(uint64_t picoseconds) {
  return static_cast<double>(picoseconds) / emu::VirtualClock::kPicosecondsPerMicrosecond;
}

void AddTargetFields(Json& out, const emu::BootReport& report) {
  out["target"] = emu::TargetName(report.target);
  if (report.image.has_value()) {
    const emu::PatchableValues& patchable = report.image->patchable;
    out["image"] = Json{
        {"path", report.image->path},
        {"base", Hex64(report.image->base)},
        {"size", report.image->size},
        {"pcie_base", patchable.pcie_base ? Json(Hex64(*patchable.pcie_base)) : Json(nullptr)},
        {"print_level_override", patchable.print_level_override
                                     ? Json(emu::ShortHexText(*patchable.print_level_override, 8))
                                     : Json(nullptr)}};
  } else {
    out["image"] = nullptr;
  }
  // What ran, not what was asked: without its map the image's accesses stay trapped.
  out["image_io"] =
      report.direct_io.has_value() ? Json(*report.direct_io ? "direct" : "trapped") : Json(nullptr);
  // Whether the board ran under KVM or QEMU's own translator: times and speeds differ by far.
  out["qemu"] = report.qemu ? Json{{"accelerator", report.qemu->accelerator}} : Json(nullptr);
  out["smram"] = report.smram ? Json{{"closed", report.smram->closed},
                                     {"locked", report.smram->locked},
                                     {"outside_read", Hex64(report.smram->outside_read)},
                                     {"blocked", report.smram->blocked},
                                     {"smm_protocol_only", report.smram->smm_protocol_only}}
                              : Json(nullptr);
  // The SMM firmware file the image came in, and whether its dependency expression let it run.
  if (report.dispatch.has_value()) {
    const emu::DispatchState& dispatch = *report.dispatch;
    out["dispatch"] = Json{{"file", dispatch.file},
                           {"name", dispatch.name},
                           {"expression", dispatch.expression},
                           {"result", dispatch.dispatched ? "dispatched" : "not_dispatched"},
                           {"reason", dispatch.dispatched ? Json(nullptr) : Json(dispatch.reason)}};
  } else {
    out["dispatch"] = nullptr;
  }
}

// Both keys are null together when the boot returned no status, which keeps that case apart from a
// returned status of zero.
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
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json list = Json::array();
  for (const emu::InstalledProtocol& protocol : protocols) {
    // nlohmann turns a brace list made up of pairs that begin with a string into an object, so
    // each push adds one object to the list.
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

// A whole rate as an integer; a divisor that does not divide the base gives the exact quotient.
Json Baud(uint16_t divisor) {
  if (divisor == 0) return nullptr;
  if (UART_BAUD_AT_DIVISOR_ONE % divisor == 0) return UartBaudOf(divisor);
  return static_cast<double>(UART_BAUD_AT_DIVISOR_ONE) / divisor;
}

Json SerialPort(const std::optional<emu::SerialPortState>& port) {
  if (!port.has_value()) return nullptr;
  // nlohmann throws when it serializes a string that is not valid UTF-8, and a serial line can
  // carry any byte, so the text is converted first.
  return Json{{"text", CodePoints(port->text)},
              {"baud", Baud(port->divisor)},
              {"divisor", port->divisor},
              {"lcr", port->lcr},
              {"fcr", port->last_fcr},
              {"ier", port->ier},
              {"mcr", port->mcr}};
}

// The base goes out as a JSON number here, unlike the image base or the pool addresses, which are
// Hex64 strings.
Json SuperIoDevice(const emu::SuperIoDeviceState& device) {
  return Json{{"active", device.activate}, {"base", device.base}, {"irq", device.irq}};
}

void AddSerialFields(Json& out, const emu::BootReport& report) {
  out["serial"] = Json{{"com1", SerialPort(report.com1)}, {"com2", SerialPort(report.com2)}};
  out["superio"] =
      Json{{"ld2", SuperIoDevice(report.superio_ld2)}, {"ld3", SuperIoDevice(report.superio_ld3)}};
}

void AddTraceField(Json& out, const emu::BootReport& report) {
  Json trace = Json::array();
  for (const emu::Access& access : report.trace) {
    // Address and value are plain numbers, so a script can compare them without parsing hex. Every
    // space other than kIo is reported as "mmio".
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
    if (!event.detail.empty()) entry["detail"] = CodePoints(event.detail);
    const bool waiting = std::any_of(event.fields.begin(), event.fields.end(),
                                     [](const auto& field) { return field.first == "space"; });
    if (event.kind == "watchdog" && waiting) {
      // What the boot kept reading: the space by name, the address and value as numbers. A
      // watchdog of real time has none: where the image was instead, as a fault says it.
      Json waiting_on = Json::object();
      for (const auto& [name, value] : event.fields) {
        if (name == "space") {
          waiting_on[name] = value;
        } else {
          waiting_on[name] = std::stoull(value);
        }
      }
      entry["waiting_on"] = std::move(waiting_on);
    } else {
      for (const auto& [name, value] : event.fields) entry[name] = CodePoints(value);
    }
    events.push_back(std::move(entry));
  }
  out["events"] = std::move(events);
  out["halted"] = report.halted.has_value() ? Json(emu::HaltName(*report.halted)) : Json(nullptr);
}

void AddSinkField(Json& out, const emu::BootReport& report) {
  if (!report.sink.has_value()) {
    out["sink"] = nullptr;
    return;
  }
  // A sink that received nothing yields an empty "messages" array, distinct from the null that
  // stands for no sink.
  Json messages = Json::array();
  for (const emu::SinkMessage& message : *report.sink) messages.push_back(CodePoints(message.text));
  out["sink"] = Json{{"messages", std::move(messages)}};
}

void AddHobListField(Json& out, const emu::BootReport& report) {
  if (!report.hob_list.has_value()) {
    out["hob_list"] = nullptr;
    return;
  }
  const emu::HobListCacheState& cache = *report.hob_list;
  // Cache and address are independent optionals, so either can be null while the other has a
  // value.
  out["hob_list"] = Json{{"cache", cache.cache ? Json(*cache.cache) : Json(nullptr)},
                         {"address", cache.address ? Json(Hex64(*cache.address)) : Json(nullptr)}};
}

void AddEndOfDxeField(Json& out, const emu::BootReport& report) {
  if (!report.end_of_dxe.has_value()) {
    out["end_of_dxe"] = nullptr;
    return;
  }
  Json statuses = Json::array();
  for (const uint64_t status : report.end_of_dxe->statuses) statuses.push_back(Hex64(status));
  out["end_of_dxe"] =
      Json{{"notifications", report.end_of_dxe->notifications}, {"statuses", std::move(statuses)}};
}

// Each step of the entry with its times in microseconds of virtual time, null where it was not
// seen; the field is null when the steps were not watched.
void AddEntryPhasesField(Json& out, const emu::BootReport& report) {
  if (!report.entry_phases.has_value()) {
    out["entry_phases"] = nullptr;
    return;
  }
  auto time = [](const std::optional<uint64_t>& ps) {
    return ps ? Json(Microseconds(*ps)) : Json(nullptr);
  };
  Json phases = Json::array();
  for (const emu::EntryPhase& phase : *report.entry_phases) {
    phases.push_back(Json{
        {"name", phase.name}, {"start_us", time(phase.start_ps)}, {"end_us", time(phase.end_ps)}});
  }
  out["entry_phases"] = std::move(phases);
}

// Counts and memory types are numbers for a script; a null function is a cancellation, which a
// script tells apart by null rather than by the digits of a null pointer.
Json ArgumentValue(const std::string& name, const std::string& text) {
  if (name == "type" || name == "size") {
    // Text that does not parse as an unsigned number falls through and is reported as the string
    // it was.
    if (const std::optional<uint64_t> number = ParseUnsigned(text)) return *number;
  }
  // The comparison is with the exact text "0x0000000000000000"; a zero written in another form
  // stays a string.
  if (name == "function" && text == Hex64(0)) return nullptr;
  return text;
}

void AddCallsField(Json& out, const emu::BootReport& report) {
  Json calls = Json::array();
  for (const emu::ServiceCallRecord& call : report.service_calls) {
    Json entry{{"t_us", Microseconds(call.time_ps)},
               {"service", call.service},
               {"status", Hex64(call.status)}};
    for (const auto& [name, text] : call.arguments) {
      Json value = ArgumentValue(name, text);
      // A service given several protocols (InstallMultipleProtocolInterfaces) names each: the
      // field becomes the list of them, in the call's order.
      if (!entry.contains(name)) {
        // For one name given three times, the first value is stored alone as "A", the second turns
        // it into ["A", "B"], and the third is appended to give ["A", "B", "C"]. A reader must
        // therefore accept both a single value and a list.
        entry[name] = std::move(value);
      } else if (entry[name].is_array()) {
        entry[name].push_back(std::move(value));
      } else {
        // The new array takes over the old value before the assignment replaces it, so the first
        // value is not lost.
        entry[name] = Json::array({std::move(entry[name]), std::move(value)});
      }
    }
    calls.push_back(std::move(entry));
  }
  out["calls"] = std::move(calls);
}

// Each injected fault as given, with the calls that answered its status: 0 for one that never
// fired, which a script tells apart from a boot that had no fault injected.
void AddFaultsField(Json& out, const emu::BootReport& report) {
  Json faults = Json::array();
  for (const emu::FaultRecord& fault : report.faults) {
    faults.push_back(Json{{"service", emu::ServiceName(fault.service)},
                          {"status", Hex64(fault.status)},
                          {"call", fault.nth ? Json(*fault.nth) : Json(nullptr)},
                          {"writes", fault.writes ? Json(Hex64(*fault.writes)) : Json(nullptr)},
                          {"fired", fault.fired}});
  }
  out["faults"] = std::move(faults);
}

void AddPciField(Json& out, const emu::BootReport& report) {
  Json functions = Json::array();
  for (const emu::PciFunctionState& function : report.pci) {
    char address[16];
    // Bus, device and function in upper-case hex, with only the device padded: bus 0, device 31,
    // function 3 gives "0:1F.3".
    std::snprintf(address, sizeof address, "%X:%02X.%X", function.bus, function.device,
                  function.function);
    Json bars = Json::array();
    // The 32-bit value is widened to the common 16-digit form: 0xFE000000 becomes
    // "0x00000000FE000000".
    for (const uint32_t bar : function.bars) bars.push_back(Hex64(bar));
    functions.push_back(Json{{"address", address},
                             {"command", function.command},
                             {"bars", std::move(bars)},
                             {"power_state", function.power_state},
                             {"fcr", function.fcr ? Json(*function.fcr) : Json(nullptr)}});
  }
  out["pci"] = std::move(functions);
}

}  // namespace

Json JsonReport(const emu::BootReport& report, const OutputOptions& output) {
  Json out = Json::object();
  AddTargetFields(out, report);
  AddStatusFields(out, report);
  AddNameBufferField(out, report);
  AddProtocolsField(out, report);
  AddPoolField(out, report);
  AddTimeField(out, report);
  AddSerialFields(out, report);
  if (output.trace) AddTraceField(out, report);
  AddReportingFields(out, report);
  AddSinkField(out, report);
  AddHobListField(out, report);
  AddEndOfDxeField(out, report);
  AddCallsField(out, report);
  AddFaultsField(out, report);
  AddPciField(out, report);
  AddEntryPhasesField(out, report);
  NullWhatTheTargetCannotGive(report.target, out);
  return out;
}

}  // namespace runner
