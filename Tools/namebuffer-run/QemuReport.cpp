// The board shows what the guest can read back at the end of a boot; everything that the emulated
// platform learns by watching each access or counting virtual time is not there.
#include "Tools/namebuffer-run/QemuReport.h"

namespace runner {

void NullWhatTheBoardCannotGive(nlohmann::ordered_json& report) {
  // No bus is watched, so no trace and no POST codes; no virtual clock times anything; q35 has no
  // Super I/O and the guest reads neither PCI functions nor the module's HOB list cache.
  for (const char* field : {"time_us", "trace", "post_codes", "superio", "pci", "hob_list"}) {
    report[field] = nullptr;
  }
  for (const char* list : {"calls", "events"}) {
    if (!report.contains(list)) continue;
    for (auto& entry : report[list]) entry["t_us"] = nullptr;
  }
  // FCR is write-only on a 16550; only the emulated part remembers the last value written.
  for (const char* port : {"com1", "com2"}) {
    auto& serial = report["serial"][port];
    if (serial.is_object()) serial["fcr"] = nullptr;
  }
}

}  // namespace runner
