// The cost of a default boot in port accesses and virtual time.
#include <benchmark/benchmark.h>

#include "Emulator/Platform/Platform.h"

namespace {

void BM_DefaultBootPortAccesses(benchmark::State& state) {
  size_t port_accesses = 0;
  double virtual_us = 0.0;
  for (auto _ : state) {
    const emu::BootReport report = emu::BootOnce(emu::Scenario{});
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

}  // namespace
