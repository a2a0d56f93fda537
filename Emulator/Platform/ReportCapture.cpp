// What a boot left behind, read off the platform: handle databases, pool, the name buffer, the
// consoles, the Super I/O, the trace and the events.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "Emulator/Boot/FaultsFired.h"
#include "Emulator/Core/Board.h"
#include "Emulator/Platform/Platform.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HexText.h"

namespace emu {
namespace {

// Against a block of zeros, a page at a time: the C library's comparison is vectorised, and the
// name buffer's 64 KiB are checked on every boot.
bool AllZero(const uint8_t* bytes, size_t size) {
  // The last comparison is cut to what remains: 5000 bytes are compared as 4096 and then 904. A
  // size of zero counts as all zero.
  static constexpr uint8_t kZeros[4096] = {};
  for (size_t at = 0; at < size; at += sizeof kZeros) {
    if (std::memcmp(bytes + at, kZeros, std::min(sizeof kZeros, size - at)) != 0) return false;
  }
  return true;
}

std::vector<InstalledProtocol> ProtocolsOf(const HandleDatabase& database) {
  const std::vector<ProtocolEntry> entries = database.entries();
  std::vector<InstalledProtocol> result;
  result.reserve(entries.size());
  for (const ProtocolEntry& entry : entries) {
    // Handles and interfaces become plain numbers, so the report can be read after the platform
    // and its memory are gone.
    result.push_back({GuidToString(entry.guid), reinterpret_cast<uint64_t>(entry.handle),
                      reinterpret_cast<uint64_t>(entry.interface)});
  }
  return result;
}

std::vector<PoolBlock> BlocksOf(const std::vector<PoolAllocation>& allocations) {
  std::vector<PoolBlock> result;
  result.reserve(allocations.size());
  for (const PoolAllocation& allocation : allocations) {
    result.push_back({static_cast<uint32_t>(allocation.type), allocation.size, allocation.address});
  }
  return result;
}

SerialPortState ConsoleState(const Uart16550& uart) {
  SerialPortState state{};
  state.base = uart.base();
  state.divisor = uart.divisor();
  state.lcr = uart.lcr();
  state.last_fcr = uart.last_fcr();
  state.ier = uart.ier();
  state.mcr = uart.mcr();
  state.fifo_enabled = uart.fifo_enabled();
  state.fifo_depth = uart.fifo_depth();
  state.lost_bytes = uart.lost_bytes().size();
  // The text (Uart16550::text) in the pass that copies the timing: each byte is read once.
  const std::vector<TransmittedByte>& sent = uart.transmitted();
  state.text.reserve(sent.size());
  state.timing.sent.reserve(sent.size());
  state.timing.lost.reserve(uart.lost_bytes().size());
  for (const TransmittedByte& byte : sent) {
    // The text holds only what reached the line, while the timing keeps every byte with its flag.
    // For 'A' on the line and 'B' off it, the text is "A", `bytes_off_line` is 1 and `timing.sent`
    // has two entries.
    if (byte.on_line) {
      state.text.push_back(static_cast<char>(byte.byte));
    } else {
      ++state.bytes_off_line;
    }
    state.timing.sent.push_back({byte.byte, byte.time_ps, byte.end_ps, byte.on_line});
  }
  for (const LostByte& lost : uart.lost_bytes()) {
    // The reason shrinks to a flag: true for an overrun, false for any other loss.
    state.timing.lost.push_back({lost.byte, lost.time_ps, lost.reason == UartLoss::kOverrun});
  }
  return state;
}

SuperIoDeviceState SuperIoState(const SuperIo& super_io, uint8_t logical_device) {
  return {super_io.GetRegister(logical_device, SUPER_IO_ACTIVATE), super_io.base(logical_device),
          super_io.irq(logical_device)};
}

// A notification function the module handed in, as its place in the module's code: where the
// host's loader put the module changes from run to run, and the targets' addresses differ. An
// address outside the module's code (NULL, or a value a fault left) stays as it is.
void NameCode(const BootModule& module, ServiceCallRecord& call) {
  for (auto& [name, text] : call.arguments) {
    // Three characters are the least that can hold the two-character prefix and one digit.
    if (name != "function" || text.size() < 3) continue;
    uint64_t address = 0;
    const char* end = text.data() + text.size();
    // from_chars accepts no "0x", hence the start at the third character. Text with anything after
    // the digits is left alone, and so is a number too large for 64 bits, which leaves `address`
    // at zero.
    if (std::from_chars(text.data() + 2, end, address, 16).ptr != end || address == 0) continue;
    const std::optional<CodePlace> place = module.CodePlaceOf(address);
    if (!place) continue;
    text = place->symbol + "+" + ShortHexText(place->offset);
    // The raw address is kept beside the new text, which no longer contains it.
    call.function_address = address;
  }
}

}  // namespace

// Reads the variable straight from the loaded module's memory. No result means the module has no
// such variable; a state without an address means that the variable is there but still null.
std::optional<HobListCacheState> Platform::HobListCache() const {
  static const std::string kCacheVariable = "mSmmHobLibHobList";
  const std::optional<uint64_t> variable =
      module_->VariableAddress(kCacheVariable, sizeof(uint64_t));
  if (!variable) return std::nullopt;
  uint64_t cache = 0;
  std::memcpy(&cache, reinterpret_cast<const void*>(*variable), sizeof cache);
  HobListCacheState state;
  if (cache == 0) return state;
  state.address = cache;
  // Comparing first keeps the subtraction from wrapping. For a list at 0x1000 of size 0x100,
  // 0x10FF is inside and 0x1100 is not. An empty range counts as one byte, so a pointer to its
  // very start still matches.
  auto within = [cache](uint64_t address, size_t size) {
    return cache >= address && cache - address < std::max<size_t>(size, 1);
  };
  const Services::HobListRange boot = services_->boot_hob_list_range();
  if (within(boot.address, boot.size)) {
    state.cache = "boot";
  } else {
    // "other" stands unless one of the SMM lists holds the pointer. These are searched only when
    // the boot list does not.
    state.cache = "other";
    for (const Services::HobListRange& smm : services_->smm_hob_list_ranges()) {
      if (within(smm.address, smm.size)) state.cache = "smm";
    }
  }
  return state;
}

// Copies the calls, so NameCode rewrites only the report's arguments and the report can be asked
// for again.
BootReport Platform::Report() const {
  BootReport report = ReportWithoutCalls(/*check_name_buffer_data=*/true);
  report.service_calls.reserve(services_->calls().size());
  for (const Services::Call& call : services_->calls()) {
    report.service_calls.push_back({call.service, call.status, call.time_ps, call.arguments,
                                    call.end_ps, call.returned, call.injected});
    if (module_) NameCode(*module_, report.service_calls.back());
  }
  // Comes last because it works on the finished list of calls.
  report.faults = FaultsFired(scenario_.faults, report.service_calls);
  return report;
}

BootReport Platform::TakeReport() {
  BootReport report = ReportWithoutCalls(/*check_name_buffer_data=*/false);
  // The last look at the name buffer: its check is the pass that hands its bytes back filled.
  if (report.name_buffer) {
    // Relies on the address ReportWithoutCalls has just found. If the services give no answer for
    // it, the buffer counts as not zero.
    report.name_buffer->data_zero =
        services_->RefillCheckingZero(report.name_buffer->address, BOARD_NAME_BUFFER_HEADER_SIZE)
            .value_or(false);
  }
  // Empties the services' log, so a later report of this platform would show no calls from this
  // boot.
  std::vector<Services::Call> calls = services_->TakeCalls();
  report.service_calls.reserve(calls.size());
  for (Services::Call& call : calls) {
    report.service_calls.push_back({std::move(call.service), call.status, call.time_ps,
                                    std::move(call.arguments), call.end_ps, call.returned,
                                    call.injected});
    if (module_) NameCode(*module_, report.service_calls.back());
  }
  report.faults = FaultsFired(scenario_.faults, report.service_calls);
  return report;
}

// The part both reports share. `service_calls` and `faults` stay empty for the caller to fill,
// since one copies the log and the other moves it.
BootReport Platform::ReportWithoutCalls(bool check_name_buffer_data) const {
  BootReport report;
  report.target = scenario_.target;
  report.image = image_;
  report.dispatch = dispatch_;
  report.direct_io = direct_io_;
  report.status = status_;
  report.halted = halted_;
  report.halt_detail = halt_detail_;
  report.boot_protocols = ProtocolsOf(services_->boot_handles());
  report.smm_protocols = ProtocolsOf(services_->smm_handles());
  report.boot_pool = BlocksOf(services_->boot_pool());
  report.smm_pool = BlocksOf(services_->smm_pool());
  report.hob_list = HobListCache();
  report.end_of_dxe = end_of_dxe_;
  report.entry_returned_ps = entry_returned_ps_;
  report.entry_phases = entry_phases_;
  report.pci = pci_topology_->Report();
  const std::vector<Notification> notifications = services_->smm_notifications();
  report.smm_notifications.reserve(notifications.size());
  for (const Notification& notification : notifications) {
    report.smm_notifications.push_back(GuidToString(notification.protocol));
  }
  for (const PoolBlock& block : report.boot_pool) {
    // The buffer is known only by its pool type and exact size, and the first match wins. Its
    // header starts with two 64-bit addresses, the end and then the free position, copied bytewise
    // into the state.
    if (block.type == EfiRuntimeServicesData && block.size == BOARD_NAME_BUFFER_SIZE) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.address);
      NameBufferState state{};
      state.address = block.address;
      std::memcpy(&state.end_address, bytes, sizeof(uint64_t));
      std::memcpy(&state.free_address, bytes + 8, sizeof(uint64_t));
      state.data_zero =
          check_name_buffer_data && AllZero(bytes + BOARD_NAME_BUFFER_HEADER_SIZE,
                                            BOARD_NAME_BUFFER_SIZE - BOARD_NAME_BUFFER_HEADER_SIZE);
      report.name_buffer = state;
      break;
    }
  }
  // Before a boot this is the clock as it stands. Afterwards it is the time Run() stored, even if
  // later platform events have advanced the clock.
  report.time_us = booted_ ? end_time_us_ : machine_.clock().now_us();
  report.trace = machine_.log().accesses();
  report.events = machine_.log().events();
  report.post_codes = machine_.post_codes().bytes();
  if (consoles_[0].uart) report.com1 = ConsoleState(*consoles_[0].uart);
  if (consoles_[1].uart) report.com2 = ConsoleState(*consoles_[1].uart);
  // The numbers run opposite to the ports: `superio_ld2` describes COM2's logical device and
  // `superio_ld3` COM1's.
  report.superio_ld2 = SuperIoState(super_io_, gBoardLegacyConsoles[BOARD_COM2].LogicalDevice);
  report.superio_ld3 = SuperIoState(super_io_, gBoardLegacyConsoles[BOARD_COM1].LogicalDevice);
  // A sink that received nothing gives an empty list, while a boot without a sink leaves the field
  // unset.
  if (sink_) {
    std::vector<SinkMessage> messages;
    for (const DebugSink::Message& message : sink_->messages()) {
      messages.push_back({message.text, message.length});
    }
    report.sink = std::move(messages);
  }
  return report;
}

}  // namespace emu
