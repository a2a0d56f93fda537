// The runner's and the module's promises about a boot report, checked field by field.
#include "Fuzz/ReportContract.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "Emulator/Services/Guid.h"
#include "Tools/namebuffer-run/ExitStatus.h"
#include "Tools/namebuffer-run/JsonReport.h"
#include "Tools/namebuffer-run/StatusCodes.h"
#include "Tools/namebuffer-run/TextReport.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Ras/Driver/NameBuffer/NameBuffer.h"

namespace fuzz {
namespace {

using Json = nlohmann::json;

// JsonBreach accepts a halt only under one of these exact strings, so a new kind of halt has to be
// added here as well or its report counts as a breach.
constexpr std::array<std::string_view, 5> kHaltedValues = {"breakpoint", "dead_loop", "fault",
                                                           "callout", "watchdog"};
// Every report carries these, whatever the options (the trace and boots only when asked for).
constexpr std::array<std::string_view, 17> kReportFields = {
    "target", "image",   "status",   "status_name", "name_buffer", "protocols",
    "pool",   "time_us", "serial",   "superio",     "post_codes",  "events",
    "halted", "sink",    "hob_list", "end_of_dxe",  "calls"};

// Both GUIDs come from the firmware header's own initialisers, so the check in
// ModuleContractBreach compares against the values that header defines rather than a copy kept
// here.
constexpr EFI_GUID kRasGlobalDataNameProtocolGuid = RAS_GLOBAL_DATA_NAME_PROTOCOL_GUID;
constexpr EFI_GUID kMmRasGlobalDataNameProtocolGuid = MM_RAS_GLOBAL_DATA_NAME_PROTOCOL_GUID;

// Eighteen characters are "0x" and sixteen digits, so 10 must read "0x000000000000000A"; "0xA"
// fails on its length and a lower-case "a" on the digit test. The type test comes first because
// get_ref throws on a value that is not a string, and the length test keeps begin() + 2 within the
// text.
bool IsHex64(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 18 && text.compare(0, 2, "0x") == 0 &&
         std::all_of(text.begin() + 2, text.end(), [](char c) {
           // isdigit is undefined for a negative char, which a byte of 0x80 or above can be; hence
           // the cast.
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
         });
}

// Checked by a round trip: the text must parse, and printing the parsed GUID must give back the
// same characters. A spelling that parses but prints differently therefore fails.
bool IsRegistryGuid(const std::string& text) {
  const std::optional<EFI_GUID> guid = emu::GuidFromString(text);
  return guid && emu::GuidToString(*guid) == text;
}

// The null that value() hands back for a missing key fails the type test here. The string
// reference then selects the overload above, not this one again.
bool IsRegistryGuid(const Json& value) {
  return value.is_string() && IsRegistryGuid(value.get_ref<const std::string&>());
}

// Returns an empty string when the list keeps the contract, as the other breach functions do, and
// otherwise a message that starts with `where`. An empty array passes. An entry that is not an
// object makes value() throw, which PrintedReportBreach turns into a breach.
std::string ProtocolListBreach(const Json& list, const char* where) {
  if (!list.is_array()) return std::string(where) + " is not an array";
  for (const Json& entry : list) {
    if (!IsRegistryGuid(entry.value("guid", Json()))) {
      return std::string(where) + " has a GUID not in upper-case registry form";
    }
    if (!IsHex64(entry.value("handle", Json())) || !IsHex64(entry.value("interface", Json()))) {
      return std::string(where) + " has a handle or interface not in the 0x%016X form";
    }
  }
  return "";
}

std::string JsonBreach(const emu::BootReport& report) {
  runner::OutputOptions output;
  output.json = true;
  // Printed and read back as a script does: the runner replaces bytes that are not UTF-8.
  const std::string text =
      runner::JsonReport(report, output)
          .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // With exceptions switched off, a syntax error gives a discarded value, which the next line
  // tests for.
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return "the JSON report does not parse back";
  // This has to precede the lookups below: operator[] on a const object is undefined for a key
  // that is not there.
  for (std::string_view field : kReportFields) {
    if (!json.contains(field)) return "the JSON report lacks \"" + std::string(field) + "\"";
  }
  if (json["target"] != "host") return "the JSON report's target is not \"host\"";
  if (report.status) {
    if (!IsHex64(json["status"])) return "the JSON status is not in the 0x%016X form";
    if (!json["halted"].is_null()) return "the JSON report has a status and a halt";
  } else {
    if (!json["status"].is_null()) return "the JSON report of a halted boot has a status";
    if (!json["halted"].is_string()) return "the JSON report has neither a status nor a halt";
    const std::string halted = json["halted"];
    if (std::find(kHaltedValues.begin(), kHaltedValues.end(), halted) == kHaltedValues.end()) {
      return "the JSON report halted as \"" + halted + "\", which the contract does not name";
    }
  }
  // Equal here means a contradiction: null though the report has a buffer (true == true), or an
  // object though it has none (false == false).
  if (json["name_buffer"].is_null() == report.name_buffer.has_value()) {
    return "the JSON name_buffer disagrees with the report";
  }
  if (!json["name_buffer"].is_null()) {
    for (const char* field : {"address", "end_address", "free_address"}) {
      // A missing address reads as null and so fails the same test as a badly written one.
      if (!IsHex64(json["name_buffer"].value(field, Json()))) {
        return std::string("the JSON name_buffer.") + field + " is not in the 0x%016X form";
      }
    }
  }
  if (std::string breach =
          ProtocolListBreach(json["protocols"].value("boot", Json()), "protocols.boot");
      !breach.empty()) {
    return breach;
  }
  if (std::string breach =
          ProtocolListBreach(json["protocols"].value("smm", Json()), "protocols.smm");
      !breach.empty()) {
    return breach;
  }
  if (!json["events"].is_array()) return "the JSON events are not an array";
  if (!json["calls"].is_array()) return "the JSON calls are not an array";
  for (const Json& call : json["calls"]) {
    if (!IsHex64(call.value("status", Json()))) {
      return "a JSON call's status is not in the 0x%016X form";
    }
  }
  return "";
}

}  // namespace

std::string ReportBreach(const emu::BootReport& report) {
  // Equality catches both wrong cases: status and halt both set, or neither.
  if (report.status.has_value() == report.halted.has_value()) {
    return "the report must have exactly one of a status and a halt";
  }
  const runner::ExitStatus exit = runner::ExitStatusFor(report);
  // A missing status is tested first, because the second condition dereferences it.
  const runner::ExitStatus expected = !report.status ? runner::kExitHalted
                                      : runner::IsErrorStatus(*report.status)
                                          ? runner::kExitError
                                          : runner::kExitNotAnError;
  if (exit != expected) return "the exit status does not follow the report";
  for (const auto* protocols : {&report.boot_protocols, &report.smm_protocols}) {
    for (const emu::InstalledProtocol& protocol : *protocols) {
      if (!IsRegistryGuid(protocol.guid)) {
        return "a protocol's GUID \"" + protocol.guid + "\" is not in upper-case registry form";
      }
    }
  }
  return "";
}

// Exceptions from the printers or from the JSON lookups become a breach message, so the caller
// gets a description instead of an unwinding stack. The text report is only required not to be
// empty; its wording is not checked.
std::string PrintedReportBreach(const emu::BootReport& report) {
  try {
    if (std::string breach = JsonBreach(report); !breach.empty()) return breach;
    std::ostringstream text;
    runner::WriteTextReport(text, report, runner::OutputOptions{});
    if (text.str().empty()) return "the readable report is empty";
  } catch (const std::exception& error) {
    return std::string("printing the report threw: ") + error.what();
  }
  return "";
}

// `errors` holds the error statuses this boot may return. A halted boot passes at once, since the
// promises below concern an entry that returned. A permitted error skips both the buffer checks
// and those on End of DXE.
std::string ModuleContractBreach(const emu::BootReport& report, const emu::Scenario& scenario,
                                 const std::vector<uint64_t>& errors) {
  if (!report.status) return "";
  const uint64_t status = *report.status;
  if (runner::IsErrorStatus(status)) {
    if (std::find(errors.begin(), errors.end(), status) == errors.end()) {
      return "the module returned " + runner::StatusName(status) +
             ", the status of no step the input made fail";
    }
  } else {
    if (!report.name_buffer) return "a boot that succeeded left no name buffer";
    const emu::NameBufferState& buffer = *report.name_buffer;
    // An untouched buffer ends NAME_BUFFER_SIZE past its start, and its free space begins directly
    // behind the header.
    if (buffer.end_address != buffer.address + NAME_BUFFER_SIZE ||
        buffer.free_address != buffer.address + sizeof(NAME_BUFFER_HEADER) || !buffer.data_zero) {
      return "the name buffer's header or data is not as it was made";
    }
    auto published = [&](const std::vector<emu::InstalledProtocol>& protocols,
                         const EFI_GUID& guid) {
      // GUID and interface must match in the same entry: the right GUID installed with another
      // pointer does not count as published.
      return std::any_of(protocols.begin(), protocols.end(), [&](const emu::InstalledProtocol& p) {
        return p.guid == emu::GuidToString(guid) && p.interface == buffer.address;
      });
    };
    if (!published(report.boot_protocols, kRasGlobalDataNameProtocolGuid) ||
        !published(report.smm_protocols, kMmRasGlobalDataNameProtocolGuid)) {
      return "a boot that succeeded did not publish the name buffer under both protocols";
    }
  }
  // A driver whose entry failed is unloaded, and one whose registration for End of DXE failed
  // (its constructor reported that) cannot hear of it: only a resident one that registered must
  // let go of the boot-time list then.
  const bool registered =
      std::find(report.smm_notifications.begin(), report.smm_notifications.end(),
                emu::GuidToString(emu::kSmmEndOfDxeProtocolGuid)) != report.smm_notifications.end();
  if (scenario.end_of_dxe && !runner::IsErrorStatus(status)) {
    if (!report.end_of_dxe) return "End of DXE was asked for and not signalled";
    // Each notification run must leave one status, so two notifications with one status is a
    // breach. The line before has made sure that end_of_dxe is there to read.
    if (report.end_of_dxe->statuses.size() != report.end_of_dxe->notifications) {
      return "End of DXE ran a notification whose status is missing";
    }
    // Zero notifications is a breach only when the SMM list shows a registration; without one,
    // nothing was due to run.
    if (registered && report.end_of_dxe->notifications == 0) {
      return "End of DXE ran none of the notifications registered for it";
    }
    // Only the value "boot" is refused. A report without a HOB list, or with any other cache
    // value, passes.
    if (registered && report.hob_list && report.hob_list->cache == "boot") {
      return "after End of DXE the HOB list cache still points into the boot-time list";
    }
  }
  return "";
}

}  // namespace fuzz
