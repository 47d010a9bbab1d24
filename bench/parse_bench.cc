// Parsing speed of the HMC answers, in MB/s of input, on bodies the simulated
// HMC writes at realistic sizes: the LPAR feed of a system with 500 LPARs, a
// managed-system PCM document with 4 VIOSes and 6 samples, an LPAR PCM
// document and a system's PCM Atom feed. Every type check stays in place.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/pcm.h"
#include "internal/hmcsim/inventory.h"

namespace {

using namespace vantrel;

const hmcsim::HMCModel& model() {
  static const hmcsim::HMCModel m = [] {
    hmcsim::InventorySize size;
    size.systems = 1;
    size.vios_per_system = 4;
    size.lpars_per_system = 500;
    size.generic_adapters_per_vios = 4;
    size.seas_per_vios = 2;
    size.vlans_per_sea = 4;
    size.fcs_per_vios = 4;
    size.vhosts_per_vios = 8;
    return hmcsim::GenerateModel(11, size);
  }();
  return m;
}

const auto kAt = std::chrono::system_clock::from_time_t(1714564800);

template <class F>
void run(benchmark::State& state, const std::string& body, F&& parse) {
  for (auto _ : state) {
    auto r = parse(body);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  state.counters["body_bytes"] = double(body.size());
}

void BM_LPARFeed500(benchmark::State& state) {
  run(state, hmcsim::writeLPARFeed(model().Systems[0]), hmc::parseLPARFeed);
}
BENCHMARK(BM_LPARFeed500);

void BM_ManagedSystemFeed(benchmark::State& state) {
  hmcsim::InventorySize size;
  size.systems = 50;
  run(state, hmcsim::writeManagedSystemFeed(hmcsim::GenerateModel(5, size)),
      hmc::parseManagedSystemFeed);
}
BENCHMARK(BM_ManagedSystemFeed);

void BM_SystemDocument4VIOS6Samples(benchmark::State& state) {
  run(state, hmcsim::writeSystemPCMDocument(model().Systems[0], 6, kAt, false),
      hmc::parseProcessedMetrics);
}
BENCHMARK(BM_SystemDocument4VIOS6Samples);

void BM_LPARDocument(benchmark::State& state) {
  const auto& s = model().Systems[0];
  const std::string uuid = s.LPARs[0].UUID;
  run(state, hmcsim::writeLPARPCMDocument(s, s.LPARs[0], 6, kAt, false),
      [&](const std::string& b) { return hmc::parseLPARProcessedMetrics(b, uuid); });
}
BENCHMARK(BM_LPARDocument);

void BM_SystemPCMFeed(benchmark::State& state) {
  run(state, hmcsim::writeSystemPCMFeed(model().Systems[0], kAt), hmc::latestJSONLink);
}
BENCHMARK(BM_SystemPCMFeed);

}  // namespace
