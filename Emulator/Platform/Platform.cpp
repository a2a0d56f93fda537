// The board of one boot (its devices, services and module wired together) and the boot itself.
#include "Emulator/Platform/Platform.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Emulator/Core/Board.h"
#include "Emulator/Core/CoreFirmwareVolume.h"
#include "Emulator/Platform/EntryPhaseProbe.h"
#include "Emulator/Platform/SmmIsolation.h"
#include "Emulator/Platform/StackSwitch.h"
#include "Emulator/Platform/WallClockLimit.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HexText.h"

namespace emu {
namespace {

constexpr EFI_GUID kSmmDebugSinkProtocolGuid = SMM_DEBUG_SINK_PROTOCOL_GUID;

// CR4.CET: user mode on this machine has no shadow stacks to stand in for the image's.
constexpr uint64_t kCr4ControlFlowEnforcement = uint64_t{1} << 23;

// Starts from a copy of the scenario's machine settings and overrides two fields. Without
// `watchdog_us` the limit already in `scenario.machine` stands; with 5 it becomes 5 * 1,000,000 =
// 5,000,000 ps, since the machine counts in picoseconds.
MachineSettings MachineSettingsOf(const Scenario& scenario) {
  MachineSettings settings = scenario.machine;
  // Masked so that the start value never has bits the ACPI counter itself cannot hold.
  settings.pm_timer_start = scenario.pm_timer_start & ACPI_PM_TIMER_COUNT_MASK;
  if (scenario.watchdog_us) {
    settings.watchdog_ps = *scenario.watchdog_us * VirtualClock::kPicosecondsPerMicrosecond;
  }
  return settings;
}

// The services' HOB lists and configuration tables as the scenario describes them.
void SetHobLists(const Scenario& scenario, ServicesSettings& settings) {
  settings.tsc_frequency_hob = scenario.tsc_frequency_hob;
  // Three cases come out of two fields: kNone lists nothing, kDescribed lists the scenario's own
  // HOBs, and any other kind lists a HOB list but leaves `described_hob_list` unset. The SMM side
  // below follows the same pattern.
  settings.hob_list_in_uefi_config_table = scenario.hob_list.kind != HobListSetting::Kind::kNone;
  if (scenario.hob_list.kind == HobListSetting::Kind::kDescribed) {
    settings.described_hob_list = scenario.hob_list.hobs;
  }
  settings.hob_list_in_smm_config_table = scenario.smm_hob_list.kind != HobListSetting::Kind::kNone;
  if (scenario.smm_hob_list.kind == HobListSetting::Kind::kDescribed) {
    settings.described_smm_hob_list = scenario.smm_hob_list.hobs;
  }
  // An absent table leaves the entry count at its default. A given one is counted name by name, so
  // {"hob_list", "hob_list"} yields two entries, and an unknown name is refused rather than
  // skipped.
  if (scenario.smm_configuration_table) {
    unsigned entries = 0;
    for (const std::string& name : *scenario.smm_configuration_table) {
      if (name != "hob_list") {
        throw std::invalid_argument("the SMM configuration table has no entry kind \"" + name +
                                    "\" (hob_list)");
      }
      ++entries;
    }
    settings.smm_hob_list_entries = entries;
    // A table given as empty overrides `smm_hob_list`: the list is not published even if its kind
    // asked for one.
    if (entries == 0) settings.hob_list_in_smm_config_table = false;
  }
}

// The string gets its full length first, two digits a byte, and WriteHexBytes hands back the place
// for the next byte. Three bytes fill six characters; an empty vector gives an empty string.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text(2 * bytes.size(), '\0');
  char* at = text.data();
  for (uint8_t byte : bytes) at = WriteHexBytes(at, byte, 1);
  return text;
}

}  // namespace

// Builds one legacy console from its preset. An absent one leaves both optionals empty, which
// com1(), com2(), the final drain and the report all test before they touch the UART.
void Platform::AddConsole(size_t index, const UartPreset& preset) {
  if (preset.kind == UartPreset::Kind::kAbsent) return;
  const uint16_t base = gBoardLegacyConsoles[index].Base;
  Console& console = consoles_[index];
  Uart16550::Settings settings = Uart16550::Settings::AtReset(base);
  if (preset.kind == UartPreset::Kind::kProgrammed || preset.kind == UartPreset::Kind::kSending) {
    settings = Uart16550::Settings::LeftByFirmware(base, UartDivisorOf(preset.baud), preset.lcr);
  }
  // kSending is kProgrammed plus a byte still in the shifter, so it relies on the branch above
  // having set divisor and line control already.
  if (preset.kind == UartPreset::Kind::kSending) settings.preset_shifting = preset.last_byte;
  // The model and stuck flags come after the branch above because that assignment replaces the
  // whole settings object and would wipe them.
  settings.has_fifos = preset.model != UartPreset::Model::k16450;
  settings.fifo_status_early_part = preset.model == UartPreset::Model::k16550Early;
  settings.transmitter_stuck = preset.kind == UartPreset::Kind::kStuck;
  // The session's recording is moved into the UART and comes back in the destructor. The UART must
  // exist before the decoder, which is built on a reference to it.
  console.uart.emplace(machine_.clock(), settings, std::move(session_.console_recording(index)));
  console.decoder.emplace(super_io_, gBoardLegacyConsoles[index].LogicalDevice, base,
                          *console.uart);
  console.decoder->MapOnto(machine_.io());
}

// Serves both Build, for a sink present from the start, and the call observer, for one that
// appears during the boot. It needs `sink_storage_`, so it cannot run before Build has reserved
// that memory.
void Platform::InstallSink(uint32_t mask) {
  if (sink_) throw std::logic_error("the platform already has a debug sink");
  sink_ = std::make_unique<DebugSink>(mask, machine_, *sink_storage_);
  const EFI_STATUS status =
      services_->InstallSmmProtocol(kSmmDebugSinkProtocolGuid, sink_->protocol());
  if (EFI_ERROR(status)) throw std::runtime_error("cannot install the SMM debug sink");
}

// `own_session_` is declared ahead of `session_`, so the reference binds to a session that already
// exists. Reordering those members would break this.
Platform::Platform(const Scenario& scenario)
    : own_session_(std::make_unique<BootSession>()),
      session_(*own_session_),
      scenario_(scenario),
      machine_(MachineSettingsOf(scenario)),
      pci_(scenario.pcie_window) {
  Build();
}

// Here `own_session_` stays null and `session_` refers to the caller's object.
Platform::Platform(const Scenario& scenario, BootSession& session)
    : session_(session),
      scenario_(scenario),
      machine_(MachineSettingsOf(scenario)),
      pci_(scenario.pcie_window) {
  Build();
}

// Wires the board in dependency order: devices, then services, then the sink's memory, the
// handlers, the protocols present before dispatch, and the module last. The handlers capture
// `this`, which holds because a Platform can be neither copied nor moved.
void Platform::Build() {
  const Scenario& scenario = scenario_;
  if (scenario.target == Target::kQemu) {
    throw std::invalid_argument(
        "the emulated platform boots the host and image targets; QEMU's "
        "board boots through emu::qemu::BootOnQemu");
  }
  // Checked for the image target alone, since only ImageSettings receives the value. A CR4 of
  // 0x800000 is refused, while 0x668 has bit 23 clear and passes.
  if (scenario.target == Scenario::Target::kImage && (scenario.cr4 & kCr4ControlFlowEnforcement)) {
    throw std::invalid_argument(
        "CR4 bit 23 (shadow stacks) cannot be given to the image: this processor offers user "
        "mode no shadow stacks");
  }
  for (const auto& [index, value] : scenario.cmos) cmos_.Set(index, value);
  cmos_.MapOnto(machine_.io());
  for (const SuperIoPreset& preset : scenario.superio) {
    super_io_.SetRegister(preset.logical_device, preset.reg, preset.value);
  }
  super_io_.MapOnto(machine_.io());
  pci_.SetPlatformMarker(scenario.platform_marker);
  pci_.set_bus_routing(PciExpressConfigSpace::BusRouting::kThroughBridges);
  pci_.set_clock(&machine_.clock());
  pci_.MapOnto(machine_.mmio());
  // A PciFunctionError leaves the constructor from here. The topology keeps a reference to `pci_`,
  // so `pci_` must stay declared before it and thus be destroyed after it.
  pci_topology_.emplace(scenario.pci, pci_, machine_);
  AddConsole(BOARD_COM1, scenario.com1);
  AddConsole(BOARD_COM2, scenario.com2);

  ServicesSettings settings;
  SetHobLists(scenario, settings);
  settings.system_table_revision = scenario.system_table_revision;
  settings.runtime_pool_lead =
      scenario.runtime_pool_alignment == Scenario::RuntimePoolAlignment::kEightBytes
          ? BOARD_RUNTIME_POOL_LEAD
          : 0;
  services_.emplace(settings, session_.services());
  // A callback rather than a value, so that the services read the virtual time afresh whenever
  // they ask for it.
  services_->SetClock([this] { return machine_.clock().now_ps(); });
  services_->SetDirectionFlagHandler(&LeaveOnDirectionFlag);
  // Taken before the module's pages, so that a sink installed at any point of the boot has the
  // same address on both targets.
  sink_storage_ = static_cast<SMM_DEBUG_SINK_PROTOCOL*>(
      services_->ReserveSmramPages(sizeof(SMM_DEBUG_SINK_PROTOCOL)));
  for (const ServiceFault& fault : scenario.faults) {
    services_->faults().Fail(std::string(ServiceName(fault.service)), fault.status, fault.nth,
                             fault.writes);
  }
  // Any action other than kHalt simply returns from the handler. The action is read from the
  // scenario at each breakpoint, one reason why the scenario must outlive the platform.
  machine_.SetBreakpointHandler([this] {
    if (scenario_.breakpoint == BreakpointAction::kHalt) BootExit::Leave(BootEnd::kBreakpoint);
  });
  // The dead loop signals on the debug port before it spins; only a debugger could release it.
  machine_.debug_port().OnWrite([this](uint64_t, unsigned, uint64_t) {
    // With no boot running there is nothing to leave, so a write from outside one is ignored and
    // records no event.
    if (!BootExit::Running()) return;
    machine_.log().RecordEvent({machine_.clock().now_ps(), "dead_loop", ""});
    BootExit::Leave(BootEnd::kDeadLoop);
  });
  machine_.SetWatchdogHandler([this](const Access& access) {
    if (!BootExit::Running()) return;
    Event event{machine_.clock().now_ps(), "watchdog", ""};
    // The fields carry the address in decimal and the detail text carries it in hexadecimal: port
    // 0x3F8 appears here as "1016".
    event.fields = {{"space", access.space == Space::kIo ? "io" : "mmio"},
                    {"address", std::to_string(access.address)},
                    {"value", std::to_string(access.value)}};
    event.detail =
        "still " + std::string(access.write ? "writing " : "reading ") +
        (access.space == Space::kIo ? "port " : "address ") + HexText(access.address) + " after " +
        std::to_string(machine_.settings().watchdog_ps / VirtualClock::kPicosecondsPerMicrosecond) +
        " us of virtual time";
    // Copied before the event is moved into the log on the next line; afterwards `event.detail` no
    // longer holds the text.
    halt_detail_ = event.detail;
    machine_.log().RecordEvent(std::move(event));
    BootExit::Leave(BootEnd::kWatchdog);
  });
  if (scenario.sink_mask) InstallSink(*scenario.sink_mask);
  if (scenario.sink_after_call) {
    if (scenario.sink_mask) throw std::invalid_argument("a scenario installs one debug sink");
    // `seen` lives in the lambda and counts only calls of the chosen service, because the name is
    // compared first. It is incremented before the comparison, so `nth` counts from 1: with 2, the
    // first matching call leaves it at 1 and the second installs the sink.
    services_->SetCallObserver([this, seen = 0u](const Services::Call& call) mutable {
      const SinkAfterCall& later = *scenario_.sink_after_call;
      if (call.service == ServiceName(later.service) && ++seen == later.nth)
        InstallSink(later.mask);
    });
  }
  // Installed with a null interface, for their presence alone. Dispatches() looks in the handle
  // databases later, so these GUIDs can satisfy a dependency expression.
  for (const std::string& text : scenario.installed_before_dispatch) {
    const std::optional<EFI_GUID> guid = GuidFromString(text);
    if (!guid) throw std::invalid_argument("\"" + text + "\" is not a GUID to install");
    if (EFI_ERROR(services_->InstallSmmProtocol(*guid, nullptr))) {
      throw std::runtime_error("cannot install " + text + " before dispatch");
    }
  }
  if (scenario.target == Scenario::Target::kImage) {
    ImageSettings image;
    image.path = scenario.image_path.empty() ? DefaultImagePath() : scenario.image_path;
    image.cr4 = scenario.cr4;
    // kTrapped clears both flags, kDirect sets both, and any other setting asks for direct access
    // without insisting on the map.
    image.direct_io = scenario.image_io != Scenario::ImageIo::kTrapped;
    image.direct_io_needs_map = scenario.image_io == Scenario::ImageIo::kDirect;
    image.wall_limit_ms = scenario.wall_limit_ms.value_or(kDefaultWallLimitMilliseconds);
    auto loaded = std::make_unique<ImageModule>(image, *services_, machine_, session_);
    // The image's facts are read here, while the pointer still has the type ImageModule; `module_`
    // holds it only as a BootModule.
    image_ = LoadedImageState{loaded->path(), loaded->base(), loaded->size(), loaded->patchable()};
    direct_io_ = loaded->direct_io();
    services_->SetNotificationCaller(&CallNotificationChecked);
    // An image that came in a firmware file starts out as not dispatched, and Dispatches() settles
    // the verdict. Without such a file `dispatch_` stays empty and the module is started
    // unconditionally.
    if (const std::optional<SmmFileInfo>& file = loaded->firmware_file()) {
      dispatch_ = DispatchState{file->guid, file->name, file->expression, false, ""};
      depex_ = file->depex;
    }
    module_ = std::move(loaded);
  } else {
    // Static, so the default path is worked out once per process and not on every boot.
    static const std::string kDefaultModule = DefaultModulePath();
    module_ = std::make_unique<HostModule>(
        scenario.module_path.empty() ? kDefaultModule : scenario.module_path, machine_,
        session_.modules());
  }
}

Platform::~Platform() {
  // The module goes first (it may hold SMRAM pages of its own); the sink's page never changed its
  // protection, so giving it back costs no call into the kernel.
  module_.reset();
  if (sink_storage_ != nullptr) services_->ReleaseSmramPages(sink_storage_, true);
  // Returns the recordings that AddConsole took from the session, so that the next boot in it can
  // use them again.
  for (size_t index = 0; index < BOARD_LEGACY_CONSOLE_COUNT; ++index) {
    if (consoles_[index].uart)
      session_.console_recording(index) = consoles_[index].uart->TakeRecording();
  }
}

BootEnd Platform::SignalEndOfDxe(BootExit& exit) {
  // After End of DXE, boot-time memory belongs to what will become the operating system: SMM may
  // reach only SMRAM and runtime memory (the name buffer) from here on.
  SmmIsolation isolation(module_->interpreter(), {BOARD_BOOT_ARENA_ADDRESS, BOARD_BOOT_ARENA_SIZE});
  // The ranges that stay reachable inside the fenced boot arena, collected as they stand now, so
  // that runtime memory allocated during the entry is included.
  std::vector<AddressRange> open;
  for (const MappedMemory::Range& range : services_->boot_runtime_ranges()) {
    open.push_back({range.address, range.size});
  }
  isolation.Arm(open);
  uint64_t unused = 0;
  // The protocol is installed inside SMM and under `isolation` as the interpreter, so a fault in a
  // notification ends this run as it would the entry. The lambda's zero only satisfies Run's
  // signature; signalling has no status of its own.
  const BootEnd end = exit.Run(
      [&] {
        module_->RunInSmm([&] {
          const EFI_STATUS status =
              services_->InstallSmmProtocol(kSmmEndOfDxeProtocolGuid, nullptr);
          if (EFI_ERROR(status)) throw std::runtime_error("cannot install the End-of-DXE protocol");
        });
        return uint64_t{0};
      },
      unused, isolation);
  isolation.Disarm();
  // Set even if a notification ended the boot, so a count of zero means signalled with no run
  // recorded, and an empty optional means never signalled.
  end_of_dxe_ = EndOfDxeState{};
  for (const Services::NotificationRun& run : services_->notification_runs()) {
    // The services list the runs of all protocols; only those for End of DXE count here. Two such
    // runs give `notifications` 2 and two statuses, in the list's order.
    if (run.protocol == kSmmEndOfDxeProtocolGuid) {
      ++end_of_dxe_->notifications;
      end_of_dxe_->statuses.push_back(run.status);
    }
  }
  if (end == BootEnd::kFault) RecordFault(exit.fault());
  return end;
}

void Platform::RecordFault(const FaultReport& fault) {
  // Stored as well as recorded, because BootEnd has one value for both kinds and Run() takes the
  // halt reason from here.
  exit_kind_ = fault.kind == FaultKind::kCallout ? HaltReason::kCallout : HaltReason::kFault;
  if (fault.kind == FaultKind::kCallout) {
    Event event{machine_.clock().now_ps(), "callout", ""};
    event.fields = {{"address", HexText(fault.address)}, {"access", fault.access}};
    const std::optional<std::string> symbol = module_->SymbolAt(fault.rip);
    event.detail = "SMM " + fault.access + " of " + HexText(fault.address) + " outside SMRAM" +
                   (symbol ? " at " + *symbol : "");
    halt_detail_ = event.detail;
    machine_.log().RecordEvent(std::move(event));
    return;
  }
  const std::string kind(FaultKindName(fault.kind));
  Event event{machine_.clock().now_ps(), "fault", kind};
  event.fields = {
      {"fault", kind}, {"address", HexText(fault.address)}, {"rip", HexText(fault.rip)}};
  const std::optional<std::string> symbol = module_->SymbolAt(fault.rip);
  // The symbol is added only when the module can name the address, so "bytes" is the fourth field
  // or the fifth. Readers should look fields up by name.
  if (symbol) event.fields.emplace_back("symbol", *symbol);
  event.fields.emplace_back("bytes", HexBytes(fault.bytes));
  event.detail = kind + " at " + HexText(fault.address) + ", rip " + HexText(fault.rip) +
                 (symbol ? " (" + *symbol + ")" : "") +
                 (fault.detail.empty() ? "" : ": " + fault.detail);
  halt_detail_ = event.detail;
  machine_.log().RecordEvent(std::move(event));
}

void Platform::RecordWallClockLimit() {
  uint64_t rip = 0;
  // Both clocks end a boot with kWatchdog. When the real-time limit was not the cause, the
  // virtual-time handler has already logged its event, and a second one must not follow.
  if (!WallClockLimitExpired(rip)) return;
  Event event{machine_.clock().now_ps(), "watchdog", ""};
  event.fields = {{"rip", HexText(rip)}};
  const std::optional<std::string> symbol = module_->SymbolAt(rip);
  if (symbol) event.fields.emplace_back("symbol", *symbol);
  event.detail = "still running at rip " + HexText(rip) + (symbol ? " (" + *symbol + ")" : "") +
                 " after " +
                 std::to_string(scenario_.wall_limit_ms.value_or(kDefaultWallLimitMilliseconds)) +
                 " ms of real time";
  halt_detail_ = event.detail;
  machine_.log().RecordEvent(std::move(event));
}

BootReport Platform::Boot() {
  Run();
  return Report();
}

namespace {

// The callback CoreDepexEvaluate asks about each GUID. `context` must point to the Services, as
// Dispatches() passes it, and the located interface is discarded because only presence matters.
BOOLEAN InstalledInEither(void* context, const EFI_GUID* guid) {
  const Services& services = *static_cast<const Services*>(context);
  void* interface = nullptr;
  return services.smm_handles().Locate(*guid, &interface) == EFI_SUCCESS ||
         services.boot_handles().Locate(*guid, &interface) == EFI_SUCCESS;
}

}  // namespace

bool Platform::Dispatches() {
  if (!dispatch_) return true;
  BOOLEAN value = TRUE;
  const UINT8* missing = nullptr;
  // A file without an SMM dependency section has nothing to wait for.
  if (!depex_.empty() && CoreDepexEvaluate(depex_.data(), depex_.size(), InstalledInEither,
                                           &*services_, &value, &missing) != EFI_SUCCESS) {
    throw std::logic_error("the firmware file's reader let a broken dependency expression by");
  }
  dispatch_->dispatched = value != FALSE;
  if (!dispatch_->dispatched) {
    // Copied out because `missing` points into a byte stream that promises no alignment for a
    // GUID. `guid` is set, and read below, only when `missing` is not null.
    EFI_GUID guid;
    if (missing != nullptr) std::memcpy(&guid, missing, sizeof(guid));
    dispatch_->reason = missing != nullptr
                            ? GuidToString(guid) + " is not installed"
                            : "the dependency expression is false with what it names installed";
  }
  return dispatch_->dispatched;
}

void Platform::Run() {
  if (booted_) throw std::logic_error("a platform boots its module once");
  // Set before the dependency check, so an image that was not dispatched has used up its one run
  // too. Such a boot leaves both `status_` and `halted_` empty.
  booted_ = true;
  if (!Dispatches()) {
    end_time_us_ = machine_.clock().now_us();
    return;
  }
  uint64_t status = EFI_LOAD_ERROR;
  BootEnd end;
  {
    BootExit exit;
    module_->BeginBoot();
    std::optional<EntryPhaseProbe> probe;
    if (scenario_.watch_entry_phases) {
      std::vector<std::optional<uint64_t>> addresses;
      // One slot per site, in the order of kEntryPhaseSites, so that a position in the vector
      // identifies its site.
      for (const EntryPhaseSite& site : kEntryPhaseSites) {
        addresses.push_back(module_->FunctionAddress(site.function));
      }
      probe.emplace(
          module_->interpreter(), [this] { return machine_.clock().now_ps(); },
          module_->CodeRanges(), addresses);
      probe->Arm();
    }
    // When phases are watched, the probe takes the module interpreter's place, having been given
    // that interpreter above. The cast gives both arms of the conditional one type.
    SignalInterpreter& interpreter =
        probe ? static_cast<SignalInterpreter&>(*probe) : module_->interpreter();
    // One capture, which std::function keeps without an allocation.
    end = exit.Run(
        [this] { return module_->CallEntry(services_->image_handle(), services_->system_table()); },
        status, interpreter);
    if (probe) {
      // Disarmed before End of DXE is signalled, so the phases cover the entry alone.
      probe->Disarm();
      entry_phases_ = probe->Phases();
    }
    if (end == BootEnd::kFault) RecordFault(exit.fault());
    // Taken before the End-of-DXE signal, whose notifications may advance the clock further.
    if (end == BootEnd::kReturned) entry_returned_ps_ = machine_.clock().now_ps();
    // The signal's outcome replaces the entry's: a fault in a notification makes the boot count as
    // halted, and the status the entry returned is not reported.
    if (end == BootEnd::kReturned && scenario_.end_of_dxe) end = SignalEndOfDxe(exit);
    module_->EndBoot();
  }
  switch (end) {
    case BootEnd::kReturned:
      status_ = status;
      break;
    case BootEnd::kBreakpoint:
      halted_ = HaltReason::kBreakpoint;
      break;
    case BootEnd::kDeadLoop:
      halted_ = HaltReason::kDeadLoop;
      break;
    case BootEnd::kFault:
      halted_ = exit_kind_;
      break;
    case BootEnd::kWatchdog:
      halted_ = HaltReason::kWatchdog;
      RecordWallClockLimit();
      break;
  }
  // Read before the drain below, so the reported time excludes the wait for the lines to empty.
  end_time_us_ = machine_.clock().now_us();
  // The last burst is still in the transmit FIFOs when the image returns: let the lines drain so
  // that the transcripts hold every byte the module wrote.
  for (const Console& console : consoles_) {
    if (console.uart) machine_.clock().AdvanceTo(console.uart->drained_at_ps());
  }
}

// The platform ends with this function, so the report may take the call log instead of copying it.
BootReport BootOnce(const Scenario& scenario) {
  Platform platform(scenario);
  platform.Run();
  return platform.TakeReport();
}

BootReport BootOnce(const Scenario& scenario, BootSession& session) {
  Platform platform(scenario, session);
  platform.Run();
  return platform.TakeReport();
}

}  // namespace emu
