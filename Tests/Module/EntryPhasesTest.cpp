// The steps of the image entry as the platform watches them: which were entered and left, in what
// order and nesting, the same on the host build and on the image (trapped and direct), and the
// module's code left as it was for the boots that follow.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Tests/Module/ModuleFixture.h"
#include "Tests/Support/BootTargets.h"

namespace emu::testing {
namespace {

// What a boot shows of one step.
enum class Seen { kReturned, kEnteredOnly, kUnseen };

struct PhaseRow {
  std::string name;
  Scenario scenario;
  // constructors, serial_init, driver_entry, destructors
  Seen expected[4];
};

void PrintTo(const PhaseRow& row, std::ostream* out) { *out << row.name; }

Scenario Watched(Scenario scenario) {
  scenario.watch_entry_phases = true;
  return scenario;
}

Scenario HaltingAtBreakpoints(Scenario scenario) {
  scenario.breakpoint = BreakpointAction::kHalt;
  return scenario;
}

constexpr Seen kR = Seen::kReturned;
constexpr Seen kE = Seen::kEnteredOnly;
constexpr Seen kU = Seen::kUnseen;

std::vector<PhaseRow> Rows() {
  return {
      {"Succeeds", Scenario{}, {kR, kR, kR, kU}},
      // The driver entry fails, so the destructors run after it.
      {"EntryFails", Failing("AllocatePool", kOutOfResources), {kR, kR, kR, kR}},
      {"SmmInstallFails",
       Failing("SmmInstallProtocolInterface", kOutOfResources),
       {kR, kR, kR, kR}},
      // A constructor's failed lookup is reported and the boot goes on to an entry that fails.
      {"ConstructorFails", Failing("GetSmstLocation", kUnsupported), {kR, kR, kR, kR}},
      // The same failure's assertion halts inside the constructors: nothing after them runs.
      {"ConstructorHalts",
       HaltingAtBreakpoints(Failing("GetSmstLocation", kUnsupported)),
       {kE, kR, kU, kU}},
      // Halting in the driver entry: the constructors are done, the destructors never come.
      {"EntryHalts",
       HaltingAtBreakpoints(Failing("AllocatePool", kOutOfResources)),
       {kR, kR, kE, kU}},
  };
}

Seen SeenOf(const EntryPhase& phase) {
  if (!phase.start_ps) return Seen::kUnseen;
  return phase.end_ps ? Seen::kReturned : Seen::kEnteredOnly;
}

const char* SeenName(Seen seen) {
  switch (seen) {
    case Seen::kReturned:
      return "returned";
    case Seen::kEnteredOnly:
      return "entered only";
    case Seen::kUnseen:
      return "unseen";
  }
  return "?";
}

using EntryPhases = RowsOnBothTargets<PhaseRow>;

TEST_P(EntryPhases, StepsSeenInOrderAndNested) {
  const BootReport report = Boot(Watched(row().scenario));
  ASSERT_TRUE(report.entry_phases.has_value());
  const std::vector<EntryPhase>& phases = *report.entry_phases;
  ASSERT_EQ(phases.size(), 4u);
  const char* names[] = {"constructors", "serial_init", "driver_entry", "destructors"};
  const uint64_t boot_end_ps =
      static_cast<uint64_t>(report.time_us * VirtualClock::kPicosecondsPerMicrosecond);
  for (size_t index = 0; index < phases.size(); ++index) {
    SCOPED_TRACE(names[index]);
    EXPECT_EQ(phases[index].name, names[index]);
    EXPECT_STREQ(SeenName(SeenOf(phases[index])), SeenName(row().expected[index]));
    if (phases[index].start_ps && phases[index].end_ps) {
      EXPECT_LE(*phases[index].start_ps, *phases[index].end_ps);
      EXPECT_LE(*phases[index].end_ps, boot_end_ps);
    }
  }
  const EntryPhase& constructors = phases[0];
  const EntryPhase& serial = phases[1];
  const EntryPhase& entry = phases[2];
  const EntryPhase& destructors = phases[3];
  // The entry starts with the constructors, which initialise the consoles first of all.
  EXPECT_EQ(constructors.start_ps, uint64_t{0});
  EXPECT_EQ(serial.start_ps, constructors.start_ps);
  if (constructors.end_ps && serial.end_ps) {
    EXPECT_LE(*serial.end_ps, *constructors.end_ps);
  }
  if (constructors.end_ps && entry.start_ps) {
    EXPECT_EQ(*entry.start_ps, *constructors.end_ps);
  }
  if (entry.end_ps && destructors.start_ps) {
    EXPECT_EQ(*destructors.start_ps, *entry.end_ps);
  }
  if (row().expected[3] == kR) {
    ASSERT_TRUE(report.status.has_value());
    EXPECT_EQ(*destructors.end_ps, boot_end_ps) << "the entry returns after the destructors";
  }
}

// A watched boot that stops inside a step leaves breakpoints it never reached; the boots after it
// must run the module's code as it was built, watched or not.
TEST_P(EntryPhases, CodeIsLeftAsItWasForTheNextBoot) {
  const BootReport unwatched_before = Boot(Scenario{});
  Boot(Watched(row().scenario));
  const BootReport unwatched_after = Boot(Scenario{});
  EXPECT_FALSE(unwatched_after.entry_phases.has_value());
  EXPECT_EQ(unwatched_after.status, unwatched_before.status);
  EXPECT_EQ(unwatched_after.halted, unwatched_before.halted);
  EXPECT_EQ(unwatched_after.events.size(), unwatched_before.events.size());
  EXPECT_EQ(unwatched_after.time_us, unwatched_before.time_us);
  const BootReport watched_again = Boot(Watched(Scenario{}));
  ASSERT_TRUE(watched_again.entry_phases.has_value());
  EXPECT_STREQ(SeenName(SeenOf((*watched_again.entry_phases)[2])), "returned");
  EXPECT_EQ(watched_again.status, unwatched_before.status);
}

INSTANTIATE_ROWS_ON_BOTH_TARGETS(, EntryPhases, ::testing::ValuesIn(Rows()), RowName<PhaseRow>);

class DirectImageEntryPhases : public ::testing::TestWithParam<PhaseRow> {
 protected:
  void SetUp() override { RequireBootable(Scenario::Target::kImage); }
};

// Direct access sends the image's lowest routines to the machine; the steps it passes, and when,
// must be the ones the trapped image passes.
TEST_P(DirectImageEntryPhases, SeesTheTrappedImagesSteps) {
  Scenario trapped = Watched(GetParam().scenario);
  Scenario direct = trapped;
  direct.image_io = Scenario::ImageIo::kDirect;
  const BootReport by_trap = BootOn(Scenario::Target::kImage, trapped);
  const BootReport directly = BootOn(Scenario::Target::kImage, direct);
  ASSERT_EQ(directly.direct_io, std::optional<bool>(true));
  ASSERT_TRUE(by_trap.entry_phases.has_value());
  EXPECT_EQ(directly.entry_phases, by_trap.entry_phases);
}

INSTANTIATE_TEST_SUITE_P(, DirectImageEntryPhases, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace emu::testing
