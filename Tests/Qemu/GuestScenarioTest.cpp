// The scenario blob the guest reads: each setting in its agreed field, the CMOS bytes the module
// reads always present, and every setting the board cannot express refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Emulator/Qemu/GuestScenario.h"

// Last: the firmware kit's headers define IN, OUT, CONST and NULL.
#include "Emulator/Qemu/GuestProtocol.h"

namespace emu::qemu {
namespace {

// Checks how a Scenario becomes the fixed-layout struct the guest reads, and which scenarios are
// refused. Most tests fill in a Scenario and pass it through BlobOf, which calls GuestScenarioBlob
// and copies the bytes back into the struct for its fields to be compared; CmosOf turns the
// counted CMOS array into a map, so order does not matter there. A refusal shows in two ways:
// Inexpressible returns the reason as text, and GuestScenarioBlob throws std::invalid_argument.
// The tests at the end parse small link maps and check the range DeadLoopRangeOf finds. No guest
// is started here.
NAMEBUFFER_QEMU_SCENARIO BlobOf(const Scenario& scenario, DeadLoopRange dead_loop = {}) {
  const std::vector<uint8_t> bytes = GuestScenarioBlob(scenario, dead_loop);
  NAMEBUFFER_QEMU_SCENARIO blob;
  EXPECT_EQ(bytes.size(), sizeof blob);
  // Copied rather than cast: the vector holds plain bytes and no object of this type, so reading
  // them through a struct pointer would break the aliasing rules.
  std::memcpy(&blob, bytes.data(), sizeof blob);
  return blob;
}

std::map<uint8_t, uint8_t> CmosOf(const NAMEBUFFER_QEMU_SCENARIO& blob) {
  std::map<uint8_t, uint8_t> bytes;
  for (uint32_t i = 0; i < blob.CmosCount; ++i) {
    // emplace reports false when the index is already in the map, so a byte listed twice fails
    // here instead of being hidden by the map.
    EXPECT_TRUE(bytes.emplace(blob.Cmos[i].Index, blob.Cmos[i].Value).second)
        << "CMOS index " << int(blob.Cmos[i].Index) << " twice";
  }
  return bytes;
}

TEST(GuestScenarioTest, ADefaultScenarioAsOurPlatformBootsIt) {
  // The dead-loop range travels beside the scenario as its own argument, because it is found in
  // the image's link map and is no setting of the scenario.
  const NAMEBUFFER_QEMU_SCENARIO blob = BlobOf(Scenario{}, {0x1200, 0x1260});
  EXPECT_EQ(blob.Magic, NAMEBUFFER_QEMU_SCENARIO_MAGIC);
  EXPECT_EQ(blob.Version, NAMEBUFFER_QEMU_SCENARIO_VERSION);
  EXPECT_EQ(blob.Size, sizeof(NAMEBUFFER_QEMU_SCENARIO));
  // Our CMOS starts zeroed; the board's need not, so the bytes the module reads are written.
  const std::map<uint8_t, uint8_t> zeroed = {{0x6F, 0}, {0x7A, 0}, {0x7B, 0}, {0x7C, 0}, {0x7D, 0}};
  EXPECT_EQ(CmosOf(blob), zeroed);
  EXPECT_EQ(blob.FaultCount, 0u);
  EXPECT_EQ(blob.SinkPresent, 0);
  EXPECT_EQ(blob.BreakpointAction, NAMEBUFFER_QEMU_BREAKPOINT_RESUME);
  EXPECT_EQ(blob.TscFrequencyHobPresent, 1);
  EXPECT_EQ(blob.TscFrequency, 2'000'000'000u);
  EXPECT_EQ(blob.HobListPresent, 1);
  EXPECT_EQ(blob.SmmHobListPresent, 1);
  EXPECT_EQ(blob.EndOfDxe, 0);
  EXPECT_EQ(blob.DeadLoopStart, 0x1200u);
  EXPECT_EQ(blob.DeadLoopEnd, 0x1260u);
  EXPECT_EQ(blob.WatchdogMilliseconds, kDefaultGuestWatchdogMilliseconds);
  // UEFI packs its revision as the major number in the upper 16 bits and the minor, times ten, in
  // the lower: 2.7 gives 0x00020046.
  EXPECT_EQ(blob.SystemTableRevision, (2u << 16) | 70);
}

TEST(GuestScenarioTest, CarriesEachSettingTheBoardCanExpress) {
  Scenario scenario;
  // 0x6F and 0x7A are among the five bytes that are written anyway, 0x10 is not. The given values
  // must take the place of the zeros instead of coming a second time, which leaves six entries.
  scenario.cmos = {{0x6F, 4}, {0x7A, 0x40}, {0x10, 0x99}};
  // The rows differ in their optional parts: the first has an output value but no call number, the
  // other two have a call number and no output.
  scenario.faults = {
      {emu::Service::kSmmRegisterProtocolNotify, 0x8000000000000007, std::nullopt, 0x1000},
      {emu::Service::kLocateProtocol, 0x4, 2},
      {emu::Service::kGetCapabilities, 0x8000000000000005, 1}};
  scenario.sink_mask = 0x80000000;
  scenario.breakpoint = BreakpointAction::kHalt;
  scenario.tsc_frequency_hob = std::nullopt;
  scenario.hob_list.kind = HobListSetting::Kind::kNone;
  // Halfway between 1 and 2 milliseconds, the unit the blob uses, so the conversion has to pick a
  // direction.
  scenario.watchdog_us = 1500;
  scenario.end_of_dxe = true;
  scenario.runtime_pool_alignment = Scenario::RuntimePoolAlignment::kEightBytes;
  const NAMEBUFFER_QEMU_SCENARIO blob = BlobOf(scenario);

  const std::map<uint8_t, uint8_t> cmos = {{0x10, 0x99}, {0x6F, 4}, {0x7A, 0x40},
                                           {0x7B, 0},    {0x7C, 0}, {0x7D, 0}};
  EXPECT_EQ(CmosOf(blob), cmos);
  // Faults in the order given, each service by its index in the agreed list.
  ASSERT_EQ(blob.FaultCount, 3u);
  EXPECT_EQ(blob.Faults[0].Service, uint32_t{BoardServiceSmmRegisterProtocolNotify});
  // A fault without a call number is carried as 0, which keeps it apart from the numbers 2 and 1
  // of the faults after it.
  EXPECT_EQ(blob.Faults[0].Nth, 0u);
  EXPECT_EQ(blob.Faults[0].Status, 0x8000000000000007u);
  // Writes tells whether an output was given at all, so an Output of 0 needs no special meaning.
  EXPECT_EQ(blob.Faults[0].Writes, 1u);
  EXPECT_EQ(blob.Faults[0].Output, 0x1000u);
  EXPECT_EQ(blob.Faults[1].Service, uint32_t{BoardServiceLocateProtocol});
  EXPECT_EQ(blob.Faults[1].Nth, 2u);
  EXPECT_EQ(blob.Faults[1].Status, 0x4u);
  EXPECT_EQ(blob.Faults[1].Writes, 0u);
  EXPECT_EQ(blob.Faults[2].Service, uint32_t{BoardServiceGetCapabilities});
  EXPECT_EQ(blob.Faults[2].Nth, 1u);
  EXPECT_EQ(blob.SinkPresent, 1);
  EXPECT_EQ(blob.SinkMask, 0x80000000u);
  EXPECT_EQ(blob.BreakpointAction, NAMEBUFFER_QEMU_BREAKPOINT_HALT);
  EXPECT_EQ(blob.TscFrequencyHobPresent, 0);
  EXPECT_EQ(blob.HobListPresent, 0);
  // Only hob_list was set to kNone. The SMM table's list has a setting of its own and stays
  // present.
  EXPECT_EQ(blob.SmmHobListPresent, 1);
  EXPECT_EQ(blob.EndOfDxe, 1);
  // The alignment setting goes over as a number for the guest to use, not as the host's
  // enumerator.
  EXPECT_EQ(blob.RuntimePoolLead, BOARD_RUNTIME_POOL_LEAD);
  // Rounded up: a watchdog never ends a boot sooner than asked.
  EXPECT_EQ(blob.WatchdogMilliseconds, 2u);
}

TEST(GuestScenarioTest, CarriesASinkInstalledDuringTheBoot) {
  Scenario scenario;
  scenario.sink_after_call = SinkAfterCall{emu::Service::kSmmLocateProtocol, 2, 0x80000040};
  const NAMEBUFFER_QEMU_SCENARIO blob = BlobOf(scenario);
  EXPECT_EQ(blob.SinkPresent, 0) << "not before the image starts";
  EXPECT_EQ(blob.SinkAfterCall, 1);
  EXPECT_EQ(blob.SinkAfterService, BoardServiceSmmLocateProtocol);
  EXPECT_EQ(blob.SinkAfterNth, 2u);
  // The same field holds the mask of a sink that is there from the start; SinkPresent and
  // SinkAfterCall tell which of the two it belongs to.
  EXPECT_EQ(blob.SinkMask, 0x80000040u);
  EXPECT_EQ(ServiceNamed("HandleProtocol"), std::nullopt)
      << "the guest counts the calls of the services that take faults only, and no other has a "
         "Service to name it";
}

// One row of the test below: the two settings that decide the SMM HOB list, then the two blob
// fields expected from them. A table of nullopt leaves the configuration table at its default,
// which differs from an empty vector, a table with no entries.
struct SmmEntries {
  std::optional<std::vector<std::string>> table;
  HobListSetting::Kind smm_hob_list;
  uint8_t present;
  uint8_t entries;
};

// The SMM table's HOB list entries, as our platform puts them: the default one, several copies,
// none at all (which leaves the SMM list out), or no list to point at.
TEST(GuestScenarioTest, CarriesTheSmmConfigurationTablesEntries) {
  const std::vector<std::string> three(3, "hob_list");
  // The first row carries 0 entries with the list present and the third 0 entries with it absent,
  // so a count of 0 does not by itself mean that there is no list; the present flag decides.
  const SmmEntries rows[] = {
      {std::nullopt, HobListSetting::Kind::kDefault, 1, 0},
      {three, HobListSetting::Kind::kDefault, 1, 3},
      {std::vector<std::string>{}, HobListSetting::Kind::kDefault, 0, 0},
      {std::nullopt, HobListSetting::Kind::kNone, 0, 0},
  };
  for (const SmmEntries& row : rows) {
    Scenario scenario;
    scenario.smm_configuration_table = row.table;
    scenario.smm_hob_list.kind = row.smm_hob_list;
    const NAMEBUFFER_QEMU_SCENARIO blob = BlobOf(scenario);
    // 99 in a failure message marks a row without a table, as no row has that many entries.
    EXPECT_EQ(blob.SmmHobListPresent, row.present) << (row.table ? row.table->size() : 99);
    EXPECT_EQ(blob.SmmHobListEntries, row.entries) << (row.table ? row.table->size() : 99);
  }
}

TEST(GuestScenarioTest, TheServiceIndexesAreTheFaultInjectorsNames) {
  // The blob carries a service as a number, so host and guest must number them alike. Each name in
  // the board's table has to be known to ServiceNamed and, put into a fault, come back as its own
  // position: the name at 0 must be carried as 0. Reordering one side alone fails here.
  for (uint32_t id = 0; id < BoardServiceCount; ++id) {
    Scenario scenario;
    const std::optional<Service> service = ServiceNamed(gBoardServiceNames[id]);
    ASSERT_TRUE(service.has_value()) << gBoardServiceNames[id];
    scenario.faults = {{*service, 0x8000000000000009, std::nullopt}};
    EXPECT_EQ(BlobOf(scenario).Faults[0].Service, id) << gBoardServiceNames[id];
  }
}

TEST(GuestScenarioTest, MoreFaultsThanTheBlobHoldsAreRefused) {
  Scenario scenario;
  // Runs one past the limit on purpose, so the list holds one fault too many until the pop_back
  // below brings it to exactly the limit, which must still fit. The call numbers i + 1 keep the
  // faults distinct.
  for (unsigned i = 0; i <= NAMEBUFFER_QEMU_MAX_FAULTS; ++i) {
    scenario.faults.push_back({emu::Service::kFreePool, 0x8000000000000002, i + 1});
  }
  EXPECT_THROW(GuestScenarioBlob(scenario, {}), std::invalid_argument);
  scenario.faults.pop_back();
  EXPECT_EQ(BlobOf(scenario).FaultCount, NAMEBUFFER_QEMU_MAX_FAULTS);
}

// In the order given, each GUID as EFI_GUID lays it out (the first three fields little-endian).
TEST(GuestScenarioTest, CarriesTheProtocolsInstalledBeforeDispatch) {
  Scenario scenario;
  scenario.installed_before_dispatch = {"8F3A9C2E-5B1D-4E6F-9A7B-0C1D2E3F4A5B",
                                        "11111111-2222-3333-4444-555555555555"};
  const NAMEBUFFER_QEMU_SCENARIO blob = BlobOf(scenario);
  ASSERT_EQ(blob.InstalledCount, 2u);
  // 8F3A9C2E becomes 2E 9C 3A 8F, 5B1D becomes 1D 5B and 4E6F becomes 6F 4E, while the last eight
  // bytes keep the order they are written in.
  const uint8_t first[16] = {0x2E, 0x9C, 0x3A, 0x8F, 0x1D, 0x5B, 0x6F, 0x4E,
                             0x9A, 0x7B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B};
  // Each field repeats one byte, so this GUID says nothing about byte order; it shows that the
  // second slot follows the first.
  const uint8_t second[16] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,
                              0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(std::memcmp(blob.Installed[0], first, 16), 0);
  EXPECT_EQ(std::memcmp(blob.Installed[1], second, 16), 0);
  EXPECT_EQ(BlobOf(Scenario{}).InstalledCount, 0u);

  // assign drops the two GUIDs from above and puts in one too many copies of a single one. That
  // they are equal is no ground for refusal, as the same list one shorter is accepted below.
  scenario.installed_before_dispatch.assign(NAMEBUFFER_QEMU_MAX_INSTALLED + 1,
                                            "11111111-2222-3333-4444-555555555555");
  const std::optional<std::string> refused = Inexpressible(scenario);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("installed before dispatch"), std::string::npos) << *refused;
  scenario.installed_before_dispatch.pop_back();
  EXPECT_EQ(BlobOf(scenario).InstalledCount, NAMEBUFFER_QEMU_MAX_INSTALLED);
  // The count is fine this time, so the throw can only come from the text.
  scenario.installed_before_dispatch = {"not a GUID"};
  EXPECT_THROW(GuestScenarioBlob(scenario, {}), std::invalid_argument);
}

// A scenario holds a Service, so a service that takes no faults is refused where its name is read.
TEST(GuestScenarioTest, AServiceThatTakesNoFaultsHasNoName) {
  EXPECT_EQ(ServiceNamed("AllocatePages"), std::nullopt);
  // Names are matched with their case, so the right letters in lower case name nothing.
  EXPECT_EQ(ServiceNamed("allocatepool"), std::nullopt);
  EXPECT_EQ(ServiceNamed("AllocatePool"), Service::kAllocatePool);
}

// One setting the board cannot express. change is applied to an otherwise default scenario, so
// nothing else in it can cause the refusal. name ends up in the test's name, where GoogleTest
// wants letters and digits and no two alike.
struct Inexpressive {
  const char* name;
  std::function<void(Scenario&)> change;
  const char* names;  // what the refusal must say
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a row
// would be shown as raw bytes.
void PrintTo(const Inexpressive& row, std::ostream* out) { *out << row.name; }

class InexpressibleTest : public ::testing::TestWithParam<Inexpressive> {};

TEST_P(InexpressibleTest, IsRefusedWithWhatTheBoardLacks) {
  Scenario scenario;
  GetParam().change(scenario);
  // The reason and the exception are checked apart because they are two entry points: a setting
  // that one refuses and the other lets through would fail here.
  const std::optional<std::string> refused = Inexpressible(scenario);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find(GetParam().names), std::string::npos) << *refused;
  EXPECT_THROW(GuestScenarioBlob(scenario, {}), std::invalid_argument);
}

// The lambda at the end names each case after its row, so the first one runs as
// Qemu/InexpressibleTest.IsRefusedWithWhatTheBoardLacks/Com1Absent.
INSTANTIATE_TEST_SUITE_P(
    Qemu, InexpressibleTest,
    ::testing::Values(
        Inexpressive{"Com1Absent", [](Scenario& s) { s.com1.kind = UartPreset::Kind::kAbsent; },
                     "UART"},
        Inexpressive{"Com2Programmed",
                     [](Scenario& s) { s.com2.kind = UartPreset::Kind::kProgrammed; }, "UART"},
        Inexpressive{"Com1Stuck", [](Scenario& s) { s.com1.kind = UartPreset::Kind::kStuck; },
                     "UART"},
        Inexpressive{"Com2Without16550Fifos",
                     [](Scenario& s) { s.com2.model = UartPreset::Model::k16450; }, "16550s"},
        Inexpressive{"SuperIoRegister",
                     [](Scenario& s) {
                       s.superio = {{3, 0x30, 1}};
                     },
                     "Super I/O"},
        Inexpressive{"Marker", [](Scenario& s) { s.platform_marker = 4; }, "marker"},
        Inexpressive{"PciFunction", [](Scenario& s) { s.pci.emplace_back(); }, "PCI"},
        Inexpressive{"AnotherWindow", [](Scenario& s) { s.pcie_window = 0xC0000000; },
                     "0xB0000000"},
        Inexpressive{"HostBuild", [](Scenario& s) { s.module_path = "a.so"; }, "host build"},
        Inexpressive{"DescribedHobList",
                     [](Scenario& s) { s.hob_list.kind = HobListSetting::Kind::kDescribed; },
                     "described"},
        Inexpressive{"DescribedSmmHobList",
                     [](Scenario& s) { s.smm_hob_list.kind = HobListSetting::Kind::kDescribed; },
                     "described"},
        Inexpressive{"SmmConfigurationEntryOfAnotherTable",
                     [](Scenario& s) {
                       // "hob_list" alone is carried, as the SMM table test shows, so it is the
                       // second entry that must be refused.
                       s.smm_configuration_table = std::vector<std::string>{"hob_list", "acpi"};
                     },
                     "other than the HOB list's"},
        Inexpressive{"MoreSmmHobListEntriesThanAByteCounts",
                     [](Scenario& s) {
                       // One more than a byte holds. Cut to eight bits, 256 would become 0, the
                       // count that the default table carries.
                       s.smm_configuration_table = std::vector<std::string>(256, "hob_list");
                     },
                     "no more"},
        Inexpressive{"PmTimerStart", [](Scenario& s) { s.pm_timer_start = 1; }, "PM timer"},
        Inexpressive{"Cr4", [](Scenario& s) { s.cr4 = 1 << 23; }, "CR4"},
        Inexpressive{"TwoSinks",
                     [](Scenario& s) {
                       // Each of these settings is carried when it stands alone. Together they
                       // would need two masks, and the blob has one SinkMask.
                       s.sink_mask = 0x80000000;
                       s.sink_after_call = SinkAfterCall{emu::Service::kAllocatePool, 1, 0};
                     },
                     "two debug sinks"}),
    [](const ::testing::TestParamInfo<Inexpressive>& info) { return info.param.name; });

TEST(GuestScenarioTest, TheBoardsOwnWindowIsNoRefusal) {
  Scenario scenario;
  // The refusal of AnotherWindow hangs on its value, 0xC0000000, and not on a window being given
  // at all.
  scenario.pcie_window = NAMEBUFFER_QEMU_PCIE_WINDOW;
  EXPECT_EQ(Inexpressible(scenario), std::nullopt);
}

// Head of a linker map with load address 0x180000000. The symbol rows added to it give addresses
// with that base included, so 0x180001400 in a row stands for 0x1400 in the image.
constexpr char kMapHead[] =
    " NameBuffer\n\n Preferred load address is 0000000180000000\n\n"
    "  Address         Publics by Value              Rva+Base               Lib:Object\n\n";

TEST(GuestScenarioTest, TheDeadLoopRunsFromItsSymbolToTheNextOne) {
  const pe::LinkMap map = pe::LinkMap::Parse(
      std::string(kMapHead) +
      " 0001:00000000       NameBufferEntryPoint       0000000180001000     NameBuffer.cpp.obj\n"
      " 0001:00000300       DebugAssert                0000000180001300     DebugLib.cpp.obj\n"
      " 0001:00000400       CpuDeadLoop                0000000180001400     DebugLib.cpp.obj\n"
      " 0001:00000440       CpuBreakpoint              0000000180001440     DebugLib.cpp.obj\n");
  // The symbol after CpuDeadLoop is CpuBreakpoint at 0x1440, so the loop is taken to fill the 0x40
  // bytes from 0x1400 up to it. The map gives no sizes, which is why the next symbol is needed.
  const DeadLoopRange range = DeadLoopRangeOf(map);
  EXPECT_EQ(range.start, 0x1400u);
  EXPECT_EQ(range.end, 0x1440u);
}

TEST(GuestScenarioTest, NoDeadLoopRangeWhereTheMapCannotBoundIt) {
  // In the first map CpuDeadLoop is the last symbol, so nothing marks its end; in the second it
  // does not appear. Both must give the range 0 to 0 rather than a guess or an exception.
  const std::string last =
      std::string(kMapHead) +
      " 0001:00000400       CpuDeadLoop                0000000180001400     DebugLib.cpp.obj\n";
  const std::string none =
      std::string(kMapHead) +
      " 0001:00000000       NameBufferEntryPoint       0000000180001000     NameBuffer.cpp.obj\n";
  for (const std::string& text : {last, none}) {
    const DeadLoopRange range = DeadLoopRangeOf(pe::LinkMap::Parse(text));
    EXPECT_EQ(range.start, 0u);
    EXPECT_EQ(range.end, 0u);
  }
}

}  // namespace
}  // namespace emu::qemu
