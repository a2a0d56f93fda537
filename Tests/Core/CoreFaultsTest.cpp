// The platform core's fault rule: which rule a call takes, and what an injected status does to it.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Core/CoreFaults.h"
#include "Tests/Core/CoreServicesRig.h"

namespace emu::core_test {
namespace {

constexpr EFI_STATUS kWarning = EFI_WARN_BUFFER_TOO_SMALL;
int storage_marker = 0;

struct Rule {
  UINT32 service;
  UINT32 nth;
  EFI_STATUS status;
  std::optional<UINT64> writes = {};  // what the failing call stores through its output
};

struct Call {
  INTN service;
  bool has_fault;
  EFI_STATUS fault;
  std::optional<UINT64> writes = {};  // the deciding rule's
};

struct RuleCase {
  const char* label;
  std::vector<Rule> rules;
  std::vector<Call> calls;  // in order, with the decision each must get
};

// Each call's decision under the rules given: the call number counts per service.
const RuleCase kRuleCases[] = {
    {"no rule faults nothing",
     {},
     {{BoardServiceAllocatePool, false, 0}, {BoardServiceAllocatePool, false, 0}}},
    {"an every-call rule faults every call of its service only",
     {{BoardServiceFreePool, 0, EFI_DEVICE_ERROR}},
     {{BoardServiceFreePool, true, EFI_DEVICE_ERROR},
      {BoardServiceAllocatePool, false, 0},
      {BoardServiceFreePool, true, EFI_DEVICE_ERROR}}},
    {"an nth rule faults that call only, counted per service",
     {{BoardServiceAllocatePool, 2, EFI_OUT_OF_RESOURCES}},
     {{BoardServiceAllocatePool, false, 0},
      {BoardServiceFreePool, false, 0},
      {BoardServiceAllocatePool, true, EFI_OUT_OF_RESOURCES},
      {BoardServiceAllocatePool, false, 0}}},
    {"an nth rule wins over an every-call one, given before or after it",
     {{BoardServiceSmmLocateProtocol, 0, EFI_NOT_FOUND},
      {BoardServiceSmmLocateProtocol, 2, EFI_DEVICE_ERROR},
      {BoardServiceSmmLocateProtocol, 0, EFI_ACCESS_DENIED}},
     {{BoardServiceSmmLocateProtocol, true, EFI_ACCESS_DENIED},
      {BoardServiceSmmLocateProtocol, true, EFI_DEVICE_ERROR},
      {BoardServiceSmmLocateProtocol, true, EFI_ACCESS_DENIED}}},
    {"among nth rules of one call the later wins",
     {{BoardServiceGetCapabilities, 1, EFI_DEVICE_ERROR},
      {BoardServiceGetCapabilities, 1, kWarning}},
     {{BoardServiceGetCapabilities, true, kWarning}, {BoardServiceGetCapabilities, false, 0}}},
    {"the deciding rule's output is written, an nth rule's over an every-call one's",
     {{BoardServiceGetSmstLocation, 0, EFI_DEVICE_ERROR, 0x1000},
      {BoardServiceGetSmstLocation, 2, EFI_NOT_FOUND},
      {BoardServiceGetSmstLocation, 3, EFI_UNSUPPORTED, 0x2000}},
     {{BoardServiceGetSmstLocation, true, EFI_DEVICE_ERROR, 0x1000},
      {BoardServiceGetSmstLocation, true, EFI_NOT_FOUND},
      {BoardServiceGetSmstLocation, true, EFI_UNSUPPORTED, 0x2000},
      {BoardServiceGetSmstLocation, true, EFI_DEVICE_ERROR, 0x1000}}},
    {"a later every-call rule that writes nothing takes the written output away",
     {{BoardServiceAllocatePool, 0, EFI_DEVICE_ERROR, 0},
      {BoardServiceAllocatePool, 0, EFI_DEVICE_ERROR}},
     {{BoardServiceAllocatePool, true, EFI_DEVICE_ERROR}}},
    {"a service that takes no faults is neither counted nor faulted",
     {{BoardServiceAllocatePool, 1, EFI_DEVICE_ERROR}},
     {{-1, false, 0},
      {BoardServiceCount, false, 0},
      {BoardServiceAllocatePool, true, EFI_DEVICE_ERROR}}},
};

class CoreFaultRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CoreFaultRules, DecideEachCall) {
  std::array<CORE_FAULT_RULE, 8> storage{};
  CORE_FAULTS faults;
  CoreFaultsInitialize(&faults, storage.data(), storage.size());
  for (const Rule& rule : GetParam().rules) {
    ASSERT_EQ(rule.writes
                  ? CoreFaultsAddWriting(&faults, rule.service, rule.nth, rule.status, *rule.writes)
                  : CoreFaultsAdd(&faults, rule.service, rule.nth, rule.status),
              EFI_SUCCESS);
  }
  for (size_t i = 0; i < GetParam().calls.size(); ++i) {
    SCOPED_TRACE(i);
    const Call& call = GetParam().calls[i];
    const CORE_FAULT_DECISION decision = CoreFaultsOnCall(&faults, call.service);
    EXPECT_EQ(decision.HasFault, call.has_fault);
    if (call.has_fault) {
      EXPECT_EQ(decision.Fault, call.fault);
    }
    EXPECT_EQ(decision.Writes, call.writes.has_value());
    if (call.writes) {
      EXPECT_EQ(decision.Output, *call.writes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CoreFaultRules, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                           std::string name = info.param.label;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(CoreFaults, CountsEachServiceAndResetsToNoRulesAndNoCalls) {
  std::array<CORE_FAULT_RULE, 2> storage{};
  CORE_FAULTS faults;
  CoreFaultsInitialize(&faults, storage.data(), storage.size());
  ASSERT_EQ(CoreFaultsAdd(&faults, BoardServiceFreePool, 0, EFI_DEVICE_ERROR), EFI_SUCCESS);
  CoreFaultsOnCall(&faults, BoardServiceFreePool);
  CoreFaultsOnCall(&faults, BoardServiceFreePool);
  CoreFaultsOnCall(&faults, BoardServiceInstallMultipleProtocolInterfaces);
  EXPECT_EQ(faults.Calls[BoardServiceFreePool], 2u);
  EXPECT_EQ(faults.Calls[BoardServiceInstallMultipleProtocolInterfaces], 1u);
  EXPECT_EQ(faults.Calls[BoardServiceAllocatePool], 0u);
  CoreFaultsReset(&faults);
  EXPECT_EQ(faults.Calls[BoardServiceFreePool], 0u);
  EXPECT_FALSE(CoreFaultsOnCall(&faults, BoardServiceFreePool).HasFault);
}

TEST(CoreFaults, RefusesAServiceOutsideTheBoardAndARuleBeyondItsStorage) {
  std::array<CORE_FAULT_RULE, 1> storage{};
  CORE_FAULTS faults;
  CoreFaultsInitialize(&faults, storage.data(), storage.size());
  EXPECT_EQ(CoreFaultsAdd(&faults, BoardServiceCount, 0, EFI_DEVICE_ERROR), EFI_INVALID_PARAMETER);
  EXPECT_EQ(faults.RuleCount, 0u);
  EXPECT_EQ(CoreFaultsAdd(&faults, BoardServiceFreePool, 0, EFI_DEVICE_ERROR), EFI_SUCCESS);
  EXPECT_EQ(CoreFaultsAdd(&faults, BoardServiceFreePool, 1, kWarning), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(faults.RuleCount, 1u);
  EXPECT_EQ(CoreFaultsOnCall(&faults, BoardServiceFreePool).Fault, EFI_DEVICE_ERROR);
}

// Only an error can write an output (a warning lets the call write its own), and only a service
// whose slot has an output pointer: the rule is refused whole otherwise.
TEST(CoreFaults, RefusesAWritingRuleForAWarningOrAServiceWithoutAnOutput) {
  std::array<CORE_FAULT_RULE, 2> storage{};
  CORE_FAULTS faults;
  CoreFaultsInitialize(&faults, storage.data(), storage.size());
  EXPECT_EQ(CoreFaultsAddWriting(&faults, BoardServiceAllocatePool, 0, kWarning, 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreFaultsAddWriting(&faults, BoardServiceFreePool, 0, EFI_DEVICE_ERROR, 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(CoreFaultsAddWriting(&faults, BoardServiceCount, 0, EFI_DEVICE_ERROR, 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(faults.RuleCount, 0u);
  EXPECT_FALSE(CoreFaultWritesOutput(BoardServiceCount));
  EXPECT_EQ(CoreFaultsAddWriting(&faults, BoardServiceAllocatePool, 0, EFI_DEVICE_ERROR, 1),
            EFI_SUCCESS);
}

// What the call leaves in its output: the rule's value only when the fault answers alone and the
// caller handed in an output.
TEST(CoreFaults, AWritingFaultStoresItsValueOnlyThroughAnOutputHandedIn) {
  VOID* output = &storage_marker;
  const CORE_FAULT_DECISION writes = {TRUE, TRUE, EFI_DEVICE_ERROR, 0x1000};
  const CORE_FAULT_DECISION silent = {TRUE, FALSE, EFI_DEVICE_ERROR, 0x1000};
  CoreFaultWrite(&silent, &output);
  EXPECT_EQ(output, &storage_marker);
  CoreFaultWrite(&writes, nullptr);
  CoreFaultWrite(&writes, &output);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(output), 0x1000u);
}

struct OutcomeCase {
  const char* label;
  bool has_fault;
  EFI_STATUS fault;
  EFI_STATUS body;  // what the service answers when it runs
  bool body_runs;
  EFI_STATUS answer;
  bool injected;
};

// An injected error changes nothing and is answered; an injected warning lets the call work and
// is answered unless the call itself failed; only a status the rule chose counts as injected.
const OutcomeCase kOutcomes[] = {
    {"no fault", false, 0, EFI_SUCCESS, true, EFI_SUCCESS, false},
    {"no fault, the body fails", false, 0, EFI_NOT_FOUND, true, EFI_NOT_FOUND, false},
    {"an error", true, EFI_DEVICE_ERROR, EFI_SUCCESS, false, EFI_DEVICE_ERROR, true},
    {"an error over a failing body", true, EFI_DEVICE_ERROR, EFI_NOT_FOUND, false, EFI_DEVICE_ERROR,
     true},
    {"a warning", true, kWarning, EFI_SUCCESS, true, kWarning, true},
    {"a warning over a failing body", true, kWarning, EFI_NOT_FOUND, true, EFI_NOT_FOUND, false},
    {"success injected", true, EFI_SUCCESS, EFI_SUCCESS, true, EFI_SUCCESS, true},
};

class CoreFaultOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CoreFaultOutcomes, AnswerAndLogWhatTheRuleSays) {
  const OutcomeCase& row = GetParam();
  CoreRig rig;
  if (row.has_fault) {
    ASSERT_EQ(CoreFaultsAdd(&rig.faults(), BoardServiceLocateProtocol, 0, row.fault), EFI_SUCCESS);
  }
  bool ran = false;
  const EFI_STATUS answer = rig.Serve(
      BoardServiceLocateProtocol, "LocateProtocol", [&] { return row.body; }, &ran);
  EXPECT_EQ(answer, row.answer);
  EXPECT_EQ(ran, row.body_runs);
  ASSERT_EQ(rig.calls().size(), 1u);
  EXPECT_EQ(rig.calls()[0].name, "LocateProtocol");
  EXPECT_TRUE(rig.calls()[0].returned);
  EXPECT_EQ(rig.calls()[0].status, row.answer);
  EXPECT_EQ(rig.calls()[0].injected, row.injected);
}

INSTANTIATE_TEST_SUITE_P(Table, CoreFaultOutcomes, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                           std::string name = info.param.label;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The rule seen through a real service: an injected error leaves the pool as it was, an injected
// warning leaves the allocation made.
TEST(CoreFaults, AnInjectedErrorChangesNothingAndAWarningKeepsTheWork) {
  CoreRig rig;
  ASSERT_EQ(CoreFaultsAdd(&rig.faults(), BoardServiceAllocatePool, 1, EFI_OUT_OF_RESOURCES),
            EFI_SUCCESS);
  ASSERT_EQ(CoreFaultsAdd(&rig.faults(), BoardServiceAllocatePool, 2, kWarning), EFI_SUCCESS);
  VOID* buffer = nullptr;
  auto allocate = [&] {
    return CoreAllocatePool(rig.services(), EfiBootServicesData, 16, &buffer);
  };
  EXPECT_EQ(rig.Serve(BoardServiceAllocatePool, "AllocatePool", allocate), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(rig.pool(CorePoolBoot).outstanding().empty());
  EXPECT_EQ(rig.Serve(BoardServiceAllocatePool, "AllocatePool", allocate), kWarning);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(rig.pool(CorePoolBoot).outstanding().size(), 1u);
}

}  // namespace
}  // namespace emu::core_test
