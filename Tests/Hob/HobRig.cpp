// The HOB library's test platform: hand-built tables, the notification service, the machine and
// its watchdog, and the child process of each test.
#include "Tests/Hob/HobRig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Emulator/Boot/ChildExit.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Guid/HobList.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" CONST CHAR8* gEfiCallerBaseName;
CONST CHAR8* gEfiCallerBaseName = hob_test::kCallerBaseName;

// Module data of the print level library: a non-zero value is the print level, so that CMOS is
// never read and every message and report reaches COM1.
extern "C" UINT32 mDebugPrintErrorLevelOverride;

namespace hob_test {
namespace {

HobRig* g_live_rig = nullptr;

// A stand-in for the registration the SMM core hands out.
int g_registration_token = 0;

// How a child ends when the machine link's watchdog finds it stuck in a wait on the machine.
constexpr int kWatchdogExit = 3;

// A child that never finishes makes no access for the watchdog to count when it loops in memory
// (a walk of a damaged list); the alarm ends it, so the test fails instead of hanging.
constexpr unsigned kChildAlarmSeconds = 10;

}  // namespace

HobListMemory::HobListMemory(std::span<const emu::HobSpec> hobs) {
  const emu::BuiltHobs built = emu::BuildHobs(hobs);
  offsets_ = built.offsets;
  // Zero words after the list: a walk that runs past its last HOB meets a header of length 0.
  words_.assign(built.bytes.size() / sizeof(uint64_t) + 4, 0);
  // An empty list has no bytes, and memcpy takes no null source even for a length of 0.
  if (!built.bytes.empty()) std::memcpy(words_.data(), built.bytes.data(), built.bytes.size());
}

VOID* HobListMemory::hob(size_t index) {
  return reinterpret_cast<uint8_t*>(words_.data()) + offsets_.at(index);
}

std::string HobListMemory::Describe(const void* pointer) const {
  if (pointer == nullptr) return kNoHob;
  const auto* first = reinterpret_cast<const uint8_t*>(words_.data());
  const auto* byte = static_cast<const uint8_t*>(pointer);
  if (byte < first || byte >= first + words_.size() * sizeof(uint64_t)) return "outside the list";
  const auto offset = static_cast<size_t>(byte - first);
  for (size_t i = 0; i < offsets_.size(); ++i) {
    if (offsets_[i] == offset) return HobIndex(i);
  }
  return "offset " + std::to_string(offset) + " of the list";
}

EFI_CONFIGURATION_TABLE HobListEntry(VOID* list) { return EntryOf(emu::kHobListGuid, list); }

EFI_CONFIGURATION_TABLE EntryOf(const EFI_GUID& guid, VOID* table) {
  return EFI_CONFIGURATION_TABLE{guid, table};
}

HobRig::HobRig(HobRigSettings settings)
    : settings_(settings),
      machine_(settings.machine),
      com1_(machine_.clock(), emu::Uart16550Settings::LeftByFirmware(kCom1Base, 1, 0x03)),
      link_(machine_, {.rig = "HobRig", .access_budget = settings.access_budget, .end = [] {
                         emu::ExitChild(kWatchdogExit);
                       }}) {
  g_live_rig = this;
  machine_.io().Map(kCom1Base, com1_.window_size(), com1_);

  smst_.SmmRegisterProtocolNotify = RegisterProtocolNotify;
  smst_.SmmLocateProtocol = LocateProtocol;
  gST = &system_table_;
  gSmst = settings_.smm_services ? &smst_ : nullptr;
  mDebugPrintErrorLevelOverride = 0x80000000;  // DEBUG_ERROR
}

HobRig::~HobRig() {
  gST = nullptr;
  gSmst = nullptr;
  g_live_rig = nullptr;
}

void HobRig::SetUefiConfigurationTable(std::vector<EFI_CONFIGURATION_TABLE> entries) {
  uefi_entries_ = std::move(entries);
  system_table_.NumberOfTableEntries = uefi_entries_.size();
  system_table_.ConfigurationTable = uefi_entries_.empty() ? nullptr : uefi_entries_.data();
}

void HobRig::SetSmmConfigurationTable(std::vector<EFI_CONFIGURATION_TABLE> entries) {
  smm_entries_ = std::move(entries);
  smst_.NumberOfTableEntries = smm_entries_.size();
  smst_.SmmConfigurationTable = smm_entries_.empty() ? nullptr : smm_entries_.data();
}

std::vector<emu::Access> HobRig::PmTimerReads() const {
  std::vector<emu::Access> reads;
  for (const emu::Access& access : trace()) {
    if (access.space == emu::Space::kIo && access.address == ACPI_PM_TIMER_PORT && !access.write) {
      reads.push_back(access);
    }
  }
  return reads;
}

void HobRig::SetPmTimer(uint32_t value) {
  // The first instant at which the counter's whole cycles since time 0 reach `value`.
  const auto hertz = static_cast<unsigned __int128>(ACPI_PM_TIMER_HZ);
  const auto ps =
      (static_cast<unsigned __int128>(value) * emu::VirtualClock::kPicosecondsPerSecond + hertz -
       1) /
      hertz;
  machine_.clock().AdvanceTo(static_cast<uint64_t>(ps));
}

std::string HobRig::Com1Text() {
  machine_.clock().AdvanceTo(com1_.drained_at_ps());
  return com1_.text();
}

EFI_STATUS EFIAPI HobRig::RegisterProtocolNotify(IN CONST EFI_GUID* Protocol,
                                                 IN EFI_SMM_NOTIFY_FN Function,
                                                 OUT VOID** Registration) {
  HobRig& rig = *g_live_rig;
  rig.notify_calls_.push_back(
      {*Protocol, Function, Registration, Registration != nullptr ? *Registration : nullptr});
  if (Function == nullptr) return rig.settings_.cancel_status;
  if (!EFI_ERROR(rig.settings_.register_status)) *Registration = &g_registration_token;
  return rig.settings_.register_status;
}

EFI_STATUS EFIAPI HobRig::LocateProtocol(IN EFI_GUID*, IN VOID*, OUT VOID** Interface) {
  // The debug library asks for the SMM debug sink on every message; there is none.
  if (Interface != nullptr) *Interface = nullptr;
  return kNotFound;
}

void InFreshProcess(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    alarm(kChildAlarmSeconds);
    int status = 0;
    // Nothing may unwind into the test runner's copy in the child.
    try {
      body();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "exception in the fresh process: %s\n", error.what());
      status = 2;
    } catch (...) {
      status = 2;
    }
    std::fflush(nullptr);
    emu::ExitChild(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the fresh process ended by signal " << WTERMSIG(status)
                  << " (11: it followed a bad pointer; 14: it never finished)";
  } else if (WEXITSTATUS(status) == kWatchdogExit) {
    ADD_FAILURE() << "the watchdog ended the fresh process: a wait on the machine never ended";
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks above failed in the fresh process";
  }
}

}  // namespace hob_test
