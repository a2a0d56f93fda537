// Scenario parts read from fuzz inputs.
#include "Fuzz/ScenarioDecoders.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Boot/Service.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Devices/Cmos.h"
#include "Emulator/Devices/SuperIo.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"

namespace fuzz {
namespace {

using emu::HobListSetting;

constexpr size_t kMostHobsInAList = 16;

HobListSetting::Kind KindOf(uint8_t bits) {
  switch (bits & 3) {
    case 0:
      return HobListSetting::Kind::kDefault;
    case 1:
      return HobListSetting::Kind::kNone;
    default:
      return HobListSetting::Kind::kDescribed;
  }
}

EFI_GUID NameOf(uint8_t choice, InputBytes& input) {
  switch (choice & 3) {
    case 0:
      return emu::kTscFrequencyGuid;
    case 1:
      return emu::kHobListGuid;
    case 2:
      return emu::kSmmEndOfDxeProtocolGuid;
    default: {
      EFI_GUID name{};
      const std::vector<uint8_t> bytes = input.Bytes(sizeof name);
      if (!bytes.empty()) std::memcpy(&name, bytes.data(), bytes.size());
      return name;
    }
  }
}

std::vector<emu::HobSpec> ReadHobs(InputBytes& input) {
  enum What { kGuidExtension, kEndOfList, kAnyType, kStop };
  std::vector<emu::HobSpec> hobs;
  while (hobs.size() < kMostHobsInAList && !input.empty()) {
    const uint8_t head = input.Byte();
    if ((head & 3) == kStop) break;
    std::optional<uint16_t> length;
    if (head & 0x04) length = static_cast<uint16_t>(input.Little(2));
    emu::HobSpec hob;
    if ((head & 3) == kGuidExtension) {
      hob.type = EFI_HOB_TYPE_GUID_EXTENSION;
      hob.name = NameOf(head >> 3, input);
    } else if ((head & 3) == kEndOfList) {
      hob = emu::EndOfHobList();
    } else {
      hob.type = static_cast<uint16_t>(input.Little(2));
    }
    hob.data = input.Bytes(input.Byte());
    if (length) hob.length = length;
    hobs.push_back(std::move(hob));
  }
  return hobs;
}

constexpr unsigned kLastNumberedCall = 8;
constexpr uint8_t kStatusOfItsOwn = 0xFF;

constexpr std::array<uint64_t, 18> kStatuses = {EFI_SUCCESS,
                                                EFI_WARN_UNKNOWN_GLYPH,
                                                EFI_WARN_DELETE_FAILURE,
                                                EFI_WARN_WRITE_FAILURE,
                                                EFI_WARN_BUFFER_TOO_SMALL,
                                                EFI_LOAD_ERROR,
                                                EFI_INVALID_PARAMETER,
                                                EFI_UNSUPPORTED,
                                                EFI_BAD_BUFFER_SIZE,
                                                EFI_BUFFER_TOO_SMALL,
                                                EFI_NOT_READY,
                                                EFI_DEVICE_ERROR,
                                                EFI_OUT_OF_RESOURCES,
                                                EFI_NOT_FOUND,
                                                EFI_ACCESS_DENIED,
                                                EFI_ALREADY_STARTED,
                                                EFI_ABORTED,
                                                EFI_SECURITY_VIOLATION};

emu::Service ServiceAt(uint8_t place) {
  return static_cast<emu::Service>(place % emu::kServiceCount);
}

}  // namespace

void ReadCmosByte(InputBytes& input, emu::Scenario& scenario) {
  const uint8_t index = input.Byte() % CMOS_SIZE;
  scenario.cmos[index] = input.Byte();
}

void ReadSuperIoRegister(InputBytes& input, emu::Scenario& scenario) {
  const uint8_t logical_device = input.Byte() % SUPER_IO_LOGICAL_DEVICES;
  const uint8_t reg = input.Byte();
  scenario.superio.push_back({logical_device, reg, input.Byte()});
}

void ReadReporting(InputBytes& input, emu::Scenario& scenario) {
  const uint8_t reporting = input.Byte();
  if (reporting & 0x01) {
    for (uint8_t index = CMOS_PRINT_LEVEL_FIRST; index <= CMOS_PRINT_LEVEL_LAST; ++index) {
      scenario.cmos[index] = 0xFF;
    }
  }
  if (reporting & 0x02) {
    scenario.sink_mask = static_cast<uint32_t>(input.Little(4));
  } else if (reporting & 0x04) {
    emu::SinkAfterCall later;
    later.service = ServiceAt(input.Byte());
    later.nth = input.Byte() % kLastNumberedCall + 1;
    later.mask = static_cast<uint32_t>(input.Little(4));
    scenario.sink_after_call = later;
  }
}

void ReadFault(InputBytes& input, emu::Scenario& scenario) {
  const emu::Service service = ServiceAt(input.Byte());
  const uint8_t choice = input.Byte();
  const uint64_t status =
      choice == kStatusOfItsOwn ? input.Little(8) : kStatuses[choice % kStatuses.size()];
  const uint8_t call = input.Byte();
  std::optional<unsigned> nth;
  if (call != 0) nth = (call - 1) % kLastNumberedCall + 1;
  scenario.faults.push_back({service, status, nth});
}

emu::UartPreset::Model UartModelOf(uint8_t bits) {
  switch (bits & 3) {
    case 1:
      return emu::UartPreset::Model::k16450;
    case 2:
      return emu::UartPreset::Model::k16550Early;
    default:
      return emu::UartPreset::Model::k16550;
  }
}

Modem ReadUartPort(InputBytes& input, emu::UartPreset& preset) {
  using Kind = emu::UartPreset::Kind;
  const uint8_t bits = input.Byte();
  static constexpr Kind kKinds[] = {Kind::kReset, Kind::kAbsent, Kind::kProgrammed, Kind::kStuck};
  preset.kind = kKinds[bits & 3];
  preset.model = UartModelOf(bits >> 2);
  const auto divisor = static_cast<uint32_t>(input.Little(2));
  preset.baud = UART_BAUD_AT_DIVISOR_ONE / (divisor == 0 ? 1 : divisor);
  preset.lcr = input.Byte();
  return {(bits & 0x10) != 0, (bits & 0x20) != 0};
}

void UartAnswers::Read(InputBytes& input) {
  const uint8_t selector = input.Byte();
  queues_[selector & 1][(selector >> 1) & 3].push_back(input.Byte());
}

bool UartAnswers::empty() const {
  for (const auto& port : queues_) {
    for (const auto& queue : port) {
      if (!queue.empty()) return false;
    }
  }
  return true;
}

void UartAnswers::Install(emu::Platform& platform, Modem com1, Modem com2) const {
  emu::Uart16550* uarts[] = {platform.com1(), platform.com2()};
  const Modem modems[] = {com1, com2};
  auto queues = std::make_shared<Queues>(queues_);
  for (size_t port = 0; port < 2; ++port) {
    emu::Uart16550* uart = uarts[port];
    if (uart == nullptr) continue;
    uart->SetModemStatus(modems[port].cts, modems[port].dsr);
    uart->SetReadAnswer(
        [queues, port](unsigned reg, uint8_t) -> std::optional<uint8_t> {
          for (size_t i = 0; i < kRegisters.size(); ++i) {
            std::deque<uint8_t>& queue = (*queues)[port][i];
            if (kRegisters[i] != reg || queue.empty()) continue;
            const uint8_t answer = queue.front();
            queue.pop_front();
            return answer;
          }
          return std::nullopt;
        },
        [queues, port](unsigned reg) {
          // Once a register's answers run out the model answers, and its polls may be leaped
          // again.
          for (size_t i = 0; i < kRegisters.size(); ++i) {
            if (kRegisters[i] == reg) return !(*queues)[port][i].empty();
          }
          return false;
        });
  }
}

void ReadHobLists(InputBytes& input, emu::Scenario& scenario) {
  const uint8_t lists = input.Byte();
  scenario.hob_list.kind = KindOf(lists);
  scenario.smm_hob_list.kind = KindOf(lists >> 2);
  switch ((lists >> 4) & 3) {
    case 1:
      scenario.smm_configuration_table = std::vector<std::string>{};
      break;
    case 2:
      scenario.smm_configuration_table = std::vector<std::string>{"hob_list"};
      break;
    case 3:
      scenario.smm_configuration_table = std::vector<std::string>{"hob_list", "hob_list"};
      break;
  }
  if (lists & 0x40) scenario.tsc_frequency_hob.reset();
  if (lists & 0x80) scenario.pm_timer_start = static_cast<uint32_t>(input.Little(3));
  if (scenario.hob_list.kind == HobListSetting::Kind::kDescribed) {
    scenario.hob_list.hobs = ReadHobs(input);
  }
  if (scenario.smm_hob_list.kind == HobListSetting::Kind::kDescribed) {
    scenario.smm_hob_list.hobs = ReadHobs(input);
  }
}

}  // namespace fuzz
