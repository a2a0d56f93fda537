// The cost of a default boot in port accesses and virtual time, and how many boots a second one
// core makes of each target with the trace off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Benchmarks/AllocationCounter.h"
#include "Emulator/Core/Registers.h"
#include "Emulator/Platform/Platform.h"

namespace {

void BM_DefaultBootPortAccesses(benchmark::State& state) {
  size_t port_accesses = 0;
  double virtual_us = 0.0;
  emu::BootSession session;
  for (auto _ : state) {
    const emu::BootReport report = emu::BootOnce(emu::Scenario{}, session);
    if (report.status != 0u) {
      state.SkipWithError("the default boot did not succeed");
      return;
    }
    port_accesses = 0;
    for (const emu::Access& access : report.trace) {
      if (access.space == emu::Space::kIo) ++port_accesses;
    }
    virtual_us = report.time_us;
    state.SetIterationTime(report.time_us / 1e6);
  }
  state.counters["port_accesses"] = static_cast<double>(port_accesses);
  state.counters["virtual_us"] = virtual_us;
}

BENCHMARK(BM_DefaultBootPortAccesses)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);

// The default boot as the rate benchmarks make it: the trace off and polls leaped.
emu::Scenario Untraced() {
  emu::Scenario scenario;
  scenario.machine.record_trace = false;
  scenario.machine.leap_polls = true;
  return scenario;
}

// Whole boots, platform set-up and report included, as a fuzz target or a fault matrix pays them:
// the host build, the image with every access trapped, and the image with its lowest access
// routines sent straight to the machine; the default boot, and the allocation failure reported on
// both consoles at print level 0x80000000.
void BM_BootsPerSecond(benchmark::State& state) {
  emu::Scenario scenario = Untraced();
  static constexpr const char* kTargets[] = {"host", "image trapped", "image direct"};
  scenario.target =
      state.range(0) == 0 ? emu::Scenario::Target::kHost : emu::Scenario::Target::kImage;
  if (state.range(0) == 2) scenario.image_io = emu::Scenario::ImageIo::kDirect;
  const bool failing = state.range(1) == 1;
  if (failing) {
    scenario.faults.push_back({emu::Service::kAllocatePool, 0x8000000000000009ULL, std::nullopt});
    for (uint8_t index = CMOS_PRINT_LEVEL_FIRST; index <= CMOS_PRINT_LEVEL_LAST; ++index) {
      scenario.cmos[index] = 0;
    }
    scenario.cmos[CMOS_PRINT_LEVEL_LAST] = 0x80;  // print level 0x80000000, least significant first
  }
  state.SetLabel(std::string(kTargets[state.range(0)]) +
                 (failing ? ", allocation failure reported" : ", default boot"));
  const uint64_t expected = failing ? 0x8000000000000009ULL : 0;
  // One session for all the boots, as --boots has: each starts from what the last one left.
  emu::BootSession session;
  // The first boot of a session maps, loads and reads what the others reuse: counted apart.
  if (emu::BootOnce(scenario, session).status != expected) {
    state.SkipWithError("the boot did not end as it should");
    return;
  }
  const bench::AllocationCount before = bench::AllocationsSoFar();
  for (auto _ : state) {
    const emu::BootReport report = emu::BootOnce(scenario, session);
    if (report.status != expected) {
      state.SkipWithError("the boot did not end as it should");
      return;
    }
  }
  const bench::AllocationCount after = bench::AllocationsSoFar();
  const double boots = static_cast<double>(state.iterations());
  state.counters["boots_per_second"] = benchmark::Counter(boots, benchmark::Counter::kIsRate);
  // Heap allocations (operator new) of one boot of the session, the report's included.
  state.counters["allocs_per_boot"] =
      static_cast<double>(after.allocations - before.allocations) / boots;
  state.counters["alloc_bytes_per_boot"] = static_cast<double>(after.bytes - before.bytes) / boots;
}

BENCHMARK(BM_BootsPerSecond)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

// Where a default host boot's time goes: building the platform, the boot itself, the report, and
// taking the platform down (which keeps its memory for the next), in microseconds each.
void BM_BootPhases(benchmark::State& state) {
  const emu::Scenario scenario = Untraced();
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double, std::micro> phases[4] = {};
  emu::BootSession session;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::optional<emu::Platform> platform(std::in_place, scenario, session);
    const Clock::time_point built = Clock::now();
    platform->Run();
    const Clock::time_point booted = Clock::now();
    const emu::BootReport report = platform->TakeReport();
    const Clock::time_point reported = Clock::now();
    platform.reset();
    const Clock::time_point gone = Clock::now();
    benchmark::DoNotOptimize(report.status);
    phases[0] += built - start;
    phases[1] += booted - built;
    phases[2] += reported - booted;
    phases[3] += gone - reported;
  }
  const double boots = static_cast<double>(state.iterations());
  state.counters["build_us"] = phases[0].count() / boots;
  state.counters["boot_us"] = phases[1].count() / boots;
  state.counters["report_us"] = phases[2].count() / boots;
  state.counters["teardown_us"] = phases[3].count() / boots;
}

BENCHMARK(BM_BootPhases)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
