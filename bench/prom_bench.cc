// The metrics core at 100,000 series x{system,lpar,adapter}: publication into
// emptied vectors, emptying, text and gzip exposition, memory per series.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/prom/handler.h"
#include "internal/prom/registry.h"

namespace vantrel::prom {
namespace {

constexpr int kSeries = 100000;

struct LabelSet {
  std::string system, lpar;
};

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

void fill(GaugeVec& vec, const std::vector<LabelSet>& ls) {
  double v = 0;
  for (const LabelSet& l : ls) vec.Set({l.system, l.lpar, "U78D3.001.ABC1234-P1-CN"}, v += 1.25);
}

struct Fixture {
  Registry registry;
  GaugeVec vec{"x", "Benchmark series.", {"system", "lpar", "adapter"}};
  Fixture() { (void)registry.Register(vec); }
};

void perSeries(benchmark::State& state) {
  state.counters["per_series"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeries,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Publication(benchmark::State& state) {
  Fixture f;
  fill(f.vec, labels());
  for (auto _ : state) {
    state.PauseTiming();
    f.vec.Reset();
    state.ResumeTiming();
    Publication pub(f.registry);
    fill(f.vec, labels());
  }
  perSeries(state);
}
BENCHMARK(BM_Publication)->Unit(benchmark::kMillisecond);

void BM_Emptying(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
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
  auto shuffled = labels();
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
  std::string out;
  for (auto _ : state) {
    state.PauseTiming();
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
    size = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["gzip_bytes_per_series"] = static_cast<double>(size) / kSeries;
  perSeries(state);
}
BENCHMARK(BM_GzipExposition)->Unit(benchmark::kMillisecond);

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
        std::string out;
        (void)f.registry.Gather(out);
      }
      state.counters["bytes_per_series"] =
          static_cast<double>(heapInUse() - before) / kSeries;
    }
  }
}
BENCHMARK(BM_SteadyMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vantrel::prom
