// Each report field of the table by its JSON name; whether a target gives it is the table's to say.
#include "Tools/namebuffer-run/QemuReport.h"

namespace runner {
namespace {

void NullField(emu::ReportField field, nlohmann::ordered_json& report) {
  using emu::ReportField;
  switch (field) {
    case ReportField::kVirtualTime:
      report["time_us"] = nullptr;
      for (const char* list : {"calls", "events"}) {
        if (!report.contains(list)) continue;
        for (auto& entry : report[list]) entry["t_us"] = nullptr;
      }
      return;
    case ReportField::kTrace:
      report["trace"] = nullptr;
      return;
    case ReportField::kPostCodes:
      report["post_codes"] = nullptr;
      return;
    case ReportField::kSuperIo:
      report["superio"] = nullptr;
      return;
    case ReportField::kPciFunctions:
      report["pci"] = nullptr;
      return;
    case ReportField::kHobListCache:
      report["hob_list"] = nullptr;
      return;
    case ReportField::kEndOfDxe:
      report["end_of_dxe"] = nullptr;
      return;
    case ReportField::kFcr:
      for (const char* port : {"com1", "com2"}) {
        auto& serial = report["serial"][port];
        if (serial.is_object()) serial["fcr"] = nullptr;
      }
      return;
    case ReportField::kCallArguments:
      // A target that cannot give them writes none; there is no field of its own to null.
      return;
  }
}

}  // namespace

void NullWhatTheTargetCannotGive(emu::Target target, nlohmann::ordered_json& report) {
  for (const emu::ReportFieldRow& row : emu::ReportFieldTable()) {
    if (!emu::Reports(target, row.field)) NullField(row.field, report);
  }
}

}  // namespace runner
