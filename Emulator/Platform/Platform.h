// One emulated platform for one boot: the machine with its devices, the UEFI and PI SMM services,
// and a freshly loaded module (host build or PE32+ image) whose image entry it calls.
#pragma once

#include <memory>
#include <optional>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Boot/Scenario.h"
#include "Emulator/Devices/Cmos.h"
#include "Emulator/Devices/PciExpressConfigSpace.h"
#include "Emulator/Devices/SuperIo.h"
#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"
#include "Emulator/Platform/BootModule.h"
#include "Emulator/Platform/BootSession.h"
#include "Emulator/Platform/DebugSink.h"
#include "Emulator/Platform/PciTopology.h"
#include "Emulator/Services/Services.h"

namespace emu {

class Platform {
 public:
  // Throws ImageRefused for an image a loader must not run, std::invalid_argument for a scenario
  // the platform cannot be built for, std::runtime_error for a module that cannot be loaded.
  // With `session`, the platform starts from what the session's last boot left (BootSession), and
  // leaves it what the next needs; the session outlives the platform. Without, it has a session of
  // its own for this one boot.
  // The platform reads `scenario` where it lies, so it must outlive the platform: a temporary
  // would not.
  explicit Platform(const Scenario& scenario);
  Platform(const Scenario& scenario, BootSession& session);
  explicit Platform(Scenario&& scenario) = delete;
  Platform(Scenario&& scenario, BootSession& session) = delete;
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Calls the image entry once and reports what the boot left behind. A processor fault, a
  // halting breakpoint or the dead loop ends the boot without a status.
  BootReport Boot();
  // Boot without the report, for a caller that takes it once (TakeReport).
  void Run();
  // The report as things stand now (after Boot, or after later platform events).
  BootReport Report() const;
  // The same, moving the service-call log out of the platform instead of copying it: the last
  // report of this platform. The name buffer is checked in the pass that gives its bytes back to
  // the pool, filled as an allocation is: a caller may read it no more.
  BootReport TakeReport();

  Machine& machine() { return machine_; }
  Services& services() { return *services_; }
  Cmos& cmos() { return cmos_; }
  SuperIo& super_io() { return super_io_; }
  PciExpressConfigSpace& pci() { return pci_; }
  Uart16550* com1() { return consoles_[0].uart ? &*consoles_[0].uart : nullptr; }
  Uart16550* com2() { return consoles_[1].uart ? &*consoles_[1].uart : nullptr; }
  DebugSink* sink() { return sink_.get(); }
  // Installs the SMM debug sink at this point of the boot (or before it), asking for `mask`.
  void InstallSink(uint32_t mask);

 private:
  // In place: a console is built on every boot.
  struct Console {
    std::optional<Uart16550> uart;
    std::optional<DecodedBySuperIo> decoder;
  };
  // What both constructors do once the session is chosen.
  void Build();
  void AddConsole(size_t index, const UartPreset& preset);
  void RecordFault(const FaultReport& fault);
  // The event of a boot the wall-clock limit ended: where the image was.
  void RecordWallClockLimit();
  // Evaluates the firmware file's dependency expression against both handle databases as they
  // stand, as the SMM dispatcher does before it loads a driver; false leaves the image unstarted.
  bool Dispatches();
  // Installs the SMM End-of-DXE protocol with boot-time memory fenced off from SMM.
  BootEnd SignalEndOfDxe(BootExit& exit);
  std::optional<HobListCacheState> HobListCache() const;
  // `check_name_buffer_data`: false leaves data_zero false, for TakeReport to find out.
  BootReport ReportWithoutCalls(bool check_name_buffer_data) const;

  // Without a session handed in, one of its own: first, so that it goes after all that uses it.
  std::unique_ptr<BootSession> own_session_;
  BootSession& session_;
  const Scenario& scenario_;
  Machine machine_;
  Cmos cmos_;
  SuperIo super_io_;
  PciExpressConfigSpace pci_;
  std::optional<PciTopology> pci_topology_;
  Console consoles_[2];
  std::unique_ptr<DebugSink> sink_;
  std::optional<Services> services_;
  SMM_DEBUG_SINK_PROTOCOL* sink_storage_ = nullptr;  // SMRAM of the services
  double end_time_us_ = 0.0;
  std::unique_ptr<BootModule> module_;
  std::optional<LoadedImageState> image_;
  std::optional<bool> direct_io_;  // the image target's: its accesses went to the machine directly
  bool booted_ = false;
  std::optional<uint64_t> status_;
  std::optional<HaltReason> halted_;
  std::string halt_detail_;
  HaltReason exit_kind_ =
      HaltReason::kFault;  // how the last fault ended the boot: kFault or kCallout
  std::optional<EndOfDxeState> end_of_dxe_;
  std::optional<uint64_t> entry_returned_ps_;
  std::optional<DispatchState> dispatch_;  // the image came in an SMM firmware file
  std::vector<uint8_t> depex_;             // that file's dependency expression
  std::optional<std::vector<EntryPhase>> entry_phases_;
};

// Builds the platform of `scenario` (in `session`, or in a session of its own), boots it and
// returns the report.
BootReport BootOnce(const Scenario& scenario);
BootReport BootOnce(const Scenario& scenario, BootSession& session);

}  // namespace emu
