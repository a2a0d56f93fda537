// What the table-driven tests of service calls share: call context, snapshot and fixture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Emulator/Services/Guid.h"
#include "Emulator/Services/Services.h"

namespace emu {

inline constexpr EFI_GUID kCallGuid = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kOtherCallGuid = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 9}};
// What an output holds until a service writes it.
inline VOID* const kUnwritten = reinterpret_cast<VOID*>(0x5E5E5E5E5E5E5E50);
inline constexpr uint8_t kUnwrittenByte = 0x5E;

// The inputs and outputs of one call.
struct CallContext {
  VOID* out = kUnwritten;
  EFI_HANDLE handle = nullptr;
  UINTN size = 0;
  EFI_SMRAM_DESCRIPTOR map[4];
  VOID* prepared = nullptr;  // what the preparation left for the call (a block, a registration)
  EFI_GUID guid = kCallGuid;
  EFI_GUID other = kOtherCallGuid;
  EFI_GUID device_path = kDevicePathProtocolGuid;

  bool MapUnwritten() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(map);
    return std::all_of(bytes, bytes + sizeof(map), [](uint8_t b) { return b == kUnwrittenByte; });
  }
};

struct PlatformSnapshot {
  std::vector<ProtocolEntry> boot;
  std::vector<ProtocolEntry> smm;
  std::vector<PoolAllocation> boot_pool;
  std::vector<PoolAllocation> smm_pool;
  std::vector<Notification> notifications;
  std::vector<uint64_t> smram_states;  // the RegionState of each SMRAM range
  UINTN boot_tables = 0;               // entries of the UEFI configuration table
  UINTN smm_tables = 0;                // entries of the SMM configuration table
  bool operator==(const PlatformSnapshot&) const = default;
};

inline PlatformSnapshot TakeSnapshot(Services& services) {
  PlatformSnapshot snapshot{services.boot_handles().entries(),
                            services.smm_handles().entries(),
                            services.boot_pool(),
                            services.smm_pool(),
                            services.smm_notifications(),
                            {},
                            services.system_table()->NumberOfTableEntries,
                            services.smst()->NumberOfTableEntries};
  for (const EFI_SMRAM_DESCRIPTOR& range : services.smram_map()) {
    snapshot.smram_states.push_back(range.RegionState);
  }
  return snapshot;
}

// One platform per case; the case's `prepare` (which may be empty) runs in SetUp.
template <typename Case>
class ServiceCallTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::memset(context_.map, kUnwrittenByte, sizeof(context_.map));
    const Case& row = this->GetParam();
    if (row.prepare) row.prepare(services_, context_);
  }

  Services services_;
  CallContext context_;
};

}  // namespace emu
