// What SmmHobLib and the ACPI timer library reach when they are linked into a test program:
// hand-built UEFI and SMM system tables with their configuration tables, an SMM notification
// service that records its calls, HOB lists in memory, and a machine with COM1 for assertion
// reports and the ACPI PM timer; and a child process per test, so that each starts from the
// libraries' load state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Devices/Uart16550.h"
#include "Emulator/Machine/Machine.h"
#include "Emulator/Services/Guid.h"
#include "Emulator/Services/HobList.h"
#include "Tests/Support/EfiStatus.h"
#include "Tests/Support/MachineLink.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <PiSmm.h>

namespace hob_test {

// The name the debug library puts into assertion reports (gEfiCallerBaseName).
inline constexpr char kCallerBaseName[] = "HobTests";
inline constexpr char kSmmHobLibSource[] = "Library/SmmHobLib/SmmHobLib.cpp";
inline constexpr uint64_t kCom1Base = 0x3F8;
inline constexpr uint32_t kPmTimerWrap = 1u << 24;

// The HOB builders every test writes its lists with.
using emu::EndOfHobList;
using emu::GuidExtensionHob;
using emu::GuidExtensionHobHolding;
using emu::HobOfLength;
using emu::HobSpec;
using emu::kTscFrequencyGuid;

using emu::testing::statuses::kDeviceError;
using emu::testing::statuses::kInvalidParameter;
using emu::testing::statuses::kNotFound;
using emu::testing::statuses::kSuccess;
using emu::testing::statuses::kUnsupported;
using emu::testing::statuses::kWarnStaleData;

// Names of GUID-extension HOBs and configuration-table entries that are neither the frequency
// HOB nor the HOB list.
inline constexpr EFI_GUID kOtherGuid = {
    0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
inline constexpr EFI_GUID kThirdGuid = {
    0x0F0E0D0C, 0x0B0A, 0x0908, {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}};

// One call of the SMM services' SmmRegisterProtocolNotify.
struct NotifyCall {
  EFI_GUID protocol;
  EFI_SMM_NOTIFY_FN function;  // NULL: a cancellation
  VOID** registration;         // the registration word's address
  VOID* registration_value;    // what that word held when the call was made
};

struct HobRigSettings {
  emu::MachineSettings machine;
  bool smm_services = true;                  // false: gSmst stays NULL
  EFI_STATUS register_status = EFI_SUCCESS;  // answered to a registration
  EFI_STATUS cancel_status = EFI_SUCCESS;    // answered to a cancellation
  uint64_t access_budget = 1'000'000;        // port and MMIO accesses before the watchdog ends
};

inline std::string HobIndex(size_t index) { return "hob " + std::to_string(index); }
inline constexpr char kNoHob[] = "NULL";

// A HOB list in 8-byte aligned memory, as the PEI phase leaves one, followed by zero bytes, into
// which a list without an end-of-list HOB runs.
class HobListMemory {
 public:
  explicit HobListMemory(std::span<const emu::HobSpec> hobs);
  HobListMemory(std::initializer_list<emu::HobSpec> hobs)
      : HobListMemory(std::span<const emu::HobSpec>(hobs.begin(), hobs.size())) {}

  VOID* start() { return words_.data(); }
  // The first byte of the described HOB `index`.
  VOID* hob(size_t index);
  // Where `pointer` points, as a test names it: kNoHob for NULL, HobIndex (i) for the first byte
  // of the described HOB i, an offset into the list or "outside the list" otherwise.
  std::string Describe(const void* pointer) const;

 private:
  std::vector<uint64_t> words_;
  std::vector<size_t> offsets_;
};

EFI_CONFIGURATION_TABLE HobListEntry(VOID* list);
EFI_CONFIGURATION_TABLE EntryOf(const EFI_GUID& guid, VOID* table);

// Owns the machine and the tables, points gST and gSmst at them and is the firmware code's
// machine for its lifetime; only one may exist at a time.
class HobRig {
 public:
  explicit HobRig(HobRigSettings settings = {});
  ~HobRig();
  HobRig(const HobRig&) = delete;
  HobRig& operator=(const HobRig&) = delete;

  // The entries of the UEFI / SMM configuration table, in order; the table's count follows.
  void SetUefiConfigurationTable(std::vector<EFI_CONFIGURATION_TABLE> entries);
  void SetSmmConfigurationTable(std::vector<EFI_CONFIGURATION_TABLE> entries);

  const std::vector<NotifyCall>& notify_calls() const { return notify_calls_; }
  emu::Machine& machine() { return machine_; }
  const std::vector<emu::Access>& trace() const { return machine_.log().accesses(); }
  // Every read of the PM timer's port, in order.
  std::vector<emu::Access> PmTimerReads() const;
  // Moves virtual time (at 0 until the first access) to where the PM timer reads `value`.
  void SetPmTimer(uint32_t value);
  // Everything COM1 has sent, once its transmit FIFO has drained.
  std::string Com1Text();

 private:
  static EFI_STATUS EFIAPI RegisterProtocolNotify(IN CONST EFI_GUID* Protocol,
                                                  IN EFI_SMM_NOTIFY_FN Function,
                                                  OUT VOID** Registration);
  static EFI_STATUS EFIAPI LocateProtocol(IN EFI_GUID* Protocol, IN VOID* Registration,
                                          OUT VOID** Interface);
  HobRigSettings settings_;
  emu::Machine machine_;
  emu::Uart16550 com1_;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  std::vector<EFI_CONFIGURATION_TABLE> uefi_entries_;
  std::vector<EFI_CONFIGURATION_TABLE> smm_entries_;
  std::vector<NotifyCall> notify_calls_;
  emu::testing::MachineLink link_;
};

// Runs `body` in a child process, whose library state is the load state (this process never
// calls the libraries), and fails the test when the child's checks failed (their messages are
// printed as they happen) or when it did not end normally, as after following a bad pointer.
void InFreshProcess(const std::function<void()>& body);

}  // namespace hob_test
