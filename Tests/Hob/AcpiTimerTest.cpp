// The ACPI timer library's constructor: the counter frequency from the frequency HOB without
// touching the PM timer, or else calibrated against it, also when the 24-bit counter wraps during
// the calibration and the poll is coarse; and both the calibration and the delay ending against a
// PM timer that does not run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Tests/Hob/HobRig.h"

// After the standard headers: the firmware kit's headers define IN, OUT, CONST and NULL.
#include <Library/TimerLib.h>

namespace hob_test {
namespace {

// 363 ticks of the PM timer, about 101 microseconds, at the least.
constexpr uint32_t kCalibrationTicks = 363;

// The time-stamp counter frequency of the machine, and how near a calibration must come to it:
// the PM timer ticks counted are whole ticks, so the count is off by less than one of at least
// kCalibrationTicks (and the time-stamp counter by a tick of its own).
constexpr uint64_t kTscHz = emu::MachineSettings{}.tsc_hz;
constexpr uint64_t kCalibrationTolerance = kTscHz / kCalibrationTicks + kTscHz / 100'000;

uint64_t ConstructAndGetFrequency() {
  EXPECT_EQ(AcpiTimerLibConstructor(nullptr, nullptr), kSuccess);
  UINT64 start = 1;
  UINT64 end = 0;
  const UINT64 frequency = GetPerformanceCounterProperties(&start, &end);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 0xFFFFFFFFFFFFFFFFull);
  // Both bounds are optional: asked for neither, it writes nowhere and gives the same frequency.
  EXPECT_EQ(GetPerformanceCounterProperties(nullptr, nullptr), frequency);
  return frequency;
}

struct FrequencyHobRow {
  const char* name;
  std::vector<HobSpec> list;
  uint64_t hertz;
};

// The row's name, where GoogleTest would print the row's bytes.
void PrintTo(const FrequencyHobRow& row, std::ostream* out) { *out << row.name; }

class AcpiTimerFrequencyHob : public ::testing::TestWithParam<FrequencyHobRow> {};

// The first frequency HOB of the list gives the frequency; the PM timer is not read at all.
TEST_P(AcpiTimerFrequencyHob, GivesTheFrequencyWithoutAPortAccess) {
  const FrequencyHobRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory list(row.list);
    HobRig rig;
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});

    EXPECT_EQ(ConstructAndGetFrequency(), row.hertz);
    EXPECT_TRUE(rig.trace().empty()) << rig.trace().size() << " accesses";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AcpiTimerFrequencyHob,
    ::testing::Values(
        FrequencyHobRow{"Alone",
                        {GuidExtensionHobHolding(kTscFrequencyGuid, 1'234'567'890), EndOfHobList()},
                        1'234'567'890},
        FrequencyHobRow{"AfterOtherHobs",
                        {HobOfLength(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0x30),
                         GuidExtensionHob(kOtherGuid, {1, 2, 3, 4, 5, 6, 7, 8}),
                         GuidExtensionHobHolding(kTscFrequencyGuid, 2'400'000'000), EndOfHobList()},
                        2'400'000'000},
        FrequencyHobRow{"FirstOfTwo",
                        {GuidExtensionHobHolding(kTscFrequencyGuid, 3'000'000'000),
                         GuidExtensionHobHolding(kTscFrequencyGuid, 1'000'000'000), EndOfHobList()},
                        3'000'000'000},
        // 5 GHz needs more than 32 bits: the value is the HOB's whole UINT64.
        FrequencyHobRow{"AboveFourGigahertz",
                        {GuidExtensionHobHolding(kTscFrequencyGuid, 5'000'000'000), EndOfHobList()},
                        5'000'000'000},
        FrequencyHobRow{"WithMoreDataThanItsValue",
                        {GuidExtensionHob(kTscFrequencyGuid, {0x00, 0x94, 0x35, 0x77, 0, 0, 0, 0,
                                                              0xEE, 0xEE, 0xEE, 0xEE}),
                         EndOfHobList()},
                        2'000'000'000}),
    [](const ::testing::TestParamInfo<FrequencyHobRow>& info) { return info.param.name; });

// PM timer reads are 32-bit, and the first and last are at least kCalibrationTicks apart (modulo
// the counter's 2^24) but not by more than one poll beyond that.
void ExpectOneCalibration(const std::vector<emu::Access>& reads, uint64_t ticks_per_read) {
  ASSERT_GE(reads.size(), 2u);
  for (const emu::Access& read : reads) EXPECT_EQ(read.width, 32u);
  const uint64_t span = (reads.back().value - reads.front().value) & (kPmTimerWrap - 1);
  EXPECT_GE(span, kCalibrationTicks);
  EXPECT_LE(span, kCalibrationTicks + ticks_per_read + 1);
}

struct NoFrequencyRow {
  const char* name;
  std::vector<HobSpec> list;  // empty: the UEFI configuration table holds no HOB list
};

void PrintTo(const NoFrequencyRow& row, std::ostream* out) { *out << row.name; }

class AcpiTimerWithoutFrequencyHob : public ::testing::TestWithParam<NoFrequencyRow> {};

TEST_P(AcpiTimerWithoutFrequencyHob, CalibratesAgainstThePmTimer) {
  const NoFrequencyRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory list(row.list);
    HobRig rig;
    if (!row.list.empty()) rig.SetUefiConfigurationTable({HobListEntry(list.start())});

    const uint64_t frequency = ConstructAndGetFrequency();
    EXPECT_NEAR(static_cast<double>(frequency), static_cast<double>(kTscHz),
                static_cast<double>(kCalibrationTolerance));
    const uint64_t ticks_per_read = emu::MachineSettings{}.access_cost_ps * ACPI_PM_TIMER_HZ /
                                    emu::VirtualClock::kPicosecondsPerSecond;
    ExpectOneCalibration(rig.PmTimerReads(), ticks_per_read);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AcpiTimerWithoutFrequencyHob,
    ::testing::Values(
        NoFrequencyRow{"OtherGuidHobsOnly",
                       {GuidExtensionHobHolding(kOtherGuid, 1'234'567'890), EndOfHobList()}},
        NoFrequencyRow{"EndOnly", {EndOfHobList()}}, NoFrequencyRow{"NoHobList", {}},
        // Four bytes of data cannot hold the 64-bit value; reading one would take the next HOB.
        NoFrequencyRow{
            "FrequencyHobTooShort",
            {HobSpec{
                 EFI_HOB_TYPE_GUID_EXTENSION, 0x1C, kTscFrequencyGuid, {0x00, 0x94, 0x35, 0x77}},
             EndOfHobList()}},
        // Its name and no data, 24 bytes: a HOB the walk gives, whose value would be the next
        // HOB's header.
        NoFrequencyRow{"FrequencyHobOfItsNameAlone",
                       {GuidExtensionHob(kTscFrequencyGuid, {}), EndOfHobList()}}),
    [](const ::testing::TestParamInfo<NoFrequencyRow>& info) { return info.param.name; });

struct WrapRow {
  const char* name;
  uint32_t start;    // what the PM timer reads at the calibration's first read
  uint64_t poll_ps;  // the time each port access takes: the poll's step
};

void PrintTo(const WrapRow& row, std::ostream* out) { *out << row.name; }

class AcpiTimerCalibrationAcrossTheWrap : public ::testing::TestWithParam<WrapRow> {};

// Started near the 24-bit wrap, the wait ends at the first read that is kCalibrationTicks on, even
// when that read has wrapped past 0 and the poll steps over many ticks at a time, and the
// frequency comes out right.
TEST_P(AcpiTimerCalibrationAcrossTheWrap, GivesTheFrequencyOfOnePeriod) {
  const WrapRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory list = {EndOfHobList()};
    HobRigSettings settings;
    settings.machine.access_cost_ps = row.poll_ps;
    HobRig rig(settings);
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});
    rig.SetPmTimer(row.start);

    const uint64_t frequency = ConstructAndGetFrequency();
    const std::vector<emu::Access> reads = rig.PmTimerReads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front().value, row.start);
    EXPECT_NEAR(static_cast<double>(frequency), static_cast<double>(kTscHz),
                static_cast<double>(kCalibrationTolerance));
    // Each read is this many whole ticks after the one before, or one more.
    const uint64_t ticks_per_read =
        row.poll_ps * ACPI_PM_TIMER_HZ / emu::VirtualClock::kPicosecondsPerSecond;
    ExpectOneCalibration(reads, ticks_per_read + 1);
    const uint64_t most_reads = (kCalibrationTicks + ticks_per_read - 1) / ticks_per_read + 1;
    EXPECT_LE(reads.size(), most_reads) << "the wait ended within its first period";
  });
}

constexpr uint64_t kMicrosecond = emu::VirtualClock::kPicosecondsPerMicrosecond;

INSTANTIATE_TEST_SUITE_P(
    StartsAndPolls, AcpiTimerCalibrationAcrossTheWrap,
    ::testing::Values(
        WrapRow{"OneTickBeforeTheWrap", kPmTimerWrap - 1, kMicrosecond},
        WrapRow{"TargetJustBeforeTheWrapFinePoll", kPmTimerWrap - 400, kMicrosecond},
        WrapRow{"TargetJustBeforeTheWrapCoarsePoll", kPmTimerWrap - 400, 30 * kMicrosecond},
        WrapRow{"TargetAtTheWrapCoarsePoll", kPmTimerWrap - kCalibrationTicks, 30 * kMicrosecond},
        WrapRow{"WrapEarlyCoarsePoll", kPmTimerWrap - 100, 30 * kMicrosecond},
        WrapRow{"TargetJustBeforeTheWrapCoarserPoll", kPmTimerWrap - 380, 97 * kMicrosecond},
        WrapRow{"FarFromTheWrapCoarsePoll", 0x123456, 30 * kMicrosecond},
        // Each read exactly kCalibrationTicks after the one before (363 ticks at 3.579545 MHz
        // are 101409536.7 ps): the second read ends the wait, having counted the ticks asked for
        // and not one more.
        WrapRow{"PollOfExactlyTheWait", 0x1000, 101'409'537}),
    [](const ::testing::TestParamInfo<WrapRow>& info) { return info.param.name; });

struct LongDelayRow {
  const char* name;
  uint64_t microseconds;
  uint32_t start;  // what the PM timer reads when the wait starts
};

void PrintTo(const LongDelayRow& row, std::ostream* out) { *out << row.name; }

class PmTimerLongDelay : public ::testing::TestWithParam<LongDelayRow> {};

// A wait of more ticks than one split (0x800000, about 2.34 s) is counted in pieces, each well
// inside a wrap of the 24-bit counter: together they last at least the time asked for, and each
// piece overshoots by no more than its first read and the poll's step.
TEST_P(PmTimerLongDelay, WaitsAtLeastTheTimeAskedAndLittleMore) {
  const LongDelayRow& row = GetParam();
  constexpr uint64_t kPoll = 10 * kMicrosecond;
  constexpr uint64_t kSplitTicks = 0x800000;
  constexpr uint64_t kPsPerSecond = emu::VirtualClock::kPicosecondsPerSecond;
  HobRigSettings settings;
  settings.machine.access_cost_ps = kPoll;
  settings.machine.record_trace = false;
  settings.machine.watchdog_ps = (row.microseconds + 1'000'000) * kMicrosecond;
  settings.access_budget = row.microseconds;
  HobRig rig(settings);
  rig.SetPmTimer(row.start);
  const uint64_t started = rig.machine().clock().now_ps();

  EXPECT_EQ(MicroSecondDelay(row.microseconds), row.microseconds);

  const uint64_t waited = rig.machine().clock().now_ps() - started;
  const uint64_t ticks = (row.microseconds * ACPI_PM_TIMER_HZ + 999'999) / 1'000'000;
  const uint64_t splits = (ticks + kSplitTicks - 1) / kSplitTicks;
  const uint64_t tick_ps = kPsPerSecond / ACPI_PM_TIMER_HZ + 1;
  EXPECT_GE(waited, row.microseconds * kMicrosecond);
  const auto ticks_ps = static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * kPsPerSecond /
                                              ACPI_PM_TIMER_HZ);
  EXPECT_LE(waited, ticks_ps + splits * (2 * kPoll + tick_ps));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, PmTimerLongDelay,
    ::testing::Values(LongDelayRow{"JustOverOneSplit", 2'400'000, 0x1000},
                      // Two whole splits, the second crossing the counter's wrap.
                      LongDelayRow{"TwoSplitsAcrossTheWrap", 4'687'500, kPmTimerWrap - 0x1000},
                      // Longer than a wrap of the counter (about 4.69 s) in one call.
                      LongDelayRow{"LongerThanAWrap", 10'000'000, 0x7FFFFF}),
    [](const ::testing::TestParamInfo<LongDelayRow>& info) { return info.param.name; });

// The library gives a PM timer up once this many reads in a row have found the count no further on
// than the furthest read before them.
constexpr uint64_t kStoppedReads = 1024;

// A port over the PM timer's that answers each count `hold` reads in a row before the next one
// (hold 0: the same count for ever), as a timer that does not run, or one polled far faster than
// it ticks.
class HeldCount : public emu::BusDevice {
 public:
  HeldCount(uint32_t first, uint64_t hold) : first_(first), hold_(hold) {}
  uint64_t Read(uint64_t, unsigned) override {
    const uint64_t read = reads_++;
    return hold_ == 0 ? first_ : first_ + read / hold_;
  }
  void Write(uint64_t, unsigned, uint64_t) override {}

 private:
  uint32_t first_;
  uint64_t hold_;
  uint64_t reads_ = 0;
};

struct StoppedRow {
  const char* name;
  uint32_t value;  // what every read of the PM timer's port answers
};

void PrintTo(const StoppedRow& row, std::ostream* out) { *out << row.name; }

class StoppedPmTimer : public ::testing::TestWithParam<StoppedRow> {};

// A wait of ten seconds ends, as the wait's first read and a run of kStoppedReads equal ones.
TEST_P(StoppedPmTimer, EndsADelayAfterTheRunOfEqualReads) {
  HobRig rig;
  HeldCount stopped(GetParam().value, 0);
  rig.machine().io().Map(ACPI_PM_TIMER_PORT, 4, stopped);

  EXPECT_EQ(MicroSecondDelay(10'000'000), 10'000'000u);
  EXPECT_EQ(rig.PmTimerReads().size(), 1 + kStoppedReads);
}

// Without a frequency HOB, the calibration gives up as the delay does and gives the frequency as
// unknown (0), rather than dividing by the ticks it never saw pass.
TEST_P(StoppedPmTimer, LeavesTheFrequencyUnknown) {
  const StoppedRow& row = GetParam();
  InFreshProcess([&] {
    HobListMemory list = {EndOfHobList()};
    HobRig rig;
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});
    HeldCount stopped(row.value, 0);
    rig.machine().io().Map(ACPI_PM_TIMER_PORT, 4, stopped);

    EXPECT_EQ(ConstructAndGetFrequency(), 0u);
    EXPECT_EQ(rig.PmTimerReads().size(), 1 + kStoppedReads);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Counts, StoppedPmTimer,
    ::testing::Values(
        // Nothing decodes the port (ACPI decode off, or a PCI BAR programmed over it).
        StoppedRow{"AllOnes", 0xFFFFFFFF}, StoppedRow{"Zero", 0},
        // The last count before the wrap: equal reads there are no distance of 2^24 ticks.
        StoppedRow{"AtTheWrap", 0xFFFFFF}, StoppedRow{"Held", 0x123456}),
    [](const ::testing::TestParamInfo<StoppedRow>& info) { return info.param.name; });

// A device register over the port whose answer goes back and forth (a UART's IIR at a BAR over
// the PM timer): each read changes, yet the count never gets further than one step on, and the
// wait ends after the step and a run of kStoppedReads reads that go no further.
class BackAndForth : public emu::BusDevice {
 public:
  uint64_t Read(uint64_t, unsigned) override { return (reads_++ % 2 == 0) ? 0xC1 : 0xC2; }
  void Write(uint64_t, unsigned, uint64_t) override {}

 private:
  uint64_t reads_ = 0;
};

TEST(BackAndForthPmTimer, EndsADelayAndLeavesTheFrequencyUnknown) {
  {
    HobRig rig;
    BackAndForth timer;
    rig.machine().io().Map(ACPI_PM_TIMER_PORT, 4, timer);
    EXPECT_EQ(MicroSecondDelay(10'000'000), 10'000'000u);
    EXPECT_EQ(rig.PmTimerReads().size(), 2 + kStoppedReads);
  }
  InFreshProcess([&] {
    HobListMemory list = {EndOfHobList()};
    HobRig rig;
    rig.SetUefiConfigurationTable({HobListEntry(list.start())});
    BackAndForth timer;
    rig.machine().io().Map(ACPI_PM_TIMER_PORT, 4, timer);
    EXPECT_EQ(ConstructAndGetFrequency(), 0u);
    EXPECT_EQ(rig.PmTimerReads().size(), 2 + kStoppedReads);
  });
}

// The bound is exact and errs towards waiting: a timer that moves after kStoppedReads - 1 equal
// reads still counts the whole wait, one that moves a read later is given up.
TEST(HeldPmTimer, CountsTheWholeWaitUnlessARunReachesTheBound) {
  constexpr uint64_t kMicroseconds = 2;
  const uint64_t ticks = (kMicroseconds * ACPI_PM_TIMER_HZ + 999'999) / 1'000'000;
  {
    HobRig rig;
    HeldCount slow(0x1000, kStoppedReads);
    rig.machine().io().Map(ACPI_PM_TIMER_PORT, 4, slow);
    EXPECT_EQ(MicroSecondDelay(kMicroseconds), kMicroseconds);
    const std::vector<emu::Access> reads = rig.PmTimerReads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().value - reads.front().value, ticks) << "the wait ended on its count";
  }
  {
    HobRig rig;
    HeldCount slower(0x1000, kStoppedReads + 1);
    rig.machine().io().Map(ACPI_PM_TIMER_PORT, 4, slower);
    EXPECT_EQ(MicroSecondDelay(kMicroseconds), kMicroseconds);
    EXPECT_EQ(rig.PmTimerReads().size(), 1 + kStoppedReads);
  }
}

}  // namespace
}  // namespace hob_test
