// Fuzz target: the platform services answering other than they would: which service, which
// status, on which call; with the failures reported on the consoles or to an SMM debug sink.
// Input: the options byte (FuzzBoot.h); the reporting byte: bit 0 CMOS asks for every print
// level, bit 1 an SMM debug sink is there before the image starts, bit 2 one comes right after a
// call (a service byte and a call byte follow), and with either a sink its mask follows (four
// bytes, little-endian); then faults of three bytes: the service (by its place in
// emu::Service, the board's service list, wrapping), the status (by its place in kStatuses,
// wrapping; 0xFF: eight bytes of a status of its own follow), the call (0: every call, else 1 to
// 8).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/Boot/Service.h"
#include "Emulator/Core/Registers.h"
#include "Fuzz/FuzzBoot.h"
#include "Fuzz/InputBytes.h"

namespace {

constexpr size_t kMostFaults = 8;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBytes input(data, size);
  if (input.empty()) return 0;
  fuzz::Plan plan = fuzz::BasePlan(input.Byte(), fuzz::Thorough(data, size));
  emu::Scenario& scenario = plan.scenario;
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
  while (scenario.faults.size() < kMostFaults && input.remaining() >= 3) {
    const emu::Service service = ServiceAt(input.Byte());
    const uint8_t choice = input.Byte();
    const uint64_t status =
        choice == kStatusOfItsOwn ? input.Little(8) : kStatuses[choice % kStatuses.size()];
    const uint8_t call = input.Byte();
    std::optional<unsigned> nth;
    if (call != 0) nth = (call - 1) % kLastNumberedCall + 1;
    scenario.faults.push_back({service, status, nth});
  }
  plan.expect = fuzz::ExpectationsOf(scenario);
  fuzz::BootAndCheck(plan);
  return 0;
}
