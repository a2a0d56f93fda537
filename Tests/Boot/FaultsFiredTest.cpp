// Which rule answered each call of a call log, by the platform core's precedence: a rule for the
// call number over an every-call one, the later of one kind over the earlier, and only calls whose
// status was the injected one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Emulator/Boot/FaultsFired.h"

namespace emu {
namespace {

constexpr uint64_t kOutOfResources = 0x8000000000000009;
constexpr uint64_t kWarning = 4;

ServiceCallRecord Call(Service service, bool injected) {
  return {
      std::string(ServiceName(service)), injected ? kOutOfResources : 0, 0, {}, 0, true, injected};
}

struct FiredRow {
  const char* name;
  std::vector<ServiceFault> faults;
  std::vector<ServiceCallRecord> calls;
  std::vector<unsigned> fired;
};

void PrintTo(const FiredRow& row, std::ostream* out) { *out << row.name; }

class FaultsFiredTest : public testing::TestWithParam<FiredRow> {};

TEST_P(FaultsFiredTest, CountsTheCallsEachRuleAnswered) {
  const std::vector<FaultRecord> records = FaultsFired(GetParam().faults, GetParam().calls);
  ASSERT_EQ(records.size(), GetParam().faults.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const ServiceFault& given = GetParam().faults[i];
    EXPECT_EQ(records[i].service, given.service) << i;
    EXPECT_EQ(records[i].status, given.status) << i;
    EXPECT_EQ(records[i].nth, given.nth) << i;
    EXPECT_EQ(records[i].writes, given.writes) << i;
    EXPECT_EQ(records[i].fired, GetParam().fired[i]) << "rule " << i;
  }
}

constexpr Service kAllocate = Service::kAllocatePool;
constexpr Service kLocate = Service::kLocateProtocol;

INSTANTIATE_TEST_SUITE_P(
    Boot, FaultsFiredTest,
    testing::Values(FiredRow{"NoCallsNoneFired", {{kAllocate, kOutOfResources, {}}}, {}, {0}},
                    FiredRow{"EveryCall",
                             {{kLocate, kOutOfResources, {}}},
                             {Call(kLocate, true), Call(kAllocate, false), Call(kLocate, true)},
                             {2}},
                    // The second call of the service, counted apart from the other services' calls.
                    FiredRow{"NthCallOfItsOwnService",
                             {{kLocate, kOutOfResources, 2}},
                             {Call(kAllocate, false), Call(kLocate, false), Call(kAllocate, false),
                              Call(kLocate, true)},
                             {1}},
                    FiredRow{"NthBeatsEveryCall",
                             {{kLocate, kOutOfResources, 1}, {kLocate, kOutOfResources, {}}},
                             {Call(kLocate, true), Call(kLocate, true), Call(kLocate, true)},
                             {1, 2}},
                    FiredRow{"LaterOfOneKindWins",
                             {{kLocate, kOutOfResources, {}}, {kLocate, kWarning, {}}},
                             {Call(kLocate, true), Call(kLocate, true)},
                             {0, 2}},
                    // A call whose status was its own (a warning that yielded to the call's error)
                    // fired nothing, though the rule decided it.
                    FiredRow{"NotInjectedIsNotFired",
                             {{kLocate, kWarning, {}}},
                             {Call(kLocate, false), Call(kLocate, true)},
                             {1}},
                    FiredRow{"CallNumberNeverReached",
                             {{kAllocate, kOutOfResources, 2, 0x1000}},
                             {Call(kAllocate, false)},
                             {0}}),
    [](const testing::TestParamInfo<FiredRow>& info) { return info.param.name; });

}  // namespace
}  // namespace emu
