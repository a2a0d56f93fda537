// The boot contract's vocabulary and table (Emulator/Boot): each enum's words read back to the
// value they name, and the table's rows agree with what a scenario can set.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Emulator/Boot/BootReport.h"
#include "Emulator/Boot/Scenario.h"
#include "Emulator/Boot/Service.h"
#include "Emulator/Boot/Targets.h"

namespace emu {
namespace {

constexpr Target kTargets[] = {Target::kHost, Target::kImage, Target::kQemu};

TEST(BootContractTest, EachWordNamesOneValueAndReadsBack) {
  std::set<std::string> targets;
  for (const Target target : kTargets) targets.insert(std::string(TargetName(target)));
  EXPECT_EQ(targets, (std::set<std::string>{"host", "image", "qemu"}));

  for (const HaltReason reason :
       {HaltReason::kBreakpoint, HaltReason::kDeadLoop, HaltReason::kFault, HaltReason::kCallout,
        HaltReason::kWatchdog}) {
    EXPECT_EQ(HaltNamed(HaltName(reason)), reason) << HaltName(reason);
  }
  EXPECT_EQ(HaltNamed("halted"), std::nullopt);

  std::set<std::string_view> services;
  for (unsigned i = 0; i < kServiceCount; ++i) {
    const Service service = static_cast<Service>(i);
    EXPECT_EQ(ServiceNamed(ServiceName(service)), service) << ServiceName(service);
    services.insert(ServiceName(service));
  }
  EXPECT_EQ(services.size(), kServiceCount) << "two services share a name";
}

// Every target boots the scenario nobody changed: none of the settings some target lacks is set
// by default, so a default that moved (another window, a UART part) would show here first.
TEST(BootContractTest, TheDefaultScenarioSetsNothingAnyTargetLacks) {
  const Scenario plain;
  for (const SettingRow& row : SettingTable()) {
    EXPECT_FALSE(ScenarioSets(plain, row.setting)) << row.what;
  }
}

// A row that some target refuses says what it is, and the emulated targets refuse nothing: they
// are the platform the settings were written for.
TEST(BootContractTest, ARefusedSettingSaysWhatItIsAndTheEmulatedTargetsTakeAll) {
  for (const SettingRow& row : SettingTable()) {
    EXPECT_FALSE(row.what.empty());
    EXPECT_EQ(WhyNotTaken(Target::kHost, row.setting), "") << row.what;
    EXPECT_EQ(WhyNotTaken(Target::kImage, row.setting), "") << row.what;
  }
  for (const ReportFieldRow& row : ReportFieldTable()) {
    EXPECT_TRUE(Reports(Target::kHost, row.field));
    EXPECT_TRUE(Reports(Target::kImage, row.field));
  }
}

// Each board setting a scenario can carry is seen by ScenarioSets, so that the guest's check of
// the table cannot pass over it.
TEST(BootContractTest, EachBoardSettingIsSeenWhenSet) {
  struct Change {
    Setting setting;
    void (*apply)(Scenario&);
  };
  const Change changes[] = {
      {Setting::kHostModule, [](Scenario& s) { s.module_path = "a.so"; }},
      {Setting::kUartState, [](Scenario& s) { s.com2.kind = UartPreset::Kind::kAbsent; }},
      {Setting::kUartModel, [](Scenario& s) { s.com1.model = UartPreset::Model::k16450; }},
      {Setting::kSuperIo,
       [](Scenario& s) {
         s.superio = {{3, 0x30, 1}};
       }},
      {Setting::kPlatformMarker, [](Scenario& s) { s.platform_marker = 4; }},
      {Setting::kPciFunctions, [](Scenario& s) { s.pci.emplace_back(); }},
      {Setting::kPcieWindow, [](Scenario& s) { s.pcie_window = 0xC0000000; }},
      {Setting::kCr4, [](Scenario& s) { s.cr4 = 1; }},
      {Setting::kDescribedHobList,
       [](Scenario& s) { s.smm_hob_list.kind = HobListSetting::Kind::kDescribed; }},
      {Setting::kOtherSmmConfigurationEntries,
       [](Scenario& s) { s.smm_configuration_table = std::vector<std::string>{"acpi"}; }},
      {Setting::kPmTimerStart, [](Scenario& s) { s.pm_timer_start = 1; }},
  };
  for (const Change& change : changes) {
    Scenario scenario;
    change.apply(scenario);
    for (const SettingRow& row : SettingTable()) {
      EXPECT_EQ(ScenarioSets(scenario, row.setting), row.setting == change.setting)
          << RowOf(change.setting).what << " read as " << row.what;
    }
  }
  Scenario only_the_hob_list;
  only_the_hob_list.smm_configuration_table = std::vector<std::string>{"hob_list", "hob_list"};
  EXPECT_FALSE(ScenarioSets(only_the_hob_list, Setting::kOtherSmmConfigurationEntries));
}

}  // namespace
}  // namespace emu
