// The live vectors of the metrics core at 100,000 series
// x{system,lpar,adapter}: refilling emptied vectors, emptying, text and gzip
// exposition rendered at scrape time, memory per series. (The published
// families are measured by scrape_bench.)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/prom/handler.h"
#include "internal/prom/registry.h"

namespace vantrel::prom {
namespace {

// Used both as the number of label sets and as the divisor of the per-series figures, so the two
// change together.
constexpr int kSeries = 100000;

struct LabelSet {
  std::string system, lpar;
};

// Built on the first call and never freed, so the benchmarks share one copy and nothing is
// destroyed at exit. The lpar number runs on across systems, which makes each set unique: i = 1234
// gives sys1 and lpar1234.
const std::vector<LabelSet>& labels() {
  static const auto* l = [] {
    auto* v = new std::vector<LabelSet>;
    for (int i = 0; i < kSeries; ++i) {
      v->push_back({"sys" + std::to_string(i / 1000), "lpar" + std::to_string(i)});
    }
    return v;
  }();
  return *l;
}

// The adapter label is the same throughout, so system and lpar alone tell the series apart. Values
// climb from 1.25 to 125000, so the rendered numbers differ in length.
void fill(GaugeVec& vec, const std::vector<LabelSet>& ls) {
  double v = 0;
  for (const LabelSet& l : ls) vec.Set({l.system, l.lpar, "U78D3.001.ABC1234-P1-CN"}, v += 1.25);
}

struct Fixture {
  Registry registry;
  GaugeVec vec{"x", "Benchmark series.", {"system", "lpar", "adapter"}};
  Fixture() { (void)registry.Register(vec); }
};

// Call it after the loop, when the iteration count is final. The inverted rate is seconds per
// series: 10 iterations in 0.5 s are 1,000,000 series, shown as 500 ns.
void perSeries(benchmark::State& state) {
  state.counters["per_series"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeries,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Refill(benchmark::State& state) {
  Fixture f;
  // Filled once untimed, so that the first timed refill also follows a Reset of a full vector,
  // like the later ones.
  fill(f.vec, labels());
  for (auto _ : state) {
    state.PauseTiming();
    f.vec.Reset();
    state.ResumeTiming();
    fill(f.vec, labels());
  }
  perSeries(state);
}
BENCHMARK(BM_Refill)->Unit(benchmark::kMillisecond);

void BM_Emptying(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a full vector again; otherwise, from the second one on, Reset would be
    // timed on an empty one.
    fill(f.vec, labels());
    state.ResumeTiming();
    f.vec.Reset();
  }
  perSeries(state);
}
BENCHMARK(BM_Emptying)->Unit(benchmark::kMillisecond);

// Steady state: the order is known from the previous scrape.
void BM_TextExposition(benchmark::State& state) {
  Fixture f;
  fill(f.vec, labels());
  // The untimed first Gather settles the order and grows the string, which the loop then reuses.
  std::string out;
  (void)f.registry.Gather(out);
  state.counters["bytes_per_series"] = static_cast<double>(out.size()) / kSeries;
  for (auto _ : state) {
    out.clear();
    (void)f.registry.Gather(out);
    benchmark::DoNotOptimize(out.data());
  }
  perSeries(state);
}
BENCHMARK(BM_TextExposition)->Unit(benchmark::kMillisecond);

// The first scrape after a publication written out of order pays the sort.
void BM_TextExpositionAfterShuffledPublication(benchmark::State& state) {
  Fixture f;
  // A copy, because the shuffle must not reorder the label sets the other benchmarks share.
  auto shuffled = labels();
  // The fixed seed gives the same disorder in every run, so results stay comparable.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
  std::string out;
  for (auto _ : state) {
    state.PauseTiming();
    // Republished before each scrape, or the later ones would find the order already known.
    f.vec.Reset();
    fill(f.vec, shuffled);
    out.clear();
    state.ResumeTiming();
    (void)f.registry.Gather(out);
    benchmark::DoNotOptimize(out.data());
  }
  perSeries(state);
}
BENCHMARK(BM_TextExpositionAfterShuffledPublication)->Unit(benchmark::kMillisecond);

void BM_GzipExposition(benchmark::State& state) {
  Fixture f;
  fill(f.vec, labels());
  size_t size = 0;
  for (auto _ : state) {
    HttpResponse r = ServeMetrics(f.registry, "gzip");
    // Restarted per response, so the counter after the loop describes one response and not the sum
    // of them.
    size = 0;
    for (std::string_view c : r.chunks) size += c.size();
    benchmark::DoNotOptimize(r.chunks.data());
  }
  state.counters["gzip_bytes_per_series"] = static_cast<double>(size) / kSeries;
  perSeries(state);
}
BENCHMARK(BM_GzipExposition)->Unit(benchmark::kMillisecond);

// glibc counts blocks it maps directly (hblkhd) apart from those in its arenas (uordblks), so
// large buffers show up only in the sum.
size_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap held per series after several publications and scrapes (the steady
// state of the exporter), the scrape buffer not counted.
void BM_SteadyMemory(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = heapInUse();
    {
      Fixture f;
      for (int round = 0; round < 3; ++round) {
        f.vec.Reset();
        fill(f.vec, labels());
        // Local to the round, so it is freed before the heap is read below, while the fixture is
        // still alive.
        std::string out;
        (void)f.registry.Gather(out);
      }
      state.counters["bytes_per_series"] =
          static_cast<double>(heapInUse() - before) / kSeries;
    }
  }
}
BENCHMARK(BM_SteadyMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same for the exporter's widest adapter series: eight labels, long
// system, partition and VIOS names, a unique WWPN per series.
void BM_SteadyMemoryWideLabels(benchmark::State& state) {
  // Built before the first heap reading, so the rows' own strings stay out of the difference.
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < kSeries; ++i) {
    const std::string sys = "Server-8247-22L-SN21" + std::to_string(1000 + i / 2000);
    char wwpn[32];
    // The largest product, 99999 * 7919 = 791,892,081, fits in 32 bits, so nothing wraps and each
    // WWPN is unique.
    std::snprintf(wwpn, sizeof wwpn, "c0507601%010x", i * 7919u);
    // Two adapters per partition, one on each VIOS: i = 5 gives lpar2, vfc1, vios_id 2, vios2 and
    // fcs1.
    rows.push_back({sys, sys + "-lpar" + std::to_string(i / 2), "vfc" + std::to_string(i % 2),
                    wwpn, std::to_string(1 + i % 2), "10000090fa" + std::to_string(400000 + i % 64),
                    sys + "-vios" + std::to_string(1 + i % 2), "fcs" + std::to_string(i % 4)});
  }
  for (auto _ : state) {
    const size_t before = heapInUse();
    {
      Registry registry;
      GaugeVec vec{"vantrel_lpar_vfc_reads", "Benchmark series.",
                   {"system", "lpar", "vfc", "wwpn", "vios_id", "physical_port_wwpn", "vios", "fc"}};
      (void)registry.Register(vec);
      std::string out;
      for (int round = 0; round < 3; ++round) {
        vec.Reset();
        double v = 0;
        for (const auto& r : rows) {
          vec.Set({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]}, v += 1.25);
        }
        out.clear();
        (void)registry.Gather(out);
      }
      state.counters["text_bytes_per_series"] = static_cast<double>(out.size()) / kSeries;
      // Swapping with an empty string releases the buffer, which clear() would keep and the heap
      // reading would count. The text size has to be taken before this.
      std::string().swap(out);
      state.counters["bytes_per_series"] =
          static_cast<double>(heapInUse() - before) / kSeries;
    }
  }
}
BENCHMARK(BM_SteadyMemoryWideLabels)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vantrel::prom
