// A platform core record on small host pools, for the core's own tests: the two pools as bump
// regions whose reservations run out, the databases, registrations and faults, and a call log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreServices.h"

namespace emu::core_test {

inline constexpr EFI_GUID kGuidA = {0xA0A0A0A0, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kGuidB = {0xB0B0B0B0, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kDevicePathGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// One pool of the rig: allocations and reservations taken from the bottom up, never reused, so
// that a test can fill it to the byte it wants.
class SmallPool {
 public:
  explicit SmallPool(size_t size) : bytes_(size) {}

  uint64_t base() const { return reinterpret_cast<uint64_t>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }
  size_t left() const { return bytes_.size() - used_; }
  uint8_t* at(size_t offset) { return bytes_.data() + offset; }
  // Leaves `bytes` free.
  void LeaveFree(size_t bytes) { used_ = bytes_.size() - std::min(bytes, bytes_.size()); }

  void* Take(uint64_t size) {
    const uint64_t rounded = (size + 7) & ~uint64_t{7};
    if (rounded > left()) return nullptr;
    void* taken = bytes_.data() + used_;
    used_ += rounded;
    std::fill_n(static_cast<uint8_t*>(taken), rounded, 0);
    return taken;
  }
  uint64_t Allocate(uint64_t size) {
    void* block = Take(size);
    if (block == nullptr) return 0;
    outstanding_.push_back(reinterpret_cast<uint64_t>(block));
    return reinterpret_cast<uint64_t>(block);
  }
  bool Free(uint64_t address) {
    const auto found = std::find(outstanding_.begin(), outstanding_.end(), address);
    if (found == outstanding_.end()) return false;
    outstanding_.erase(found);
    return true;
  }
  const std::vector<uint64_t>& outstanding() const { return outstanding_; }

 private:
  std::vector<uint8_t> bytes_;  // operator new aligns it for any pool unit
  size_t used_ = 0;
  std::vector<uint64_t> outstanding_;
};

struct LoggedCall {
  INTN service;
  std::string name;
  EFI_STATUS status;
  bool returned;
  bool injected;
  std::vector<uint64_t> arguments = {};        // the record's raw arguments, in order
  std::vector<CORE_PROTOCOL_PAIR> pairs = {};  // and its variadic pairs
};

// The record the services run on, every part of it in this object.
class CoreRig {
 public:
  static constexpr size_t kPoolSize = 4096;
  // More than one InstallMultipleProtocolInterfaces call may carry pairs (CORE_MAX_PROTOCOL_PAIRS).
  static constexpr size_t kEntries = 40;
  static constexpr size_t kRules = 8;

  CoreRig() : boot_(kPoolSize), smram_(kPoolSize) {
    memory_ = {this, &RigAllocate, &RigFree, &RigReserve, &RigRelease};
    CoreHandleDatabaseInitialize(&boot_handles_, boot_entries_.data(), kEntries, &memory_,
                                 CorePoolBoot);
    CoreHandleDatabaseInitialize(&smm_handles_, smm_entries_.data(), kEntries, &memory_,
                                 CorePoolSmram);
    CoreRegistrationsInitialize(&registrations_, registration_entries_.data(), kEntries, &memory_,
                                CorePoolSmram);
    CoreFaultsInitialize(&faults_, rules_.data(), kRules);
    known_[0] = {boot_.base(), boot_.size()};
    known_[1] = {smram_.base(), smram_.size()};
    services_.Memory = &memory_;
    services_.BootHandles = &boot_handles_;
    services_.SmmHandles = &smm_handles_;
    services_.Registrations = &registrations_;
    services_.Faults = &faults_;
    services_.Smst = &smst_;
    services_.SmmAccess2 = &access_;
    services_.SmramAddress = 0x7F000000;
    services_.SmramSize = 0x100000;
    services_.SmramRanges = 2;
    services_.KnownMemory = known_.data();
    services_.KnownMemoryCount = known_.size();
    services_.Hooks = {this,    &RigCallStarted,     &RigCallReturned,
                       nullptr, &RigNotificationRan, &RigDirectionFlagSet,
                       nullptr};
  }
  CoreRig(const CoreRig&) = delete;
  CoreRig& operator=(const CoreRig&) = delete;

  CORE_SERVICES* services() { return &services_; }
  SmallPool& pool(CORE_POOL_ID id) { return id == CorePoolSmram ? smram_ : boot_; }
  CORE_HANDLE_DATABASE& boot_handles() { return boot_handles_; }
  CORE_HANDLE_DATABASE& smm_handles() { return smm_handles_; }
  CORE_REGISTRATIONS& registrations() { return registrations_; }
  CORE_FAULTS& faults() { return faults_; }
  EFI_SMM_ACCESS2_PROTOCOL& access() { return access_; }
  EFI_SMM_SYSTEM_TABLE2& smst() { return smst_; }
  const std::vector<LoggedCall>& calls() const { return calls_; }
  // The notifications that ran, by their function, in order.
  const std::vector<EFI_SMM_NOTIFY_FN>& notified() const { return notified_; }
  // The calls whose caller had DF set, by name.
  const std::vector<std::string>& direction_flag_calls() const { return direction_flag_calls_; }

  // Runs `body` as the call `name` of `service` under the fault rule, as an entry point
  // does: `ran` tells whether the body ran.
  template <typename Body>
  EFI_STATUS Serve(INTN service, const char* name, Body body, bool* ran = nullptr) {
    const CORE_CALL_ARGUMENTS arguments = {service, name, 0, {}, nullptr, 0};
    CORE_CALL call;
    if (ran != nullptr) *ran = false;
    if (CoreCallBegin(&services_, &call, &arguments)) {
      return CoreCallEnd(&services_, &call, EFI_ABORTED);
    }
    if (ran != nullptr) *ran = true;
    return CoreCallEnd(&services_, &call, body());
  }

 private:
  static CoreRig* Of(VOID* context) { return static_cast<CoreRig*>(context); }
  static UINT64 RigAllocate(VOID* context, CORE_POOL_ID pool, UINT32, UINT64 size) {
    return Of(context)->pool(pool).Allocate(size);
  }
  static BOOLEAN RigFree(VOID* context, CORE_POOL_ID pool, UINT64 address) {
    return Of(context)->pool(pool).Free(address);
  }
  static VOID* RigReserve(VOID* context, CORE_POOL_ID pool, UINT64 size) {
    return Of(context)->pool(pool).Take(size);
  }
  static BOOLEAN RigRelease(VOID*, CORE_POOL_ID, const VOID*) { return FALSE; }
  static UINTN RigCallStarted(VOID* context, const CORE_CALL_ARGUMENTS* call, UINT64) {
    std::vector<LoggedCall>& calls = Of(context)->calls_;
    calls.push_back({call->Service,
                     call->Name,
                     EFI_ABORTED,
                     false,
                     false,
                     {call->Arguments, call->Arguments + call->ArgumentCount},
                     {call->Pairs, call->Pairs + call->PairCount}});
    return calls.size() - 1;
  }
  static VOID RigCallReturned(VOID* context, INTN, UINTN entry, EFI_STATUS status, BOOLEAN injected,
                              UINT64) {
    LoggedCall& call = Of(context)->calls_.at(entry);
    call.status = status;
    call.returned = true;
    call.injected = injected;
  }
  static VOID RigNotificationRan(VOID* context, const EFI_GUID*, EFI_SMM_NOTIFY_FN function,
                                 EFI_STATUS) {
    Of(context)->notified_.push_back(function);
  }
  static VOID RigDirectionFlagSet(VOID* context, const CORE_CALL_ARGUMENTS* call, UINT64) {
    Of(context)->direction_flag_calls_.push_back(call->Name);
  }

  SmallPool boot_;
  SmallPool smram_;
  CORE_PLATFORM_MEMORY memory_{};
  std::array<CORE_PROTOCOL_ENTRY, kEntries> boot_entries_{};
  std::array<CORE_PROTOCOL_ENTRY, kEntries> smm_entries_{};
  std::array<CORE_REGISTRATION, kEntries> registration_entries_{};
  std::array<CORE_FAULT_RULE, kRules> rules_{};
  std::array<CORE_MEMORY_RANGE, 2> known_{};
  CORE_HANDLE_DATABASE boot_handles_{};
  CORE_HANDLE_DATABASE smm_handles_{};
  CORE_REGISTRATIONS registrations_{};
  CORE_FAULTS faults_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_SMM_ACCESS2_PROTOCOL access_{};
  CORE_SERVICES services_{};
  std::vector<LoggedCall> calls_;
  std::vector<EFI_SMM_NOTIFY_FN> notified_;
  std::vector<std::string> direction_flag_calls_;
};

}  // namespace emu::core_test
