// The hardware and services the debug library reaches when it is linked into a test program:
// COM1 as earlier firmware left it, the CMOS, and optionally the SMM services through which the
// debug sink is found.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Emulator/Devices/Cmos.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"
#include "Emulator/Platform/DebugSink.h"
#include "Emulator/Services/Services.h"
#include "Tests/Reporting/ReportingText.h"
#include "Tests/Support/MachineLink.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/SmmServicesTableLib.h>

// Module data of the print level library; the module never writes it, a patched image may.
extern "C" UINT32 mDebugPrintErrorLevelOverride;

namespace emu::testing {

inline constexpr char kTestModuleName[] = "ReportingTests";

// How often the debug library has called AsciiVSPrint in this process.
unsigned FormatCount();

struct BoardSettings {
  std::map<uint8_t, uint8_t> cmos;
  bool smm_services = false;          // gSmst points at emulated SMM services
  std::optional<uint32_t> sink_mask;  // with them, a debug sink asking for this mask
};

// SMM services, with a debug sink when `sink_mask` is given.
inline BoardSettings WithSmmServices(std::optional<uint32_t> sink_mask) {
  BoardSettings settings;
  settings.smm_services = true;
  settings.sink_mask = sink_mask;
  return settings;
}

// No SMM services (gSmst stays NULL) and these CMOS bytes.
inline BoardSettings WithCmos(std::map<uint8_t, uint8_t> cmos) {
  BoardSettings settings;
  settings.cmos = std::move(cmos);
  return settings;
}

class ReportingBoard {
 public:
  explicit ReportingBoard(const BoardSettings& settings = {})
      : com1_(machine_.clock(), Uart16550Settings::LeftByFirmware(kCom1, 1, 0x03)) {
    for (const auto& [index, value] : settings.cmos) cmos_.Set(index, value);
    cmos_.MapOnto(machine_.io());
    machine_.io().Map(kCom1, com1_.window_size(), com1_);
    if (settings.smm_services || settings.sink_mask) {
      services_ = std::make_unique<Services>();
      gSmst = services_->smst();
    }
    if (settings.sink_mask) {
      sink_ = std::make_unique<DebugSink>(*settings.sink_mask, machine_);
      const EFI_GUID guid = SMM_DEBUG_SINK_PROTOCOL_GUID;
      if (EFI_ERROR(services_->InstallSmmProtocol(guid, sink_->protocol()))) {
        throw std::runtime_error("cannot install the debug sink");
      }
    }
  }
  ~ReportingBoard() { gSmst = nullptr; }
  ReportingBoard(const ReportingBoard&) = delete;
  ReportingBoard& operator=(const ReportingBoard&) = delete;

  Machine& machine() { return machine_; }
  Cmos& cmos() { return cmos_; }
  const DebugSink* sink() const { return sink_.get(); }
  const std::vector<Access>& trace() const { return machine_.log().accesses(); }

  // Everything COM1 has sent, once its transmit FIFO has drained.
  std::string Com1Text() {
    machine_.clock().AdvanceTo(com1_.drained_at_ps());
    return com1_.text();
  }

  // How often the SMM debug sink protocol was looked up.
  size_t SinkLookups() const {
    size_t count = 0;
    if (services_) {
      for (const Services::Call& call : services_->calls()) {
        if (call.service == "SmmLocateProtocol") ++count;
      }
    }
    return count;
  }

 private:
  Machine machine_;
  MachineLink link_{machine_, {.rig = "ReportingBoard"}};
  Cmos cmos_;
  Uart16550 com1_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<DebugSink> sink_;
};

}  // namespace emu::testing
