// The boot of one module on one emulated platform.
#include "Emulator/Platform/Platform.h"

#include <setjmp.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "Emulator/Services/Guid.h"

#ifndef NAMEBUFFER_DEFAULT_MODULE
#error "NAMEBUFFER_DEFAULT_MODULE must name the host build of the module"
#endif

namespace emu {
namespace {

constexpr uint64_t kNameBufferSize = 0x10000;

// The boot that is running, for the breakpoint handler and the exception handlers to leave it.
sigjmp_buf g_boot_exit;
volatile sig_atomic_t g_boot_running = 0;
volatile sig_atomic_t g_exception_signal = 0;

enum BootExit : int { kReturned = 0, kHaltedBreakpoint = 1, kHaltedDeadLoop = 2, kException = 3 };

void OnProcessorException(int signal_number) {
  if (!g_boot_running) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  g_exception_signal = signal_number;
  siglongjmp(g_boot_exit, kException);
}

// Turns faults of the module's code (a NULL table pointer, say) into a halted boot, as a real
// platform's exception handler would stop the processor, instead of ending the emulator.
class ExceptionGuard {
 public:
  ExceptionGuard() {
    stack_.resize(1 << 16);
    stack_t alternate{};
    alternate.ss_sp = stack_.data();
    alternate.ss_size = stack_.size();
    sigaltstack(&alternate, &old_stack_);
    struct sigaction action {};
    action.sa_handler = OnProcessorException;
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &old_[i]);
  }
  ~ExceptionGuard() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    sigaltstack(&old_stack_, nullptr);
  }

 private:
  static constexpr std::array<int, 4> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
  std::vector<char> stack_;
  stack_t old_stack_{};
  std::array<struct sigaction, 4> old_{};
};

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "page fault (SIGSEGV)";
    case SIGBUS:
      return "bus error (SIGBUS)";
    case SIGILL:
      return "invalid opcode (SIGILL)";
    case SIGFPE:
      return "divide error (SIGFPE)";
    default:
      return "processor exception";
  }
}

// Calls the entry; kept apart so that no object with a destructor lives across the jump.
int CallEntry(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE image, EFI_SYSTEM_TABLE* table,
              EFI_STATUS* status) {
  const int exit = sigsetjmp(g_boot_exit, 1);
  if (exit != kReturned) {
    g_boot_running = 0;
    return exit;
  }
  g_boot_running = 1;
  *status = entry(image, table);
  g_boot_running = 0;
  return kReturned;
}

std::vector<InstalledProtocol> ProtocolsOf(const HandleDatabase& database) {
  std::vector<InstalledProtocol> result;
  for (const ProtocolEntry& entry : database.entries()) {
    result.push_back({GuidToString(entry.guid), reinterpret_cast<uint64_t>(entry.handle),
                      reinterpret_cast<uint64_t>(entry.interface)});
  }
  return result;
}

std::vector<PoolBlock> BlocksOf(const std::vector<PoolAllocation>& allocations) {
  std::vector<PoolBlock> result;
  for (const PoolAllocation& allocation : allocations) {
    result.push_back({static_cast<uint32_t>(allocation.type), allocation.size, allocation.address});
  }
  return result;
}

SerialPortState ConsoleState(const Uart16550& uart) {
  SerialPortState state{};
  state.base = uart.base();
  state.text = uart.text();
  state.divisor = uart.divisor();
  state.lcr = uart.lcr();
  state.last_fcr = uart.last_fcr();
  state.ier = uart.ier();
  state.mcr = uart.mcr();
  state.fifo_enabled = uart.fifo_enabled();
  state.fifo_depth = uart.fifo_depth();
  state.lost_bytes = uart.lost_bytes().size();
  for (const TransmittedByte& byte : uart.transmitted()) {
    if (!byte.on_line) ++state.bytes_off_line;
  }
  return state;
}

SuperIoDeviceState SuperIoState(const SuperIo& super_io, uint8_t logical_device) {
  return {super_io.GetRegister(logical_device, SuperIo::kActivate), super_io.base(logical_device),
          super_io.irq(logical_device)};
}

constexpr EFI_GUID kSmmDebugSinkProtocolGuid = SMM_DEBUG_SINK_PROTOCOL_GUID;
constexpr uint16_t kCom1Base = 0x3F8;
constexpr uint16_t kCom2Base = 0x2F8;
constexpr uint8_t kCom1LogicalDevice = 3;
constexpr uint8_t kCom2LogicalDevice = 2;

}  // namespace

std::string DefaultModulePath() { return NAMEBUFFER_DEFAULT_MODULE; }

void Platform::AddConsole(Console& console, const UartPreset& preset, uint16_t base,
                          uint8_t logical_device) {
  if (preset.kind == UartPreset::Kind::kAbsent) return;
  Uart16550::Settings settings = Uart16550::Settings::AtReset(base);
  if (preset.kind == UartPreset::Kind::kProgrammed) {
    settings = Uart16550::Settings::LeftByFirmware(
        base, static_cast<uint16_t>(115200 / preset.baud), preset.lcr);
  }
  console.uart = std::make_unique<Uart16550>(machine_.clock(), settings);
  console.decoder =
      std::make_unique<DecodedBySuperIo>(super_io_, logical_device, base, *console.uart);
  console.decoder->MapOnto(machine_.io());
}

void Platform::InstallSink(uint32_t mask) {
  if (sink_) throw std::logic_error("the platform already has a debug sink");
  sink_ = std::make_unique<DebugSink>(mask, machine_);
  const EFI_STATUS status =
      services_->InstallSmmProtocol(kSmmDebugSinkProtocolGuid, sink_->protocol());
  if (EFI_ERROR(status)) throw std::runtime_error("cannot install the SMM debug sink");
}

Platform::Platform(const Scenario& scenario) : scenario_(scenario), machine_(scenario.machine) {
  for (const auto& [index, value] : scenario.cmos) cmos_.Set(index, value);
  cmos_.MapOnto(machine_.io());
  for (const SuperIoPreset& preset : scenario.superio) {
    super_io_.SetRegister(preset.logical_device, preset.reg, preset.value);
  }
  super_io_.MapOnto(machine_.io());
  pci_.SetPlatformMarker(scenario.platform_marker);
  pci_.MapOnto(machine_.mmio());
  AddConsole(consoles_[0], scenario.com1, kCom1Base, kCom1LogicalDevice);
  AddConsole(consoles_[1], scenario.com2, kCom2Base, kCom2LogicalDevice);

  ServicesSettings settings;
  settings.tsc_frequency_hob = scenario.tsc_frequency_hob;
  settings.system_table_revision = scenario.system_table_revision;
  services_ = std::make_unique<Services>(settings);
  for (const ServiceFault& fault : scenario.faults) {
    services_->faults().Fail(fault.service, fault.status, fault.nth);
  }
  machine_.SetBreakpointHandler([this] {
    if (scenario_.breakpoint == BreakpointAction::kHalt && g_boot_running) {
      siglongjmp(g_boot_exit, kHaltedBreakpoint);
    }
  });
  // The dead loop signals on the debug port before it spins; only a debugger could release it.
  machine_.debug_port().OnWrite([this](uint64_t, unsigned, uint64_t) {
    if (!g_boot_running) return;
    machine_.log().RecordEvent({machine_.clock().now_ps(), "dead_loop", ""});
    siglongjmp(g_boot_exit, kHaltedDeadLoop);
  });
  if (scenario.sink_mask) InstallSink(*scenario.sink_mask);
  if (scenario.sink_after_call) {
    if (scenario.sink_mask) throw std::invalid_argument("a scenario installs one debug sink");
    services_->SetCallObserver([this, seen = 0u](const Services::Call& call) mutable {
      const SinkAfterCall& later = *scenario_.sink_after_call;
      if (call.service == later.service && ++seen == later.nth) InstallSink(later.mask);
    });
  }
  module_ = std::make_unique<ModuleImage>(scenario.module_path.empty() ? DefaultModulePath()
                                                                       : scenario.module_path);
  module_->Attach(machine_.link());
}

Platform::~Platform() = default;

BootReport Platform::Boot() {
  if (booted_) throw std::logic_error("a platform boots its module once");
  booted_ = true;
  EFI_STATUS status = EFI_LOAD_ERROR;
  int exit;
  {
    ExceptionGuard guard;
    exit =
        CallEntry(module_->entry(), services_->image_handle(), services_->system_table(), &status);
  }
  switch (exit) {
    case kReturned:
      status_ = status;
      break;
    case kHaltedBreakpoint:
      halted_ = "breakpoint";
      break;
    case kHaltedDeadLoop:
      halted_ = "dead_loop";
      break;
    default:
      halted_ = "exception";
      halt_detail_ = SignalName(g_exception_signal);
      break;
  }
  end_time_us_ = machine_.clock().now_us();
  // The last burst is still in the transmit FIFOs when the image returns: let the lines drain so
  // that the transcripts hold every byte the module wrote.
  for (const Console& console : consoles_) {
    if (console.uart) machine_.clock().AdvanceTo(console.uart->drained_at_ps());
  }
  return Report();
}

BootReport Platform::Report() const {
  BootReport report;
  report.status = status_;
  report.halted = halted_;
  report.halt_detail = halt_detail_;
  report.boot_protocols = ProtocolsOf(services_->boot_handles());
  report.smm_protocols = ProtocolsOf(services_->smm_handles());
  report.boot_pool = BlocksOf(services_->boot_pool());
  report.smm_pool = BlocksOf(services_->smm_pool());
  for (const Services::Call& call : services_->calls()) {
    report.service_calls.push_back({call.service, call.status});
  }
  for (const Notification& notification : services_->smm_notifications()) {
    report.smm_notifications.push_back(GuidToString(notification.protocol));
  }
  for (const PoolBlock& block : report.boot_pool) {
    if (block.type == EfiRuntimeServicesData && block.size == kNameBufferSize) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.address);
      NameBufferState state{};
      state.address = block.address;
      std::memcpy(&state.end_address, bytes, sizeof(uint64_t));
      std::memcpy(&state.free_address, bytes + 8, sizeof(uint64_t));
      state.data_zero =
          std::all_of(bytes + 16, bytes + kNameBufferSize, [](uint8_t byte) { return byte == 0; });
      report.name_buffer = state;
      break;
    }
  }
  report.time_us = booted_ ? end_time_us_ : machine_.clock().now_us();
  report.trace = machine_.log().accesses();
  report.events = machine_.log().events();
  report.post_codes = machine_.post_codes().bytes();
  if (consoles_[0].uart) report.com1 = ConsoleState(*consoles_[0].uart);
  if (consoles_[1].uart) report.com2 = ConsoleState(*consoles_[1].uart);
  report.superio_ld2 = SuperIoState(super_io_, kCom2LogicalDevice);
  report.superio_ld3 = SuperIoState(super_io_, kCom1LogicalDevice);
  if (sink_) {
    std::vector<SinkMessage> messages;
    for (const DebugSink::Message& message : sink_->messages()) {
      messages.push_back({message.text, message.length});
    }
    report.sink = std::move(messages);
  }
  return report;
}

BootReport BootOnce(const Scenario& scenario) {
  Platform platform(scenario);
  return platform.Boot();
}

}  // namespace emu
